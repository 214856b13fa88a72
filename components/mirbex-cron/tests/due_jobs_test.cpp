// Due jobs waiting for the scheduler's workers, through the job service: a
// job reads its row as its run starts, so what changed while it waited is
// what runs; a start with many jobs already due runs each of them once.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service_fixture.hpp"

namespace cron_due_jobs_test {

using namespace mirbex::cron;
using namespace mirbex::cron::testing;
using mirbex::common::now_ms;
using mirbex::common::testing::wait_until;

// One hour in milliseconds, the same interval as the '3600000' stored for the hourly jobs below,
// so the next run can be checked against it.
constexpr std::int64_t kHour = 3'600'000;

TEST_F(CronServiceTest, AJobChangedRemovedOrSwitchedOffWhileItWaitsRunsAsItIsWhenItsTurnComes) {
  // With one worker a single held run is enough to keep the later due jobs waiting. A second
  // worker would pick up the edited job before the test could change it.
  scheduler_options.workers = 1;
  // The first run stays held until first_run->open is set further down, which gives the test time
  // to edit, remove and disable the jobs behind it.
  first_run->closed = true;
  build(false);
  for (const char* id : {"c1", "c2", "c3", "c4"}) add_conversation(id);
  // The first due job holds the one worker; the others wait behind it.
  const auto first = create(acron::CronScheduleAt{now_ms() - 1000, {}}, "c1");
  // The others are created only once the first job has the worker. Created together, any of the
  // four could have been the one running.
  ASSERT_TRUE(wait_until([&] { return scheduler->running() == 1; }));
  const auto edited = create(acron::CronScheduleAt{now_ms() - 1000, {}}, "c2");
  const auto removed = create(acron::CronScheduleAt{now_ms() - 1000, {}}, "c3");
  const auto paused = create(acron::CronScheduleAt{now_ms() - 1000, {}}, "c4");
  ASSERT_TRUE(wait_until([&] { return scheduler->waiting() == 3; }));

  // Only the message is set, so the edited job keeps its due time and its place among the waiting
  // jobs.
  acron::UpdateCronJobRequest change;
  change.message = "the message as changed";
  ASSERT_TRUE(run(service->update_job(edited.id, change)).has_value());
  ASSERT_TRUE(run(service->remove_job(removed.id)).has_value());
  ASSERT_TRUE(run(service->disable_job(paused.id)).value());
  // Removing and disabling each take their job out of the wait at once, so of three only the
  // edited one is left.
  EXPECT_EQ(scheduler->waiting(), 1u);

  first_run->open.set();
  ASSERT_TRUE(wait_until([&] { return events->named("cron.job-executed").size() == 2; }));
  // The executed event is seen before the worker is known to be free, so the test waits for both
  // before it reads the rows.
  ASSERT_TRUE(wait_until([&] { return scheduler->running() == 0; }));
  const auto sent = sending->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].conversation_id, "c1");
  EXPECT_EQ(sent[1].conversation_id, "c2");
  EXPECT_NE(sent[1].request.content.find("the message as changed"), std::string::npos)
      << sent[1].request.content;
  EXPECT_EQ(sent[1].request.content.find("do it"), std::string::npos);
  EXPECT_FALSE(row_of(removed.id).has_value());
  const auto paused_row = row_of(paused.id).value();
  EXPECT_FALSE(paused_row.enabled);
  EXPECT_EQ(paused_row.run_count, 0);
  EXPECT_EQ(row_of(first.id).value().run_count, 1);
  EXPECT_EQ(row_of(edited.id).value().run_count, 1);
  EXPECT_EQ(events->named("cron.job-executed").size(), 2u);
}

TEST_F(CronServiceTest, AStartWithManyJobsAlreadyDueRunsEachOnceAndArmsItAgain) {
  scheduler_options.workers = 2;
  build(false);
  // Sixty jobs against two workers, so most of them have to wait their turn at start-up.
  constexpr int kDue = 60;
  for (int i = 0; i < kDue; ++i) add_conversation("d" + std::to_string(i));
  // Stored as an older run left them: hourly jobs whose time passed while
  // the server was down.
  ASSERT_TRUE(database->execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kDue - 1) +
      ") INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
      "execution_mode, conversation_id, agent_type, created_by, created_at, updated_at, next_run_at) "
      "SELECT 'cron_' || i, 'job ' || i, 1, 'every', '3600000', 'hello', 'existing', 'd' || i, 'acp', "
      "'user', "
      "i, i, 1000 + i FROM n"));
  // Taken before init, so it is a lower bound for the moment any job runs. The next run must count
  // from that moment: counted from the stored time, job 0 would get 1000 + 3600000, which is still
  // long past.
  const auto before = now_ms();
  run(service->init());
  ASSERT_TRUE(wait_until(
      [&] { return events->named("cron.job-executed").size() == static_cast<std::size_t>(kDue); }));
  ASSERT_TRUE(wait_until([&] { return scheduler->running() == 0; }));
  const auto sent = sending->sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kDue));
  // Sixty sends and sixty different conversations together prove that no job ran twice while
  // another was left out.
  std::set<std::string> conversations;
  for (const auto& one : sent) conversations.insert(one.conversation_id);
  EXPECT_EQ(conversations.size(), static_cast<std::size_t>(kDue));
  for (int i = 0; i < kDue; ++i) {
    const auto row = row_of("cron_" + std::to_string(i)).value();
    EXPECT_EQ(row.run_count, 1) << i;
    EXPECT_EQ(row.last_status, std::optional<std::string>("ok")) << i;
    // A row without a next run reads as 0 and fails here too.
    EXPECT_GE(row.next_run_at.value_or(0), before + kHour) << i;
    EXPECT_TRUE(scheduler->has_timer(row.id)) << i;
  }
  EXPECT_EQ(scheduler->size(), static_cast<std::size_t>(kDue));
  EXPECT_EQ(scheduler->waiting(), 0u);
}

}  // namespace cron_due_jobs_test
