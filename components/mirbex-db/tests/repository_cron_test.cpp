// The scheduled job repository on a real database file: whole rows, partial
// updates of present members only, the fixed list orders, the approving
// device, the batched writes of missed runs and the runs in flight.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mirbex/db/repository/sqlite_cron.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::run_to_end;
using testing::value_of;
using namespace std::string_literals;

// The tests reuse ids such as "j1" and count on starting without any jobs, runs or messages, so
// GoogleTest's new fixture object per test has to come with empty tables.
class CronRepository : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the next line dereferences db_.
    RepositoryTest::SetUp();
    repo_.emplace(*db_);
  }

  // A job with every column set.
  static CronJobRow job(std::string id, std::int64_t created_at, std::string conversation = "conv-1") {
    // The values are matched to CronJobRow's members by position alone. Neighbours of the same
    // type can be swapped without a compile error, so a member added to or moved in the row must
    // be followed here. created_at also fills the update time, which lets later tests see whether
    // an update has touched the row.
    return {std::move(id),
            "Daily",
            true,
            "cron",
            "0 9 * * *",
            "Europe/Paris",
            "every day",
            "report",
            "existing",
            R"({"m":1})",
            R"({"c":"x"})",
            std::move(conversation),
            "Title",
            "gemini",
            "user",
            "skill",
            "desc",
            created_at,
            created_at,
            1'000,
            900,
            "ok",
            "none",
            3,
            1,
            5};
  }
  // The first value() unwraps the query's result and the second the optional row, so this is meant
  // for ids known to be stored. A lookup that may find nothing has to call get_by_id itself.
  CronJobRow stored(const std::string& id) { return run_to_end(repo_->get_by_id(id)).value().value(); }
  static std::vector<std::string> ids(const std::vector<CronJobRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  }

  // Optional because the repository needs an open database, which exists only once SetUp has run.
  std::optional<SqliteCronRepository> repo_;
};

TEST_F(CronRepository, JobIsStoredWholeAndADuplicateIdIsAQueryError) {
  ASSERT_TRUE(run_to_end(repo_->insert(job("j1", 10))));
  EXPECT_EQ(stored("j1"), job("j1", 10));
  // The approving device is not part of CronJobRow, so comparing rows cannot show it; plain SQL
  // checks that an insert leaves the column NULL.
  EXPECT_EQ(text("SELECT approved_by_device FROM cron_jobs"), std::nullopt);
  // Only the id is the same here; the creation time differs, so it is the id that collides.
  auto again = run_to_end(repo_->insert(job("j1", 20)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_query());
  // Looking up an unknown id succeeds with an empty optional, whereas update and remove report
  // NotFound for one.
  EXPECT_EQ(run_to_end(repo_->get_by_id("none")).value(), std::nullopt);
}

// Each case gets its own job, and the expected row is the untouched job with the same change made
// by hand. Comparing whole rows therefore also catches a column that was written without being
// asked for.
TEST_F(CronRepository, UpdateWritesThePresentMembersAndThenTheTime) {
  using Nullable = UpdateCronJobParams::Nullable<std::string>;
  using NullableInt = UpdateCronJobParams::Nullable<std::int64_t>;
  struct Case {
    const char* name;
    UpdateCronJobParams changes;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*expect)(CronJobRow&);
  };
  // A member left out keeps its column, while Nullable::null() writes NULL. Clearing schedule_tz
  // turns "Europe/Paris" into nullopt, but the "only enabled" case must leave "Europe/Paris" in
  // place.
  const Case cases[] = {
      {"only enabled", {.enabled = false}, [](CronJobRow& r) { r.enabled = false; }},
      {"time zone cleared",
       {.schedule_tz = Nullable::null()},
       [](CronJobRow& r) { r.schedule_tz = std::nullopt; }},
      {"next run cleared",
       {.next_run_at = NullableInt::null()},
       [](CronJobRow& r) { r.next_run_at = std::nullopt; }},
      {"next run set", {.next_run_at = 77}, [](CronJobRow& r) { r.next_run_at = 77; }},
      {"run bookkeeping",
       {.last_run_at = 60, .last_status = "error"s, .last_error = "boom"s, .run_count = 9, .retry_count = 2},
       [](CronJobRow& r) {
         r.last_run_at = 60;
         r.last_status = "error"s;
         r.last_error = "boom"s;
         r.run_count = 9;
         r.retry_count = 2;
       }},
      {"texts",
       {.name = "N",
        .schedule_kind = "every",
        .schedule_value = "60000",
        .payload_message = "p",
        .execution_mode = "new_conversation",
        .agent_config = Nullable::null(),
        .notify_target = "{}"s,
        .conversation_id = "conv-2",
        .conversation_title = Nullable::null(),
        .agent_type = "codex",
        .skill_content = Nullable::null(),
        .description = "d2"s},
       [](CronJobRow& r) {
         r.name = "N";
         r.schedule_kind = "every";
         r.schedule_value = "60000";
         r.payload_message = "p";
         r.execution_mode = "new_conversation";
         r.agent_config = std::nullopt;
         r.notify_target = "{}"s;
         r.conversation_id = "conv-2";
         r.conversation_title = std::nullopt;
         r.agent_type = "codex";
         r.skill_content = std::nullopt;
         r.description = "d2"s;
       }},
  };
  // Numbers the jobs j0 to j5, so that no case meets a row changed by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "j" + std::to_string(n++);
    ASSERT_TRUE(run_to_end(repo_->insert(job(id, 10))));
    ASSERT_TRUE(run_to_end(repo_->update(id, c.changes)));
    auto expected = job(id, 10);
    c.expect(expected);
    const auto after = stored(id);
    // The repository sets the update time itself, so its exact value is unknown here. It must be
    // later than the inserted 10, and is then copied into the expected row so that the comparison
    // covers the remaining columns.
    EXPECT_GT(after.updated_at, 10);
    expected.updated_at = after.updated_at;
    EXPECT_EQ(after, expected);
  }
}

TEST_F(CronRepository, UpdateWithoutMembersRunsNothingAndRefusalsChangeNothing) {
  ASSERT_TRUE(run_to_end(repo_->insert(job("j", 10))));
  EXPECT_TRUE(run_to_end(repo_->update("j", {})));
  // With no members present the job is not even looked for, so an unknown id succeeds too. The
  // same id with one member present, below, is NotFound.
  EXPECT_TRUE(run_to_end(repo_->update("missing", {})));
  // The update time is part of this comparison: an empty update must leave it at 10.
  EXPECT_EQ(stored("j"), job("j", 10));

  auto missing = run_to_end(repo_->update("missing", {.enabled = true}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Record not found: cron job 'missing'");
  // Each set pairs an acceptable member with a refused value, "late" or "hourly". Had the
  // acceptable half been written anyway, the row comparison after the loop would show a new name
  // or a disabled job.
  for (const UpdateCronJobParams& bad : {UpdateCronJobParams{.name = "x", .last_status = "late"s},
                                         UpdateCronJobParams{.enabled = false, .schedule_kind = "hourly"}}) {
    auto refused = run_to_end(repo_->update("j", bad));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_query());
  }
  EXPECT_EQ(stored("j"), job("j", 10));
}

TEST_F(CronRepository, ListsAreOldestFirstAndDeletionsCount) {
  // The creation times 20, 30 and 10 make the expected order c, b, a differ both from the order of
  // insertion (b, a, c) and from the order of the ids (a, b, c).
  ASSERT_TRUE(run_to_end(repo_->insert(job("b", 20))));
  ASSERT_TRUE(run_to_end(repo_->insert(job("a", 30, "conv-2"))));
  ASSERT_TRUE(run_to_end(repo_->insert(job("c", 10))));
  // Besides disabling b, this moves its update time past the others, so a list sorted by update
  // time would give c, a, b and fail below.
  ASSERT_TRUE(run_to_end(repo_->update("b", {.enabled = false})));
  EXPECT_EQ(ids(value_of(repo_->list_all())), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids(value_of(repo_->list_enabled())), (std::vector<std::string>{"c", "a"}));
  // The list by conversation keeps the disabled b; only list_enabled filters on the flag.
  EXPECT_EQ(ids(value_of(repo_->list_by_conversation("conv-1"))), (std::vector<std::string>{"c", "b"}));

  EXPECT_EQ(run_to_end(repo_->delete_by_conversation("conv-1")).value(), 2u);
  // Deleting by conversation reports how many jobs went, and zero is a success. Removing a single
  // job by id, below, is an error when there is none.
  EXPECT_EQ(run_to_end(repo_->delete_by_conversation("conv-1")).value(), 0u);
  ASSERT_TRUE(run_to_end(repo_->remove("a")));
  auto missing = run_to_end(repo_->remove("a"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Record not found: cron job 'a'");
}

TEST_F(CronRepository, JobsAreTiedToTheDeviceThatApprovedThem) {
  // Three jobs share the creation time 10 and go in out of id order, while j0 is older but goes in
  // last. The expected j0, j1, j2 thus needs the creation time first and the id to break ties.
  for (const char* id : {"j2", "j1", "j3"}) ASSERT_TRUE(run_to_end(repo_->insert(job(id, 10))));
  ASSERT_TRUE(run_to_end(repo_->insert(job("j0", 5))));
  for (const char* id : {"j2", "j1", "j0"}) ASSERT_TRUE(run_to_end(repo_->set_approved_by(id, "device-a")));
  ASSERT_TRUE(run_to_end(repo_->set_approved_by("j3", "device-b")));
  EXPECT_EQ(ids(value_of(repo_->list_approved_by("device-a"))), (std::vector<std::string>{"j0", "j1", "j2"}));

  // nullopt takes the approval back; the job itself stays, it just leaves the device's list.
  ASSERT_TRUE(run_to_end(repo_->set_approved_by("j1", std::nullopt)));
  EXPECT_EQ(ids(value_of(repo_->list_approved_by("device-a"))), (std::vector<std::string>{"j0", "j2"}));
  // The update time is compared as well: setting and clearing the device both leave it at 10.
  EXPECT_EQ(stored("j1"), job("j1", 10));  // the row record never carries the device
  auto missing = run_to_end(repo_->set_approved_by("none", "device-a"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

// A run in flight is stored whole, replaced under its prompt's id, and goes
// only once both its steps are settled, in either order; settling or
// dropping a run that is gone is no error.
TEST_F(CronRepository, ARunInFlightGoesOnceItsOutcomeAndItsTurnsEndAreBothSettled) {
  // No job "j1" or conversation "conv-1" is inserted in this test, so storing a run must not
  // depend on either row being there.
  auto run_row = [](std::string id, std::int64_t started) {
    CronRunRow run;
    run.message_id = std::move(id);
    run.job_id = "j1";
    run.conversation_id = "conv-1";
    run.due_at = 500;
    run.relay_source = "telegram";
    run.relay_chat = "42";
    run.applied_mode = "yolo";
    run.previous_mode = "default";
    run.started_at = started;
    return run;
  };
  auto message_ids = [this] {
    std::vector<std::string> out;
    for (const auto& run : value_of(repo_->list_runs())) out.push_back(run.message_id);
    return out;
  };
  // m2 is stored before m1 although it started later, so the list cannot simply follow the order
  // of insertion.
  ASSERT_TRUE(run_to_end(repo_->put_run(run_row("m2", 20))));
  ASSERT_TRUE(run_to_end(repo_->put_run(run_row("m1", 10))));
  CronRunRow now_run = run_row("m3", 30);
  // Emptied optional members must come back empty, which the whole-row comparison of the third run
  // checks.
  now_run.due_at.reset();
  now_run.relay_chat.reset();
  ASSERT_TRUE(run_to_end(repo_->put_run(now_run)));
  EXPECT_EQ(message_ids(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(value_of(repo_->list_runs())[0], run_row("m1", 10));
  EXPECT_EQ(value_of(repo_->list_runs())[2], now_run);

  // Booked, then ended; ended, then booked: gone at the second.
  for (const auto& [id, first, second] : {std::tuple{"m1", CronRunStep::Booked, CronRunStep::Ended},
                                          std::tuple{"m2", CronRunStep::Ended, CronRunStep::Booked}}) {
    ASSERT_TRUE(run_to_end(repo_->settle_run(id, first)));
    // Settling the same step twice must not count as settling both: the record has to be there
    // still, with just the one flag set.
    ASSERT_TRUE(run_to_end(repo_->settle_run(id, first)));
    const auto runs = value_of(repo_->list_runs());
    const auto it = std::ranges::find(runs, std::string(id), &CronRunRow::message_id);
    // Has to be an ASSERT, since the iterator is dereferenced right after it.
    ASSERT_NE(it, runs.end()) << id;
    EXPECT_EQ(it->booked, first == CronRunStep::Booked);
    EXPECT_EQ(it->ended, first == CronRunStep::Ended);
    ASSERT_TRUE(run_to_end(repo_->settle_run(id, second)));
  }
  EXPECT_EQ(message_ids(), (std::vector<std::string>{"m3"}));
  EXPECT_TRUE(run_to_end(repo_->settle_run("gone", CronRunStep::Booked)));
  ASSERT_TRUE(run_to_end(repo_->remove_run("m3")));
  EXPECT_TRUE(run_to_end(repo_->remove_run("m3")));
  EXPECT_TRUE(message_ids().empty());
}

// A run's outcome on its job and its record's Booked step commit together:
// a fault after the job's write (a trigger refusing the record's) leaves
// neither, and the booking made again counts the run once; a job that is gone
// books nothing, and a run that is gone still takes its outcome.
TEST_F(CronRepository, ARunsOutcomeAndItsBookedStepAreStoredTogetherOrNotAtAll) {
  ASSERT_TRUE(run_to_end(repo_->insert(job("j1", 10))));
  CronRunRow run;
  run.message_id = "m1";
  run.job_id = "j1";
  run.conversation_id = "conv-1";
  run.started_at = 10;
  ASSERT_TRUE(run_to_end(repo_->put_run(run)));
  // run_count is the new total, not an increment. The job starts at 3, so a successful booking
  // with 4 leaves 4, however many attempts failed before it.
  auto outcome = [](std::int64_t count) {
    UpdateCronJobParams params;
    params.last_status = common::record::TriState<std::string>("error"s);
    params.run_count = count;
    params.enabled = false;
    return params;
  };
  // At most one run is stored at a time in this test, so the first one listed is the run in
  // question.
  auto record = [this] {
    const auto runs = value_of(repo_->list_runs());
    return runs.empty() ? std::optional<CronRunRow>() : std::optional<CronRunRow>(runs.front());
  };

  // In SQLite, RAISE(ABORT) undoes just the statement that fired the trigger and leaves an open
  // transaction open. The job's columns therefore keep their old values only if book_run rolls its
  // own transaction back. Inserts and deletes on cron_runs do not fire it.
  exec(
      "CREATE TRIGGER refuse_booking BEFORE UPDATE ON cron_runs BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
      "END");
  EXPECT_FALSE(run_to_end(repo_->book_run("j1", outcome(4), "m1")));
  EXPECT_EQ(stored("j1").run_count, 3);
  EXPECT_EQ(stored("j1").last_status, std::optional<std::string>("ok"));
  EXPECT_TRUE(stored("j1").enabled);
  ASSERT_TRUE(record().has_value());
  EXPECT_FALSE(record()->booked);

  exec("DROP TRIGGER refuse_booking");
  ASSERT_TRUE(run_to_end(repo_->book_run("j1", outcome(4), "m1")));
  EXPECT_EQ(stored("j1").run_count, 4);
  EXPECT_EQ(stored("j1").last_status, std::optional<std::string>("error"));
  EXPECT_FALSE(stored("j1").enabled);
  ASSERT_TRUE(record().has_value());
  EXPECT_TRUE(record()->booked);
  // The turn's end, then: the record goes.
  ASSERT_TRUE(run_to_end(repo_->settle_run("m1", CronRunStep::Ended)));
  // book_run has set the same flag as settling Booked would, so Ended is the second step here and
  // removes the record.
  EXPECT_FALSE(record().has_value());

  // A run that is gone: the outcome is written all the same.
  ASSERT_TRUE(run_to_end(repo_->book_run("j1", outcome(5), "m1")));
  EXPECT_EQ(stored("j1").run_count, 5);
  // A job that is gone: NotFound, and its run's record stays unbooked.
  ASSERT_TRUE(run_to_end(repo_->put_run(run)));
  // Removing a job does not take its runs along: the record is still listed after the failed
  // booking below.
  ASSERT_TRUE(run_to_end(repo_->remove("j1")));
  auto orphan = run_to_end(repo_->book_run("j1", outcome(6), "m1"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is_not_found());
  ASSERT_TRUE(record().has_value());
  EXPECT_FALSE(record()->booked);
}

TEST_F(CronRepository, MissedRunsAreWrittenTogetherOrNotAtAll) {
  // Notices are rows in messages, whose foreign key needs an existing conversation. Jobs do not
  // need one, as the other tests insert theirs without it.
  exec(
      "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) VALUES "
      "('conv-1', 'system_default_user', 'c', 'acp', '{}', 'finished', 1, 1)");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(run_to_end(repo_->insert(job(id, 10))));
  auto notice = [](std::string id, std::string conversation) {
    MessageRow row;
    row.id = std::move(id);
    row.conversation_id = std::move(conversation);
    row.type = "tips";
    row.content = R"({"content":"missed","type":"warning"})";
    row.position = common::MessagePosition::Center;
    row.status = common::MessageStatus::Finish;
    row.created_at = 50;
    return row;
  };
  // One entry carries two sets of changes for the same job, the missed outcome and the next run,
  // with an optional notice between them. Both sets must show up in the stored row.
  auto missed = [](std::string id, std::optional<MessageRow> row) {
    return MissedRunWrites{std::move(id),
                           {.last_status = "missed"s, .retry_count = 0},
                           std::move(row),
                           {.next_run_at = std::int64_t{5'000}}};
  };
  auto message = [this](const std::string& id) {
    return db_->fetch_optional("SELECT * FROM messages WHERE id = ?", &MessageRow::from_row, id).value();
  };

  // An empty batch is a success, not an error.
  EXPECT_TRUE(run_to_end(repo_->write_missed_runs({})));
  ASSERT_TRUE(run_to_end(repo_->write_missed_runs({missed("a", notice("m1", "conv-1")), missed("b", {})})));
  for (const char* id : {"a", "b"}) {
    auto row = stored(id);
    EXPECT_EQ(row.last_status, std::optional<std::string>("missed"));
    EXPECT_EQ(row.retry_count, 0);
    EXPECT_EQ(row.next_run_at, std::optional<std::int64_t>(5'000));
    EXPECT_EQ(row.run_count, 3);  // a missed run is not counted
  }
  // The jobs of one batch share a single update time, which the checks after the refused batches
  // rely on.
  EXPECT_EQ(stored("a").updated_at, stored("b").updated_at);
  EXPECT_EQ(message("m1"), std::optional<MessageRow>(notice("m1", "conv-1")));

  // A job that is gone, or a notice whose conversation is gone, fails the
  // whole batch: nothing before it stays.
  struct Refused {
    std::vector<MissedRunWrites> batch;
    std::string error;
  };
  // In both batches c can be written, with its notice, before a later entry fails: first on the
  // unknown job "gone", then on m4, whose conversation does not exist. An untouched c shows that
  // earlier writes are undone.
  const Refused refusals[] = {
      {{missed("c", notice("m2", "conv-1")), missed("gone", {}), missed("a", {})},
       "Record not found: cron job 'gone'"},
      {{missed("c", notice("m3", "conv-1")), missed("b", notice("m4", "conv-gone"))}, "FOREIGN KEY"},
  };
  for (const auto& refusal : refusals) {
    auto failed = run_to_end(repo_->write_missed_runs(refusal.batch));
    ASSERT_FALSE(failed);
    // Searched for as a part of the text, because SQLite's foreign key message has more words
    // around the expected ones.
    EXPECT_NE(failed.error().to_string().find(refusal.error), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(stored("c"), job("c", 10));
    // The first batch also names a, and the second b. Writing either one alone would give it a new
    // update time and break the equality.
    EXPECT_EQ(stored("b").updated_at, stored("a").updated_at);
  }
  // Just m1 from the successful batch is left; m2 and m3 were undone with their batches and m4 was
  // refused.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
}

}  // namespace
}  // namespace mirbex::db
