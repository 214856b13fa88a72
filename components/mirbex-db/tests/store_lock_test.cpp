// A store another process holds locked, as it happens: a child process
// holds the database's WAL index locks (or its write lock alone) in the
// "-shm" file. What the store then refuses is judged to pass (the one
// judgment every road asks), a route answers it 503 with a retry time, and
// the same call passes once the lock is let go.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "mirbex/common/error.hpp"
#include "mirbex/common/testing/held_file_lock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {
namespace {

using common::testing::HeldFileLock;

// SQLite's WAL index locks in the "-shm" file: the write lock, the
// checkpoint's, recovery's and the five read marks, one byte each.
constexpr off_t kWalLocks = 120;
constexpr off_t kWalLockCount = 8;

struct HeldCase {
  const char* name;
  off_t length;  // from the write lock on
  bool write;    // a write tried, else a read
  int code;      // what SQLite refuses it with
};

class StoreHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(StoreHeld, WhatTheHeldStoreRefusesMayPassAndPassesOnceFreed) {
  const HeldCase c = GetParam();
  common::testing::TempDir tmp("mirbex-db-held");
  PoolOptions options;
  options.busy_timeout = std::chrono::milliseconds(100);
  auto db = Database::open(tmp.path / "x.db", options);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE(db->execute("CREATE TABLE t (v INTEGER)").has_value());
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)").has_value());

  HeldFileLock held(tmp.path / "x.db-shm", kWalLocks, c.length);
  ASSERT_TRUE(held.held());
  std::optional<DbError> refused;
  if (c.write) {
    auto written = db->execute("INSERT INTO t VALUES (2)");
    if (!written) refused = written.error();
  } else {
    auto read = db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
    if (!read) refused = read.error();
  }
  ASSERT_TRUE(refused.has_value());
  ASSERT_NE(refused->sql_error(), nullptr);
  EXPECT_EQ(refused->sql_error()->code, c.code) << refused->debug();
  EXPECT_TRUE(refused->is_transient()) << refused->debug();
  EXPECT_EQ(refused->store_fault(), common::StoreFault::Passing);
  const common::ApiError api = db_error_to_api_error(*refused);
  EXPECT_EQ(api.status(), 503);
  EXPECT_EQ(api.code(), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(api.retry_after_seconds(), std::optional<int>(common::kStoreRetryAfterSeconds));
  // The client never sees the store's own words.
  EXPECT_EQ(api.body_text().find("lock"), std::string::npos) << api.body_text();

  held.release();
  if (c.write) {
    EXPECT_TRUE(db->execute("INSERT INTO t VALUES (2)").has_value());
  } else {
    auto read = db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->value_or(0), 1);
  }
  db->close();
}

INSTANTIATE_TEST_SUITE_P(Locks, StoreHeld,
                         ::testing::Values(HeldCase{"write_lock", 1, true, SQLITE_BUSY},
                                           // SQLite gives up on the read marks after about 10 s.
                                           HeldCase{"wal_index", kWalLockCount, false, SQLITE_PROTOCOL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirbex::db
