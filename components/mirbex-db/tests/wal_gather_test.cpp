// The layer that writes a commit's log frames in one call, on real files:
// the writes that reach the log, what another connection and a reopened
// copy read, a failed write, and a writer killed between its commits.

#include "database/wal_gather.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/connection.hpp"

namespace mirbex::db {
namespace {
using common::testing::TempDir;
namespace fs = std::filesystem;

// ---- the writes that reach log files, seen at the default VFS's system calls ----

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

struct LogWrites {
  std::mutex mutex;
  std::vector<std::size_t> sizes;  // of each write to a "-wal" file
  std::atomic<int> fail_with{0};   // an errno for every write to a log file, or 0
};

LogWrites& log_writes() {
  static LogWrites w;
  return w;
}

PwriteFn real_pwrite = nullptr;
PwriteFn real_pwrite64 = nullptr;

bool is_log_file(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  return !ec && target.size() > 4 && target.ends_with("-wal");
}

ssize_t counted(PwriteFn real, int fd, const void* data, size_t size, off_t offset) {
  if (is_log_file(fd)) {
    auto& w = log_writes();
    if (const int e = w.fail_with.load(); e != 0) {
      errno = e;
      return -1;
    }
    std::lock_guard lock(w.mutex);
    w.sizes.push_back(size);
  }
  return real(fd, data, size, offset);
}

ssize_t counted_pwrite(int fd, const void* data, size_t size, off_t offset) {
  return counted(real_pwrite, fd, data, size, offset);
}
ssize_t counted_pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return counted(real_pwrite64, fd, data, size, offset);
}

// Counts the default VFS's writes to log files while it lives (whichever of
// its two write calls this build of SQLite uses).
class CountLogWrites {
 public:
  CountLogWrites() : vfs_(sqlite3_vfs_find(nullptr)) {
    real_pwrite = reinterpret_cast<PwriteFn>(vfs_->xGetSystemCall(vfs_, "pwrite"));
    real_pwrite64 = reinterpret_cast<PwriteFn>(vfs_->xGetSystemCall(vfs_, "pwrite64"));
    if (real_pwrite != nullptr)
      vfs_->xSetSystemCall(vfs_, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&counted_pwrite));
    if (real_pwrite64 != nullptr)
      vfs_->xSetSystemCall(vfs_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&counted_pwrite64));
    reset();
  }
  ~CountLogWrites() {
    log_writes().fail_with = 0;
    vfs_->xSetSystemCall(vfs_, nullptr, nullptr);  // every call back to the system's own
  }
  CountLogWrites(const CountLogWrites&) = delete;
  CountLogWrites& operator=(const CountLogWrites&) = delete;

  void reset() {
    std::lock_guard lock(log_writes().mutex);
    log_writes().sizes.clear();
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(log_writes().mutex);
    return log_writes().sizes;
  }
  void fail_with(int error) { log_writes().fail_with = error; }

 private:
  sqlite3_vfs* vfs_;
};

// ---- raw connections ----

struct RawDb {
  sqlite3* db = nullptr;
  RawDb(const fs::path& path, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    exec("PRAGMA journal_mode = WAL");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      if (t != nullptr) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
    return out;
  }
};

constexpr const char* kItemsSchema =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT, d TEXT, body BLOB);"
    "CREATE INDEX items_a ON items(a); CREATE INDEX items_b ON items(b);"
    "CREATE INDEX items_c ON items(c); CREATE INDEX items_d ON items(d);";

// A transaction that adds rows with random keys, so that every index's
// pages are touched.
std::string insert_rows(int first, int count, int body_bytes) {
  std::string sql = "BEGIN;";
  for (int i = first; i < first + count; ++i) {
    sql += "INSERT INTO items VALUES (" + std::to_string(i) +
           ", hex(randomblob(8)), hex(randomblob(8)), hex(randomblob(8)), hex(randomblob(8)), randomblob(" +
           std::to_string(body_bytes) + "));";
  }
  return sql;
}

TEST(WalGather, ACommitsFramesReachTheLogInOneWriteWhereTheDefaultVfsMakesTwoAFrame) {
  ASSERT_NE(detail::wal_gathering_vfs(), nullptr);
  TempDir dir("wal-gather");
  CountLogWrites writes;
  struct Case {
    const char* vfs;
    bool gathered;
  };
  for (const Case c : {Case{detail::wal_gathering_vfs(), true}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.gathered ? "gathered" : "default");
    const fs::path file = dir.path / (c.gathered ? "gathered.db" : "default.db");
    RawDb db(file, c.vfs);
    ASSERT_EQ(db.exec(kItemsSchema), SQLITE_OK);
    ASSERT_EQ(db.exec(insert_rows(1, 200, 100) + "COMMIT;"), SQLITE_OK);
    ASSERT_EQ(db.exec(insert_rows(1000, 40, 100)), SQLITE_OK);
    writes.reset();
    ASSERT_EQ(db.exec("COMMIT"), SQLITE_OK);
    const auto sizes = writes.sizes();
    std::size_t bytes = 0;
    for (auto s : sizes) bytes += s;
    const std::size_t frames = bytes / (4096 + 24);
    ASSERT_GT(frames, 4u);  // the commit wrote many pages
    if (c.gathered) {
      EXPECT_EQ(sizes.size(), 1u);
    } else {
      EXPECT_EQ(sizes.size(), 2 * frames);
    }
    // Another connection, through the default VFS, reads it before any checkpoint.
    RawDb other(file, nullptr);
    EXPECT_EQ(other.text("SELECT count(*) FROM items"), "240");
    EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
  }
}

TEST(WalGather, ConnectionsOfTheLibraryOpenThroughTheLayer) {
  TempDir dir("wal-gather");
  CountLogWrites writes;
  ConnectOptions options;
  options.path = dir.path / "lib.db";
  auto conn = Connection::open(options);
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_TRUE(conn->execute_script(kItemsSchema));
  ASSERT_TRUE(conn->execute_script(insert_rows(1, 50, 100) + "COMMIT;"));
  ASSERT_TRUE(conn->execute_script(insert_rows(100, 30, 100)));
  writes.reset();
  ASSERT_TRUE(conn->execute_script("COMMIT"));
  EXPECT_EQ(writes.sizes().size(), 1u);
}

TEST(WalGather, ATransactionLargerThanTheBufferIsWrittenInBoundedWritesAndStaysWhole) {
  TempDir dir("wal-gather");
  CountLogWrites writes;
  const fs::path file = dir.path / "large.db";
  {
    RawDb db(file, detail::wal_gathering_vfs());
    ASSERT_EQ(db.exec(kItemsSchema), SQLITE_OK);
    // A small page cache makes the transaction spill pages to the log
    // before its commit, and read some of them back, and write some twice.
    ASSERT_EQ(db.exec("PRAGMA cache_size = 20"), SQLITE_OK);
    writes.reset();
    ASSERT_EQ(db.exec(insert_rows(1, 2000, 1500) +
                      "UPDATE items SET a = hex(randomblob(8)) WHERE id % 3 = 0;" + "COMMIT;"),
              SQLITE_OK);
    const auto sizes = writes.sizes();
    ASSERT_GT(sizes.size(), 4u);
    for (auto s : sizes) EXPECT_LE(s, detail::kWalGatherLimit);
    RawDb other(file, nullptr);
    EXPECT_EQ(other.text("SELECT count(*) FROM items"), "2000");
    EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
    // The files as they stand, before any checkpoint, as a crash leaves them.
    fs::copy_file(file, dir.path / "copy.db");
    fs::copy_file(fs::path(file.string() + "-wal"), dir.path / "copy.db-wal");
  }
  RawDb copy(dir.path / "copy.db", nullptr);
  EXPECT_EQ(copy.text("SELECT count(*) FROM items"), "2000");
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
}

TEST(WalGather, AFailedWriteFailsTheCommitAndTheDatabaseStaysAsItWas) {
  TempDir dir("wal-gather");
  CountLogWrites writes;
  const fs::path file = dir.path / "fail.db";
  RawDb db(file, detail::wal_gathering_vfs());
  ASSERT_EQ(db.exec(kItemsSchema), SQLITE_OK);
  ASSERT_EQ(db.exec(insert_rows(1, 100, 100) + "COMMIT;"), SQLITE_OK);
  for (const int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error);
    ASSERT_EQ(db.exec(insert_rows(1000, 40, 100)), SQLITE_OK);
    writes.fail_with(error);
    const int rc = db.exec("COMMIT");
    writes.fail_with(0);
    EXPECT_TRUE((rc & 0xff) == SQLITE_IOERR || rc == SQLITE_FULL) << rc;
    db.exec("ROLLBACK");
    RawDb other(file, nullptr);
    EXPECT_EQ(other.text("SELECT count(*) FROM items"), "100");
  }
  // The connection goes on: the next commit is whole.
  ASSERT_EQ(db.exec(insert_rows(2000, 40, 100) + "COMMIT;"), SQLITE_OK);
  RawDb other(file, nullptr);
  EXPECT_EQ(other.text("SELECT count(*) FROM items"), "140");
  EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
}

TEST(WalGather, TwoProcessesCommittingAtOnceLoseNothingOfEachOther) {
  // With synchronous=NORMAL no sync follows a commit: its frames must be in
  // the file before the other process is shown the commit all the same.
  for (const char* sync : {"FULL", "NORMAL"}) {
    SCOPED_TRACE(sync);
    TempDir dir("wal-gather");
    const fs::path file = dir.path / "shared.db";
    {
      RawDb db(file, nullptr);
      ASSERT_EQ(db.exec(kItemsSchema), SQLITE_OK);
    }
    // Each writer commits its own rows, one transaction at a time, and reads
    // the other's between its commits, so that each one's log and cache
    // follow what the other wrote.
    constexpr int kCommits = 150;
    std::vector<pid_t> writers;
    for (int w = 1; w <= 2; ++w) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, detail::wal_gathering_vfs()) !=
            SQLITE_OK)
          _exit(2);
        sqlite3_busy_timeout(db, 10000);
        const std::string setup = std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = ") + sync;
        sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
        for (int n = 0; n < kCommits; ++n) {
          const std::string sql = insert_rows(w * 100000 + n * 100, 1 + n % 5 * 10, 200) + "COMMIT;";
          if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
          if (sqlite3_exec(db, "SELECT sum(length(body)) FROM items", nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(4);
        }
        sqlite3_close_v2(db);
        _exit(0);
      }
      writers.push_back(child);
    }
    for (const pid_t child : writers) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int expected = 0;
    for (int n = 0; n < kCommits; ++n) expected += 2 * (1 + n % 5 * 10);
    RawDb db(file, nullptr);
    EXPECT_EQ(db.text("SELECT count(*) FROM items"), std::to_string(expected));
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  }
}

TEST(WalGather, AWriterKilledBetweenItsCommitsKeepsEveryCommitItReported) {
  TempDir dir("wal-gather");
  const fs::path file = dir.path / "killed.db";
  {
    RawDb db(file, nullptr);
    ASSERT_EQ(db.exec(kItemsSchema), SQLITE_OK);
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, detail::wal_gathering_vfs()) != SQLITE_OK)
      _exit(2);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA cache_size = 20", nullptr, nullptr, nullptr);
    // Commits of growing size, some larger than the page cache; each is
    // reported once its COMMIT has returned.
    for (int n = 1;; ++n) {
      const std::string sql = insert_rows(n * 1000, 1 + n % 7 * 30, 300) + "COMMIT;";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
      if (write(report[1], &n, sizeof n) != sizeof n) _exit(4);
    }
  }
  close(report[1]);
  int last = 0;
  for (int n = 0; last < 40 && read(report[0], &n, sizeof n) == sizeof n;) last = n;
  // (Unreaped: its number is its own.)
  (void)mirbex::common::testing::FoundProcess::of(child).signal(SIGKILL);
  for (int n = 0; read(report[0], &n, sizeof n) == sizeof n;) last = n;  // reported before the kill
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(last, 40);

  RawDb db(file, nullptr);
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  const int newest = std::stoi(db.text("SELECT coalesce(max(id), 0) / 1000 FROM items"));
  EXPECT_GE(newest, last);
  // Every commit is whole: its rows, all or none.
  for (int n = 1; n <= newest; ++n) {
    const int rows = 1 + n % 7 * 30;
    EXPECT_EQ(db.text("SELECT count(*) FROM items WHERE id / 1000 = " + std::to_string(n)),
              std::to_string(rows))
        << n;
  }
}

}  // namespace
}  // namespace mirbex::db
