// Timers against the real clock with short schedules: every test waits on
// the fires it expects (with a deadline), never on a pause.

#include "mirbex/cron/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"

namespace cron_scheduler_test {

using namespace mirbex::cron;
using mirbex::common::now_ms;
using mirbex::common::testing::wait_until;

struct Fire {
  std::string job_id;
  std::int64_t at;
};

class FireLog {
 public:
  void add(std::string id) {
    std::lock_guard hold(mutex_);
    fires_.push_back({std::move(id), now_ms()});
  }
  std::vector<Fire> of(const std::string& id) const {
    std::lock_guard hold(mutex_);
    std::vector<Fire> out;
    for (const auto& f : fires_)
      if (f.job_id == id) out.push_back(f);
    return out;
  }
  bool wait_for(const std::string& id, std::size_t n) const {
    return wait_until([&] { return of(id).size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Fire> fires_;
};

CronJob timed(std::string id, CronSchedule schedule, std::optional<std::int64_t> next, bool enabled = true) {
  CronJob job;
  job.id = std::move(id);
  job.enabled = enabled;
  job.schedule = std::move(schedule);
  job.next_run_at = next;
  return job;
}

class CronTimers : public ::testing::Test {
 protected:
  explicit CronTimers(unsigned threads = 2) : rt(threads) {}
  mirbex::common::async::Runtime rt;
  std::shared_ptr<mirbex::common::async::TaskGroup> tasks =
      std::make_shared<mirbex::common::async::TaskGroup>(rt.executor(), "cron-test");
  std::shared_ptr<FireLog> log = std::make_shared<FireLog>();
  std::unique_ptr<CronScheduler> scheduler =
      std::make_unique<CronScheduler>(tasks, [log = log](std::string id) { log->add(std::move(id)); });
};

TEST_F(CronTimers, PastAtFiresAtOnceThenEnds) {
  const auto before = now_ms();
  scheduler->schedule_job(timed("at", ScheduleAt{before - 60'000, std::nullopt}, before - 60'000));
  ASSERT_TRUE(log->wait_for("at", 1));
  EXPECT_LT(log->of("at")[0].at - before, 1000);
  EXPECT_TRUE(wait_until([&] { return !scheduler->has_timer("at"); }));
  EXPECT_EQ(log->of("at").size(), 1u);
}

TEST_F(CronTimers, EveryFiresFirstAtItsTimeThenKeepsTheInterval) {
  const auto first = now_ms() + 150;
  scheduler->schedule_job(timed("every", ScheduleEvery{200, std::nullopt}, first));
  ASSERT_TRUE(log->wait_for("every", 3));
  const auto fires = log->of("every");
  EXPECT_GE(fires[0].at, first);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(fires[i].at - fires[i - 1].at, 150) << i;
  EXPECT_TRUE(scheduler->has_timer("every"));
}

TEST_F(CronTimers, SixAndSevenFieldExpressionsFireEverySecond) {
  const auto first = now_ms() + 50;
  scheduler->schedule_job(timed("six", ScheduleCron{"* * * * * *", std::string("UTC"), {}}, first));
  scheduler->schedule_job(timed("seven", ScheduleCron{"* * * * * * 2020-2099", std::nullopt, {}}, first));
  ASSERT_TRUE(log->wait_for("six", 3));
  ASSERT_TRUE(log->wait_for("seven", 3));
  for (const char* id : {"six", "seven"}) {
    const auto fires = log->of(id);
    // After the first fire, each on its own whole second.
    EXPECT_GE(fires[2].at - fires[1].at, 900) << id;
    EXPECT_LT(fires[1].at % 1000, 500) << id;
  }
}

TEST_F(CronTimers, FiveFieldFirstFireThenWaitsForTheMinute) {
  const auto first = now_ms() + 50;
  scheduler->schedule_job(timed("five", ScheduleCron{"* * * * *", std::nullopt, {}}, first));
  ASSERT_TRUE(log->wait_for("five", 1));
  EXPECT_TRUE(scheduler->has_timer("five"));  // armed for the next minute
}

TEST_F(CronTimers, ReplacedCancelledAndDisabledTimersNeverFire) {
  const auto now = now_ms();
  scheduler->schedule_job(timed("moved", ScheduleAt{now + 400, std::nullopt}, now + 400));
  scheduler->schedule_job(
      timed("moved", ScheduleAt{now + 100, std::nullopt}, now + 100));  // changed while waiting
  scheduler->schedule_job(timed("cancelled", ScheduleAt{now + 100, std::nullopt}, now + 100));
  scheduler->cancel_job("cancelled");
  scheduler->schedule_job(timed("disabled", ScheduleAt{now + 100, std::nullopt}, now + 100));
  scheduler->schedule_job(timed("disabled", ScheduleAt{now + 100, std::nullopt}, now + 100, false));
  scheduler->schedule_job(timed("manual", ScheduleCron{"", std::nullopt, {}}, std::nullopt));
  EXPECT_FALSE(scheduler->has_timer("disabled"));
  EXPECT_FALSE(scheduler->has_timer("manual"));
  // A sentinel well after the replaced time tells when to look.
  scheduler->schedule_job(timed("sentinel", ScheduleAt{now + 700, std::nullopt}, now + 700));
  ASSERT_TRUE(log->wait_for("sentinel", 1));
  ASSERT_EQ(log->of("moved").size(), 1u);
  EXPECT_LT(log->of("moved")[0].at, now + 400);
  EXPECT_TRUE(log->of("cancelled").empty());
  EXPECT_TRUE(log->of("disabled").empty());
}

TEST_F(CronTimers, DroppingTheSchedulerStopsEveryTimer) {
  const auto now = now_ms();
  scheduler->schedule_job(timed("a", ScheduleEvery{100, std::nullopt}, now + 300));
  scheduler->schedule_job(timed("b", ScheduleAt{now + 300, std::nullopt}, now + 300));
  EXPECT_EQ(scheduler->size(), 2u);
  scheduler.reset();
  // Another scheduler's timer, later than theirs, tells when to look.
  CronScheduler other(tasks, [log = log](std::string id) { log->add(std::move(id)); });
  other.schedule_job(timed("sentinel", ScheduleAt{now + 600, std::nullopt}, now + 600));
  ASSERT_TRUE(log->wait_for("sentinel", 1));
  EXPECT_TRUE(log->of("a").empty());
  EXPECT_TRUE(log->of("b").empty());
}

class CronTimersOneThread : public CronTimers {
 protected:
  CronTimersOneThread() : CronTimers(1) {}
};

TEST_F(CronTimersOneThread, HeldUpEveryTimerFiresOnceThenKeepsItsInterval) {
  const auto first = now_ms() + 50;
  scheduler->schedule_job(timed("every", ScheduleEvery{100, std::nullopt}, first));
  ASSERT_TRUE(log->wait_for("every", 1));
  // The runtime's one thread is held up for six intervals (a stand-in for a
  // blocked runtime or a suspended machine).
  boost::asio::post(rt.executor(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
  const auto stalled_from = now_ms();
  ASSERT_TRUE(wait_until([&] {
    std::size_t after = 0;
    for (const auto& f : log->of("every")) after += f.at >= stalled_from + 550;
    return after >= 3;
  }));
  std::vector<std::int64_t> after;
  for (const auto& f : log->of("every"))
    if (f.at >= stalled_from + 550) after.push_back(f.at);
  // No burst of the six missed ticks: within the first 150 ms after the
  // stall come the catch-up fire and at most one more.
  const auto burst =
      std::count_if(after.begin(), after.end(), [&](std::int64_t at) { return at < after[0] + 150; });
  EXPECT_LE(burst, 2);
}

}  // namespace cron_scheduler_test
