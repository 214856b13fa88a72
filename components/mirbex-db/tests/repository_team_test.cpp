// The team repository on a real database file: teams, the mailbox with its
// read-and-mark transaction and chunked marking, and the task board with its
// dependency lists edited inside one transaction (also under concurrent edits).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::error_of;
using testing::run_to_end;
using testing::value_of;

// Fixture for the team tests. The base SetUp prepares the database, then a repository is built
// over it; tests add rows through the helpers, call the repository and read the outcome back
// through it or with raw SQL. The mailbox and task helpers default to team t1, so a test that
// names another team does it to show that rows of different teams stay apart.
class TeamRepository : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The repository is built from *db_, so this has to come after the base SetUp.
    repo_.emplace(*db_);
  }

  // created_at fills both time fields, so a freshly created team has equal created and updated
  // stamps and a test can compare the whole row with what it passed in.
  static TeamRow team(std::string id, std::string user, std::int64_t created_at) {
    return {std::move(id), std::move(user), "Team",  "/w",       "shared",  "[]",
            "lead",        std::nullopt,    "1.0.0", created_at, created_at};
  }
  // ASSERT_TRUE returns from this helper only: after a failed write the calling test is marked as
  // failed but runs on with the message missing.
  void message(std::string id, std::string to, std::int64_t at, bool read = false,
               std::string team_id = "t1") {
    MailboxMessageRow row{std::move(id), std::move(team_id), std::move(to), "lead", "message",
                          "hello",       std::nullopt,       std::nullopt,  read,   at};
    ASSERT_TRUE(run_to_end(repo_->write_message(row)));
  }
  static std::vector<std::string> ids_of(const std::vector<MailboxMessageRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
  }
  // The parameters take blocks before blocked_by, while the row below holds blocked_by first. Both
  // are strings, so swapping them compiles and silently puts a list in the wrong column.
  void task(std::string id, std::int64_t at, std::string team_id = "t1", std::string blocks = "[]",
            std::string blocked_by = "[]") {
    TeamTaskRow row{
        std::move(id),         std::move(team_id), "subject",    std::nullopt, "pending", std::nullopt,
        std::move(blocked_by), std::move(blocks),  std::nullopt, at,           at};
    ASSERT_TRUE(run_to_end(repo_->create_task(row)));
  }
  // Looks in team t1 only. The first value() unwraps the database result and the second the
  // optional row, so a missing task throws and fails the test instead of giving an empty row.
  TeamTaskRow stored_task(const std::string& id) {
    return run_to_end(repo_->find_task_by_id("t1", id)).value().value();
  }
  // Peeks, so it can be called between steps without changing which messages count as unread. Team
  // t1 only.
  std::vector<std::string> unread(const std::string& to) {
    return ids_of(value_of(repo_->peek_unread("t1", to)));
  }

  // Optional because the repository can be built only once SetUp has a database to give it.
  std::optional<SqliteTeamRepository> repo_;
};

// ---- teams ----

TEST_F(TeamRepository, TeamsAreListedOldestFirstAndPerUser) {
  // Inserted as b, a, c with times 20, 10, 30, so the expected order a, b, c cannot come from
  // insertion order.
  ASSERT_TRUE(run_to_end(repo_->create_team(team("b", "u1", 20))));
  ASSERT_TRUE(run_to_end(repo_->create_team(team("a", "u2", 10))));
  ASSERT_TRUE(run_to_end(repo_->create_team(team("c", "u1", 30))));
  auto ids = [](const std::vector<TeamRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(value_of(repo_->list_teams())), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(value_of(repo_->list_teams_by_user("u1"))), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(value_of(repo_->list_teams_by_user("nobody")).empty());
  // Compares the whole row: the timestamps are stored as given and not replaced by the clock.
  EXPECT_EQ(run_to_end(repo_->get_team("a")).value(), team("a", "u2", 10));
  // An unknown id is a successful lookup with no row, unlike update and delete, which report it as
  // an error.
  EXPECT_EQ(run_to_end(repo_->get_team("zz")).value(), std::nullopt);

  // A taken id is a query error even though the user and the time differ; create never overwrites.
  auto again = run_to_end(repo_->create_team(team("a", "u3", 40)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_query());
}

// Works on one team through all cases, so each case starts from what the one before it left. The
// expected row is the earlier row with only the present fields replaced, which makes any other
// changed column show up in the comparison.
TEST_F(TeamRepository, TeamUpdateWritesOnlyThePresentFieldsAndStamps) {
  ASSERT_TRUE(run_to_end(repo_->create_team(team("t", "u", 5))));
  struct Case {
    const char* name;
    UpdateTeamParams changes;
  };
  // The fields are name, agents and lead agent id, in that order. An empty string is a present
  // value and must be written; only nullopt means leave alone.
  const Case cases[] = {
      {"agents only", {std::nullopt, R"([{"id":"s1"}])", std::nullopt}},
      {"empty name", {"", std::nullopt, std::nullopt}},
      {"all three", {"New", "[]", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = run_to_end(repo_->get_team("t")).value().value();
    // Zeroing the stamp makes a new one visible without waiting for the clock to advance.
    exec("UPDATE teams SET updated_at = 0");
    ASSERT_TRUE(run_to_end(repo_->update_team("t", c.changes)));
    auto expected = before;
    if (c.changes.name) expected.name = *c.changes.name;
    if (c.changes.agents) expected.agents = *c.changes.agents;
    if (c.changes.lead_agent_id) expected.lead_agent_id = *c.changes.lead_agent_id;
    const auto after = run_to_end(repo_->get_team("t")).value().value();
    EXPECT_GT(after.updated_at, 0);
    // The new stamp cannot be predicted, so it is copied into the expected row once it is known to
    // be above 0. Everything else must match exactly.
    expected.updated_at = after.updated_at;
    EXPECT_EQ(after, expected);
  }
  // Nothing present: no statement, not even for a team that does not exist.
  exec("UPDATE teams SET updated_at = 0");
  EXPECT_TRUE(run_to_end(repo_->update_team("t", {})));
  EXPECT_TRUE(run_to_end(repo_->update_team("missing", {})));
  // Still 0, so an empty change set does not even stamp the existing team.
  EXPECT_EQ(count("SELECT updated_at FROM teams"), 0);
}

TEST_F(TeamRepository, UnknownTeamIsNotFoundAndDeletingATeamLeavesItsMailAndTasks) {
  for (auto error : {error_of(run_to_end(repo_->update_team("missing", {.name = "x"}))),
                     error_of(run_to_end(repo_->delete_team("missing")))}) {
    // The asserts in this loop protect the dereference: an update or delete that succeeded would
    // leave the optional error empty.
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_not_found());
    EXPECT_EQ(error->to_string(), "Record not found: team missing");
  }
  ASSERT_TRUE(run_to_end(repo_->create_team(team("t1", "u", 1))));
  message("m1", "s1", 1);
  task("k1", 1);
  ASSERT_TRUE(run_to_end(repo_->delete_team("t1")));
  EXPECT_EQ(run_to_end(repo_->get_team("t1")).value(), std::nullopt);
  // Removing a team does not cascade. Whoever deletes one has to clear its mailbox and tasks with
  // the two calls below.
  EXPECT_EQ(count("SELECT count(*) FROM mailbox"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM team_tasks"), 1);
  ASSERT_TRUE(run_to_end(repo_->delete_mailbox_by_team("t1")));
  ASSERT_TRUE(run_to_end(repo_->delete_tasks_by_team("t1")));
  ASSERT_TRUE(run_to_end(repo_->delete_tasks_by_team("t1")));  // nothing left: still fine
  EXPECT_EQ(count("SELECT count(*) FROM mailbox") + count("SELECT count(*) FROM team_tasks"), 0);
}

// ---- mailbox ----

TEST_F(TeamRepository, ReadAndMarkTakesExactlyTheUnreadMessagesOfTheRecipient) {
  // m1 and m3 are the only rows that qualify: m0 is already read, x1 is for another recipient and
  // y1 is in another team. m3 goes in before m1, so the result order has to come from the creation
  // time.
  message("m3", "s1", 30);
  message("m1", "s1", 10);
  message("m0", "s1", 5, true);
  message("x1", "s2", 15);
  message("y1", "s1", 12, false, "t2");

  EXPECT_EQ(unread("s1"), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(unread("s1"), (std::vector<std::string>{"m1", "m3"}));  // peeking changes nothing
  const auto taken = value_of(repo_->read_unread_and_mark("t1", "s1"));
  EXPECT_EQ(ids_of(taken), (std::vector<std::string>{"m1", "m3"}));
  for (const auto& row : taken) EXPECT_FALSE(row.read);  // as read, before the marking
  EXPECT_TRUE(unread("s1").empty());
  EXPECT_TRUE(value_of(repo_->read_unread_and_mark("t1", "s1")).empty());
  EXPECT_EQ(unread("s2"), std::vector<std::string>{"x1"});
  EXPECT_EQ(ids_of(value_of(repo_->peek_unread("t2", "s1"))), std::vector<std::string>{"y1"});
}

// One thread writes while this one keeps reading and marking. A message that arrived between the
// read and the mark, and was marked without being returned, would be missing from the collected
// ids at the end.
TEST_F(TeamRepository, ReadAndMarkNeverMarksAMessageItDidNotReturn) {
  constexpr int kMessages = 200;
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) message(fmt::format("m{:03d}", i), "s1", i);
    writing = false;
  });
  // A multiset keeps repeats, so an id handed out twice raises the size instead of vanishing.
  std::multiset<std::string> returned;
  for (bool last = false; !last;) {
    // The flag is sampled before the call. Once it says the writer is done, the call below still
    // runs one more time, after the last insert.
    last = !writing;
    // A call that overlaps a new message may fail; it then marks nothing.
    auto taken = run_to_end(repo_->read_unread_and_mark("t1", "s1"));
    if (taken) {
      for (const auto& row : *taken) returned.insert(row.id);
    }
  }
  writer.join();
  // Collects what is left in case the last call in the loop failed.
  for (const auto& row : value_of(repo_->read_unread_and_mark("t1", "s1"))) returned.insert(row.id);

  // The size shows that nothing is missing and the next line that nothing came twice; either check
  // alone could pass by a loss and a repeat cancelling out.
  EXPECT_EQ(returned.size(), static_cast<std::size_t>(kMessages));  // each one exactly once
  EXPECT_EQ(std::set<std::string>(returned.begin(), returned.end()).size(), returned.size());
  EXPECT_EQ(count("SELECT count(*) FROM mailbox WHERE read = 1"), kMessages);
}

TEST_F(TeamRepository, ReadAndMarkThatFailsToMarkMarksNothing) {
  message("m1", "s1", 10);
  message("m2", "s1", 20);
  // The trigger lets m1 be marked and refuses m2. RAISE(ABORT) undoes only the statement that
  // fired it, so an m1 marked by an earlier statement stays unread only if the whole transaction
  // is rolled back.
  exec(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF read ON mailbox WHEN old.id = 'm2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto taken = run_to_end(repo_->read_unread_and_mark("t1", "s1"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_query());
  // Both are still unread, so a later call can deliver them; the caller got neither.
  EXPECT_EQ(unread("s1"), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(TeamRepository, MessageOfAnUnknownKindIsRefused) {
  MailboxMessageRow row{"m", "t1", "s1", "lead", "broadcast", "x", std::nullopt, std::nullopt, false, 1};
  auto written = run_to_end(repo_->write_message(row));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_query());
  EXPECT_EQ(count("SELECT count(*) FROM mailbox"), 0);
}

TEST_F(TeamRepository, MarkingInBatchesStopsAtTheFirstFailingBatch) {
  // Inserts m0000 to m1199 in one statement, with the number as creation time. read is not named,
  // so the rows take the column default, which the counts below rely on being unread.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1199) "
      "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, created_at) "
      "SELECT printf('m%04d', i), 't1', 's1', 'lead', 'message', 'c', i FROM n");
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("m{:04d}", i));
  // An id without a row is no error; the full run at the end succeeds with it in the list.
  ids.push_back("no-such-message");
  EXPECT_TRUE(run_to_end(repo_->mark_read_batch({})));

  // A message of the second batch refuses: the first batch stays marked, the third never runs.
  exec(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF read ON mailbox WHEN old.id = 'm0700' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run_to_end(repo_->mark_read_batch(ids));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_query());
  // The 1,201 ids go out in batches of 500, 500 and 201. m0700 falls in the second, which is
  // undone as a whole, so m0500 to m0699 are not marked either.
  EXPECT_EQ(count("SELECT count(*) FROM mailbox WHERE read = 1"), 500);
  // With 500 marked rows and 499 as the highest time, the marked ones are exactly m0000 to m0499.
  EXPECT_EQ(count("SELECT max(created_at) FROM mailbox WHERE read = 1"), 499);

  exec("DROP TRIGGER refuse_mark");
  // The whole list is sent again, the marked first batch included: marking a read message again
  // does no harm, so a caller can repeat a failed call as it is.
  ASSERT_TRUE(run_to_end(repo_->mark_read_batch(ids)));
  EXPECT_EQ(count("SELECT count(*) FROM mailbox WHERE read = 0"), 0);
}

TEST_F(TeamRepository, HistoryGivesTheOldestMessagesUpToTheLimit) {
  // Written newest first, and m2 already read: history orders by time and does not filter on the
  // read flag.
  for (int i = 5; i >= 1; --i) message(fmt::format("m{}", i), "s1", i, i == 2);
  // Time 0 would put this message first in the results if the recipient were not part of the
  // filter.
  message("other", "s2", 0);
  struct Case {
    std::optional<std::int64_t> limit;
    std::vector<std::string> ids;
  };
  // Limit 2 cuts off the newest, not the oldest. Zero gives nothing, while a negative limit means
  // no limit, just like an absent one.
  const Case cases[] = {
      {2, {"m1", "m2"}},
      {0, {}},
      {-1, {"m1", "m2", "m3", "m4", "m5"}},
      {std::nullopt, {"m1", "m2", "m3", "m4", "m5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
    EXPECT_EQ(ids_of(value_of(repo_->get_history("t1", "s1", c.limit))), c.ids);
  }
}

// ---- task board ----

TEST_F(TeamRepository, TasksAreScopedToTheirTeamAndListedInEveryStatus) {
  task("k2", 20);
  task("k1", 10);
  task("other", 5, "t2");
  // A task with the status deleted is still a row and still listed; a caller that wants it hidden
  // must filter.
  ASSERT_TRUE(run_to_end(repo_->update_task("k2", {.status = "deleted"})));
  std::vector<std::string> ids;
  for (const auto& row : value_of(repo_->list_tasks("t1"))) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k2"}));
  // The id exists, but in t2. A lookup needs both the team and the id to match.
  EXPECT_EQ(run_to_end(repo_->find_task_by_id("t1", "other")).value(), std::nullopt);
  EXPECT_TRUE(run_to_end(repo_->find_task_by_id("t2", "other")).value());
}

TEST_F(TeamRepository, TaskUpdateWritesOnlyThePresentFieldsAndRefusesBadStatus) {
  task("k", 1);
  exec("UPDATE team_tasks SET updated_at = 0");
  // Designated initializers leave the other fields absent, and the description checked below must
  // therefore stay null.
  ASSERT_TRUE(run_to_end(repo_->update_task("k", {.status = "in_progress", .owner = "s1"})));
  auto row = stored_task("k");
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_EQ(row.owner, "s1");
  EXPECT_EQ(row.description, std::nullopt);
  EXPECT_GT(row.updated_at, 0);

  // The values are status, description, owner, blocked_by and metadata, in that order. Dependency
  // text is not checked here; the edit methods cope with text that does not parse.
  ASSERT_TRUE(run_to_end(
      repo_->update_task("k", {"completed", "", "s2", "not json", R"({"m":1})"})));  // written as given
  row = stored_task("k");
  EXPECT_EQ(row.description, "");
  EXPECT_EQ(row.blocked_by, "not json");
  EXPECT_EQ(row.metadata, R"({"m":1})");

  const auto before = stored_task("k");
  // The owner is valid but travels with a bad status, and the row comparison below shows that
  // neither it nor the stamp is written.
  auto bad = run_to_end(repo_->update_task("k", {.status = "archived", .owner = "s3"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_query());
  EXPECT_EQ(stored_task("k"), before);

  // With no field to write, the unknown id goes unnoticed; one present field is enough to make it
  // a not-found error.
  EXPECT_TRUE(run_to_end(repo_->update_task("missing", {})));
  auto missing = run_to_end(repo_->update_task("missing", {.owner = "s"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Record not found: task missing");
}

TEST_F(TeamRepository, DependencyEditsRewriteTheListInCompactFormAndAlwaysStamp) {
  struct Case {
    const char* name;
    bool append;  // append_to_blocks, else remove_from_blocked_by
    const char* stored;
    const char* id;
    const char* written;
  };
  // Stored text that is not an array of strings counts as an empty list, so appending b to [1]
  // gives ["b"] and the number is dropped. Otherwise the list is written back without spaces, an
  // id already there is not added twice, and a removal takes out each match.
  const Case cases[] = {
      {"append to an empty list", true, "[]", "b", R"(["b"])"},
      {"append at the end, compacted", true, R"([ "a" , "c" ])", "b", R"(["a","c","b"])"},
      {"append what is there", true, R"([ "a" ])", "a", R"(["a"])"},
      {"append to a text that is not JSON", true, "not json", "b", R"(["b"])"},
      {"append to an array of numbers", true, "[1]", "b", R"(["b"])"},
      {"append to an object", true, R"({"a":"b"})", "b", R"(["b"])"},
      {"append an id that needs escaping", true, "[]", "q\"t", R"(["q\"t"])"},
      {"remove every occurrence", false, R"(["a","b","a"])", "a", R"(["b"])"},
      {"remove what is not there", false, R"([ "b" ])", "x", R"(["b"])"},
      {"remove from a text that is not JSON", false, "{", "x", "[]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("k{}", n++);
    // The text under test goes into the column being edited and the other one gets an empty list,
    // so an edit of the wrong column is caught below.
    task(id, 1, "t1", c.append ? c.stored : "[]", c.append ? "[]" : c.stored);
    ASSERT_TRUE(c.append ? run_to_end(repo_->append_to_blocks(id, c.id))
                         : run_to_end(repo_->remove_from_blocked_by(id, c.id)));
    const auto row = stored_task(id);
    EXPECT_EQ(c.append ? row.blocks : row.blocked_by, c.written);
    EXPECT_EQ(c.append ? row.blocked_by : row.blocks, "[]");
    // The task was created with time 1, so a later stamp is required even where the list keeps the
    // same ids.
    EXPECT_GT(row.updated_at, 1);
  }
  for (auto error : {error_of(run_to_end(repo_->append_to_blocks("missing", "a"))),
                     error_of(run_to_end(repo_->remove_from_blocked_by("missing", "a")))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "Record not found: task missing");
  }
  // An edit of an unknown task must not create it.
  EXPECT_EQ(count("SELECT count(*) FROM team_tasks WHERE id = 'missing'"), 0);
}

TEST_F(TeamRepository, ConcurrentAppendsNeverLoseAnAcknowledgedEdit) {
  task("k", 1);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // One char per thread rather than vector<bool>, whose packed bits share bytes: writing
  // neighbouring flags from different threads would be a data race.
  std::vector<char> succeeded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before these locals go away.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto done = run_to_end(repo_->append_to_blocks("k", fmt::format("d{}", i)));
      // A failure is an overlap refused by the database, never a lost write.
      if (!done) {
        EXPECT_TRUE(done.error().is_query()) << done.error().to_string();
      }
      succeeded[i] = done.has_value();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> expected;
  for (int i = 0; i < kThreads; ++i) {
    if (succeeded[i]) expected.insert(fmt::format("d{}", i));
  }
  // Without at least one success the comparison below could pass with two empty sets.
  EXPECT_FALSE(expected.empty());
  auto stored = common::json::parse(stored_task("k").blocks).value();
  std::set<std::string> listed;
  for (const auto& id : stored) listed.insert(id.get<std::string>());
  // Equality works both ways: an acknowledged id must be stored, and an id whose call failed must
  // not be.
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(stored.size(), listed.size());
}

// Read-then-write edits from many threads queue for the write lock instead of
// failing at their first write: every call succeeds and no id is lost.
TEST_F(TeamRepository, ManyConcurrentAppendsAllSucceedAndAllAreKept) {
  task("k", 1);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::latch start(kThreads);
  std::atomic<int> next{0};
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Threads draw numbers from the shared counter, so each id from d0 to d199 is appended by
      // one call. Each thread stops at the first number of 200 or more, which is thrown away.
      for (int i = next++; i < kCalls; i = next++) {
        auto done = run_to_end(repo_->append_to_blocks("k", fmt::format("d{}", i)));
        // Each thread has its own list, so recording a failure needs no lock.
        if (!done) failures[t].push_back(done.error().to_string());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all_failures;
  for (const auto& f : failures) all_failures.insert(all_failures.end(), f.begin(), f.end());
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(all_failures.empty()) << all_failures.size() << " failed, the first: " << all_failures.front();
  auto stored = common::json::parse(stored_task("k").blocks).value();
  std::set<std::string> listed;
  for (const auto& id : stored) listed.insert(id.get<std::string>());
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kCalls));
  // The set would hide a duplicate; equal sizes rule it out.
  EXPECT_EQ(stored.size(), listed.size());
}

}  // namespace
}  // namespace mirbex::db
