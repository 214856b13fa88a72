// Works awaited through Database::grouped: the works that come while a group
// commits go together into the next one, each rolled back alone when it
// fails, and every caller is answered once its group is stored.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/db/database.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::Callers;
using testing::eventually;
using testing::HeldGroup;
using testing::TempDir;
namespace asio = boost::asio;

std::uint64_t grouped_commits_of(const Database& db) { return detail::pool_of(db).handoff->commits(); }

enum class WorkEnding { Succeeds, Refuses, Throws };

// Inserts `x`, then ends as `ending` says; counts its calls in `called`
// when given.
asio::awaitable<std::expected<int, DbError>> insert_grouped(Database db, int x, WorkEnding ending,
                                                            std::atomic<int>* called = nullptr) {
  auto work = [x, ending, called](Connection& c) -> std::expected<int, DbError> {
    if (called != nullptr) ++*called;
    auto inserted = c.execute("INSERT INTO t (x) VALUES (?)", x);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (ending == WorkEnding::Refuses) return std::unexpected(DbError::conflict("refused"));
    if (ending == WorkEnding::Throws) throw std::runtime_error("work failed");
    return x;
  };
  co_return co_await db.grouped(work);
}

class GroupedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_.path / "g.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(*opened);
    ASSERT_TRUE(db_->execute("CREATE TABLE t (x INTEGER UNIQUE)"));
  }
  // Holds a group open and waits until `more` works wait behind it.
  void hold_then_queue(HeldGroup& held, std::future<std::expected<int, DbError>>& first,
                       const std::function<void()>& queue, std::size_t more) {
    first = callers_.start(held.run(*db_));
    ASSERT_TRUE(eventually([&] { return held.holding.load(); }));
    queue();
    ASSERT_TRUE(eventually([&] { return db_->grouped_pending() == more + 1; }));
  }
  // Runs the works `start(i)` (i below `count`) as one group, behind a
  // group held until they all wait: their answers, in order.
  std::vector<std::future<std::expected<int, DbError>>> run_as_one_group(
      std::size_t count,
      const std::function<asio::awaitable<std::expected<int, DbError>>(std::size_t)>& start) {
    HeldGroup held;
    std::future<std::expected<int, DbError>> first;
    std::vector<std::future<std::expected<int, DbError>>> calls;
    hold_then_queue(
        held, first,
        [&] {
          for (std::size_t i = 0; i < count; ++i) calls.push_back(callers_.start(start(i)));
        },
        count);
    held.let_go();
    if (first.valid()) {
      EXPECT_TRUE(first.get());
    }
    return calls;
  }
  std::int64_t rows(const char* where = "1") const {
    return db_->query_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM t WHERE ") + where)
        ->value_or(-1);
  }

  TempDir dir_;
  std::optional<Database> db_;
  Callers callers_;
};

// Twenty works that come while a group commits cost one commit between
// them (the held group writes nothing, so it syncs nothing), and each
// caller gets its own answer once it is stored.
TEST_F(GroupedWrites, WorksThatComeWhileAGroupCommitsShareTheNextCommit) {
  constexpr int kWorks = 20;
  HeldGroup held;
  std::future<std::expected<int, DbError>> first;
  std::vector<std::future<std::expected<int, DbError>>> calls;
  const auto before = grouped_commits_of(*db_);
  hold_then_queue(
      held, first,
      [&] {
        for (int i = 0; i < kWorks; ++i)
          calls.push_back(callers_.start(insert_grouped(*db_, i, WorkEnding::Succeeds)));
      },
      kWorks);
  EXPECT_EQ(rows(), 0);
  held.let_go();
  ASSERT_TRUE(first.get());
  for (int i = 0; i < kWorks; ++i) {
    auto answer = calls[i].get();
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, i);
  }
  EXPECT_EQ(grouped_commits_of(*db_) - before, 1u);
  EXPECT_EQ(rows(), kWorks);
  EXPECT_EQ(db_->grouped_pending(), 0u);
  EXPECT_EQ(db_->in_use(), 0u);
}

// In one group, a work that refuses or throws undoes only its own writes;
// the others' are committed and each caller hears its own outcome.
TEST_F(GroupedWrites, AFailingWorkUndoesOnlyItsOwnWrites) {
  const std::vector<WorkEnding> endings = {WorkEnding::Succeeds, WorkEnding::Refuses, WorkEnding::Succeeds,
                                           WorkEnding::Throws, WorkEnding::Succeeds};
  auto calls = run_as_one_group(
      endings.size(), [&](std::size_t i) { return insert_grouped(*db_, static_cast<int>(i), endings[i]); });
  ASSERT_EQ(calls.size(), endings.size());
  for (std::size_t i = 0; i < endings.size(); ++i) {
    const std::string x = std::to_string(i);
    switch (endings[i]) {
      case WorkEnding::Succeeds:
        EXPECT_EQ(calls[i].get().value_or(-1), static_cast<int>(i));
        EXPECT_EQ(rows(("x = " + x).c_str()), 1);
        break;
      case WorkEnding::Refuses: {
        auto answer = calls[i].get();
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().is_conflict());
        EXPECT_EQ(rows(("x = " + x).c_str()), 0);
        break;
      }
      case WorkEnding::Throws:
        EXPECT_THROW(calls[i].get(), std::runtime_error);
        EXPECT_EQ(rows(("x = " + x).c_str()), 0);
        break;
    }
  }
  EXPECT_EQ(rows(), 3);
  auto open = db_->with_connection(
      [](Connection& conn) -> std::expected<bool, DbError> { return conn.in_transaction(); });
  EXPECT_EQ(open.value_or(true), false);
}

// How often each work of a group is called: once when all succeed (the
// group runs without savepoints), and at most twice when one refuses (the
// group is rolled back and run again, each work in a savepoint); either way
// what each stored is there once, and a refusal's writes are not.
TEST_F(GroupedWrites, AGroupCallsItsWorksOnceUnlessOneFailsThenTwiceAndStoresEachOnce) {
  struct Case {
    const char* name;
    std::vector<WorkEnding> endings;
    int most_calls;  // of each work
  };
  const std::vector<Case> cases = {
      {"all succeed", {WorkEnding::Succeeds, WorkEnding::Succeeds, WorkEnding::Succeeds}, 1},
      {"the last refuses", {WorkEnding::Succeeds, WorkEnding::Succeeds, WorkEnding::Refuses}, 2},
  };
  int base = 0;
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> called(c.endings.size());
    auto calls = run_as_one_group(c.endings.size(), [&](std::size_t i) {
      return insert_grouped(*db_, base + static_cast<int>(i), c.endings[i], &called[i]);
    });
    ASSERT_EQ(calls.size(), c.endings.size());
    for (std::size_t i = 0; i < c.endings.size(); ++i) {
      auto answer = calls[i].get();
      const std::string where = "x = " + std::to_string(base + static_cast<int>(i));
      EXPECT_EQ(answer.has_value(), c.endings[i] == WorkEnding::Succeeds) << c.name << " " << i;
      EXPECT_EQ(rows(where.c_str()), c.endings[i] == WorkEnding::Succeeds ? 1 : 0) << c.name << " " << i;
      EXPECT_GE(called[i].load(), 1) << c.name << " " << i;
      EXPECT_LE(called[i].load(), c.most_calls) << c.name << " " << i;
    }
    base += 100;
  }
}

// A work alone in its group that refuses or throws leaves nothing of its
// writes and no transaction open, and the next work alone is stored.
TEST_F(GroupedWrites, ALoneWorkThatFailsLeavesNothingBehind) {
  int x = 0;
  for (const auto ending : {WorkEnding::Refuses, WorkEnding::Throws}) {
    SCOPED_TRACE(ending == WorkEnding::Refuses ? "refuses" : "throws");
    const std::string where = "x = " + std::to_string(++x);
    auto call = callers_.start(insert_grouped(*db_, x, ending));
    if (ending == WorkEnding::Refuses) {
      auto answer = call.get();
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().is_conflict());
    } else {
      EXPECT_THROW(call.get(), std::runtime_error);
    }
    EXPECT_EQ(rows(where.c_str()), 0);
    auto open = db_->with_connection(
        [](Connection& conn) -> std::expected<bool, DbError> { return conn.in_transaction(); });
    EXPECT_EQ(open.value_or(true), false);
    auto next = callers_.start(insert_grouped(*db_, x + 100, WorkEnding::Succeeds)).get();
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(rows(("x = " + std::to_string(x + 100)).c_str()), 1);
  }
}

// A work with none before it starts its group at once, and a grouped work
// after close() fails at once.
TEST_F(GroupedWrites, ALoneWorkCommitsAtOnceAndAClosedPoolRefuses) {
  const auto before = grouped_commits_of(*db_);
  auto alone = callers_.start(insert_grouped(*db_, 7, WorkEnding::Succeeds)).get();
  ASSERT_TRUE(alone) << alone.error().to_string();
  EXPECT_EQ(grouped_commits_of(*db_) - before, 1u);
  EXPECT_EQ(rows("x = 7"), 1);
  db_->close();
  auto refused = callers_.start(insert_grouped(*db_, 8, WorkEnding::Succeeds)).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Database query failed: attempted to acquire a connection on a closed pool");
}

// Stores `bytes` bytes in one row of table b.
asio::awaitable<std::expected<int, DbError>> insert_blob(Database db, std::size_t bytes) {
  auto work = [bytes](Connection& c) -> std::expected<int, DbError> {
    auto inserted = c.execute("INSERT INTO b (y) VALUES (zeroblob(?))", static_cast<std::int64_t>(bytes));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return 0;
  };
  co_return co_await db.grouped(work);
}

// One write of a group fails for lack of room and SQLite rolls the shared
// transaction back: the works before it lost their writes and are told so
// by a code that counts as transient (tried again, they are kept), and the
// works after it go on in a transaction of their own.
TEST(GroupedWritesOnAFullDisk, TheWorksAWriteThatRanOutOfRoomRolledBackAreToldByCodeAndKeptWhenTriedAgain) {
  TempDir dir;
  common::testing::SmallDisk disk(dir.path / "data", 4U * 1024U * 1024U);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here";
  auto opened = Database::open(dir.path / "data" / "g.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database db = *opened;
  ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER UNIQUE)"));
  ASSERT_TRUE(db.execute("CREATE TABLE b (y BLOB)"));
  Callers callers;
  HeldGroup held;
  auto first = callers.start(held.run(db));
  ASSERT_TRUE(eventually([&] { return held.holding.load(); }));
  std::vector<std::future<std::expected<int, DbError>>> before;
  for (int x = 1; x <= 3; ++x) before.push_back(callers.start(insert_grouped(db, x, WorkEnding::Succeeds)));
  // Far more than the disk holds: its pages spill to the log mid-work.
  auto big = callers.start(insert_blob(db, 16U * 1024U * 1024U));
  auto after = callers.start(insert_grouped(db, 4, WorkEnding::Succeeds));
  ASSERT_TRUE(eventually([&] { return db.grouped_pending() == 6; }));
  held.let_go();
  ASSERT_TRUE(first.get());

  auto failed = big.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sql_error()->code, SQLITE_FULL) << failed.error().to_string();
  EXPECT_TRUE(failed.error().is_transient());
  for (int x = 1; x <= 3; ++x) {
    auto answer = before[x - 1].get();
    ASSERT_FALSE(answer) << "x = " << x;
    EXPECT_TRUE(answer.error().is_rolled_back_by_another()) << answer.error().to_string();
    EXPECT_EQ(answer.error().sql_error()->code, SQLITE_ABORT);
    EXPECT_EQ(answer.error().sqlite_extended_code(), SQLITE_ABORT_ROLLBACK);
    EXPECT_TRUE(answer.error().is_transient());
  }
  auto went_on = after.get();
  ASSERT_TRUE(went_on) << went_on.error().to_string();
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t")->value_or(-1), 1);

  // Tried again, each is kept once.
  for (int x = 1; x <= 3; ++x) {
    auto again = callers.start(insert_grouped(db, x, WorkEnding::Succeeds)).get();
    ASSERT_TRUE(again) << again.error().to_string();
  }
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t")->value_or(-1), 4);
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM b")->value_or(-1), 0);
}

// Which failures count as transient: a store that fails for a while, not a
// refusal of the data or a missing row.
TEST(DbErrorTransient, TellsAStoreThatFailsForAWhileFromOtherFailures) {
  struct Case {
    const char* name;
    DbError error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"busy", SqlError{SQLITE_BUSY, SQLITE_BUSY, "database is locked"}, true},
      {"locked table", SqlError{SQLITE_LOCKED, SQLITE_LOCKED, "database table is locked"}, true},
      {"i/o error", SqlError{SQLITE_IOERR, SQLITE_IOERR_WRITE, "disk I/O error"}, true},
      {"full disk", SqlError{SQLITE_FULL, SQLITE_FULL, "database or disk is full"}, true},
      {"rolled back by another", DbError::rolled_back_by_another(), true},
      {"an interrupted statement", SqlError{SQLITE_ABORT, SQLITE_ABORT, "query aborted"}, false},
      {"unique", SqlError{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed"}, false},
      {"the pool's own text", DbError::query(std::string(kRolledBackByAnotherText)), false},
      {"not found", DbError::not_found("x"), false},
      {"conflict", DbError::conflict("x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_transient(), c.transient);
    EXPECT_EQ(c.error.is_rolled_back_by_another(), std::string_view(c.name) == "rolled back by another");
  }
}

}  // namespace
}  // namespace mirbex::db
