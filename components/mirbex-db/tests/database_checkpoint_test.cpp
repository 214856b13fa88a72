// The write-ahead log's checkpoint and the hand-off of the write lock
// between the pool's connections: a commit never checkpoints inside itself,
// the pool's own checkpoint runs after it and waits for no reader, a
// statement waiting for the lock is woken when it is let go, and a writer
// killed mid-burst keeps every commit it was told of.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/db/database.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::eventually;
using testing::run_to_end;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::uint32_t kThreshold = 8;  // frames of the log that ask for a checkpoint
const std::string kSchema = "CREATE TABLE t (n INTEGER PRIMARY KEY, body TEXT NOT NULL)";

// The pool's database with a log that asks for a checkpoint at kThreshold frames.
std::optional<Database> open_small_log(const fs::path& file) {
  auto db = Database::open(file);
  if (!db) return std::nullopt;
  detail::pool_of(*db).handoff->checkpoint_pages = kThreshold;
  return std::move(*db);
}

std::uint64_t checkpoints_of(const Database& db) { return detail::pool_of(db).handoff->checkpoints(); }

// Rows [from, from + count) of about 1 KB each: 40 of them fill more
// pages than kThreshold.
std::expected<void, DbError> insert_kilobyte_rows(Connection& c, int from, int count) {
  for (int n = from; n < from + count; ++n) {
    auto r = c.execute("INSERT INTO t (n, body) VALUES (?, ?)", static_cast<std::int64_t>(n),
                       std::string(1000, static_cast<char>('a' + n % 26)));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

std::int64_t rows_in_file(const fs::path& file) {
  ConnectOptions o;
  o.path = file;
  auto c = Connection::open(o);
  if (!c) return -1;
  auto n = c->query_scalar<std::int64_t>("SELECT count(*) FROM t");
  return n && *n ? **n : -1;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

int frames_in_log(const Database& db) {
  auto& handoff = *detail::pool_of(db).handoff;
  std::lock_guard lock(handoff.mutex);
  return handoff.last_frames;
}

TEST(DatabaseCheckpoint, ACommitPastTheThresholdIsAnsweredBeforeItsCheckpointWhichRunsAfterIt) {
  TempDir dir;
  const fs::path file = dir.path / "c.db";
  auto db = open_small_log(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute(kSchema));
  // The pool's checkpoint is held at its start until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  detail::pool_of(*db).before_checkpoint = [&] {
    started = true;
    released.wait();
  };
  const auto file_before = size_of(file);

  auto work = [](Connection& c) { return insert_kilobyte_rows(c, 0, 40); };
  ASSERT_TRUE(db->with_transaction(work));
  // Answered with the pages in the log only: nothing was copied into the
  // database file inside the commit.
  EXPECT_GE(frames_in_log(*db), static_cast<int>(kThreshold));
  EXPECT_EQ(size_of(file), file_before);
  EXPECT_EQ(checkpoints_of(*db), 0u);
  EXPECT_EQ(rows_in_file(file), 40);

  // The checkpoint that commit asked for starts afterwards, and once let go
  // copies the pages into the database file.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return checkpoints_of(*db) == 1; }));
  EXPECT_GT(size_of(file), file_before);
  // The next commit starts the log again from its beginning.
  auto one = [](Connection& c) { return insert_kilobyte_rows(c, 40, 1); };
  ASSERT_TRUE(db->with_transaction(one));
  EXPECT_LT(frames_in_log(*db), static_cast<int>(kThreshold));
  EXPECT_EQ(rows_in_file(file), 41);
  EXPECT_EQ(checkpoints_of(*db), 1u);  // a log below the threshold asks for none
  db->close();
}

TEST(DatabaseCheckpoint, TheCheckpointWaitsForNoReaderAndLeavesItsSnapshotWhole) {
  TempDir dir;
  const fs::path file = dir.path / "r.db";
  auto db = open_small_log(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute(kSchema));
  auto first = [](Connection& c) { return insert_kilobyte_rows(c, 0, 5); };
  ASSERT_TRUE(db->with_transaction(first));

  // A reader in the middle of a transaction, on the snapshot of 5 rows.
  ConnectOptions o;
  o.path = file;
  auto reader = Connection::open(o);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute_script("BEGIN"));
  ASSERT_EQ(reader->query_scalar<std::int64_t>("SELECT count(*) FROM t")->value_or(-1), 5);

  auto more = [](Connection& c) { return insert_kilobyte_rows(c, 5, 40); };
  ASSERT_TRUE(db->with_transaction(more));
  // The checkpoint ends while the reader still holds its snapshot.
  ASSERT_TRUE(eventually([&] { return checkpoints_of(*db) == 1; }));
  const auto partly = size_of(file);
  EXPECT_EQ(reader->query_scalar<std::int64_t>("SELECT count(*) FROM t")->value_or(-1), 5);
  EXPECT_EQ(reader->query_scalar<std::int64_t>("SELECT sum(length(body)) FROM t")->value_or(-1), 5000);
  ASSERT_TRUE(reader->execute_script("COMMIT"));

  // Writers went on meanwhile; once the reader is gone, the next checkpoint
  // copies what it had kept back.
  auto last = [](Connection& c) { return insert_kilobyte_rows(c, 45, 40); };
  ASSERT_TRUE(db->with_transaction(last));
  ASSERT_TRUE(eventually([&] { return checkpoints_of(*db) == 2; }));
  EXPECT_GT(size_of(file), partly);
  EXPECT_EQ(rows_in_file(file), 85);
  db->close();
}

// A transaction that holds the write lock until `release` is ready.
asio::awaitable<std::expected<void, DbError>> hold_lock(Database db, std::shared_future<void> release,
                                                        std::atomic<bool>* holding) {
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    auto r = insert_kilobyte_rows(c, 0, 1);
    holding->store(true);
    release.wait();
    return r;
  };
  co_return co_await db.transaction(work);
}

TEST(DatabaseCheckpoint, AWriterWaitingForTheLockGetsItWhenItIsLetGoAndGivesUpAtTheBusyTimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds busy_timeout;
    bool waiter_commits;
  };
  const Case cases[] = {
      {"let go in time", 60s, true},
      {"held past the timeout", 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PoolOptions options;
    options.executor_threads = 2;
    options.busy_timeout = c.busy_timeout;
    auto db = Database::open(dir.path / "l.db", options);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(kSchema));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    auto holder = std::async(std::launch::async, [&] { return run_to_end(hold_lock(*db, released, &holding)); });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    // The waiter is a write of its own, outside any work's transaction: it
    // waits in the busy handler on a thread of the test.
    std::atomic<bool> waiting{true};
    auto waiter = std::async(std::launch::async, [&] {
      auto r = db->execute("INSERT INTO t (n, body) VALUES (100, 'w')");
      waiting = false;
      return r;
    });
    if (c.waiter_commits) {
      release.set_value();
      EXPECT_TRUE(holder.get());
      auto r = waiter.get();
      EXPECT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT count(*) FROM t")->value_or(-1), 2);
    } else {
      // The holder lets go only once the waiter has given up.
      auto r = waiter.get();
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().sql_error(), nullptr);
      EXPECT_EQ(r.error().sql_error()->code, SQLITE_BUSY);
      release.set_value();
      EXPECT_TRUE(holder.get());
      EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT count(*) FROM t")->value_or(-1), 1);
    }
    db->close();
  }
}

TEST(DatabaseCheckpoint, AWriterKilledMidBurstKeepsEveryCommitItWasAnswered) {
  TempDir dir;
  const fs::path file = dir.path / "k.db";
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(kSchema));
    db->close();
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    auto db = open_small_log(file);
    if (!db) _exit(2);
    // Each commit is reported once answered, with the checkpoints run so far.
    for (std::int64_t n = 0;; ++n) {
      auto work = [n](Connection& c) { return insert_kilobyte_rows(c, static_cast<int>(n) * 3, 3); };
      if (!db->with_transaction(work)) _exit(3);
      const std::int64_t line[2] = {n, static_cast<std::int64_t>(checkpoints_of(*db))};
      if (write(report[1], line, sizeof line) != sizeof line) _exit(4);
    }
  }
  close(report[1]);
  std::int64_t line[2] = {-1, 0};
  std::int64_t last = -1;
  std::int64_t checkpoints = 0;
  while (read(report[0], line, sizeof line) == sizeof line) {
    last = line[0];
    checkpoints = line[1];
    if ((last >= 200 && checkpoints >= 3) || last >= 20000) break;
  }
  // (Unreaped: its number is its own.)
  (void)mirbex::common::testing::FoundProcess::of(child).signal(SIGKILL);
  while (read(report[0], line, sizeof line) == sizeof line) last = line[0];  // answered before the kill
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(last, 200);
  EXPECT_GE(checkpoints, 3);

  ConnectOptions o;
  o.path = file;
  auto c = Connection::open(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->query_scalar<std::string>("PRAGMA integrity_check")->value_or(""), "ok");
  // Every answered commit is there whole (one more may have been committed
  // and not yet reported).
  const auto rows = c->query_scalar<std::int64_t>("SELECT count(*) FROM t WHERE n < ?", (last + 1) * 3);
  EXPECT_EQ(rows->value_or(-1), (last + 1) * 3);
  const auto beyond = c->query_scalar<std::int64_t>("SELECT count(*) FROM t")->value_or(-1);
  EXPECT_TRUE(beyond == (last + 1) * 3 || beyond == (last + 2) * 3) << beyond;
}

}  // namespace
}  // namespace mirbex::db
