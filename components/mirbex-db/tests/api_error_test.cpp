// A database failure as the error of an HTTP reply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/error.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {
namespace {

using common::ApiError;

// Runs each kind of DbError through db_error_to_api_error and checks the whole reply, so a changed
// mapping shows up here whichever route would have sent it.
TEST(DbErrorToApiError, OneTableForEveryRoute) {
  // Shared by the cases whose detail stays in the log text: the client sees no table name, file
  // path or migration number.
  const std::string internal =
      R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})";
  const std::string busy =
      R"({"success":false,"error":"The database is busy. Try again in a moment.","code":"SERVICE_UNAVAILABLE"})";
  // text and body are compared separately because they differ on purpose: a full disk logs
  // SQLite's code and message, while the client gets a plain sentence.
  struct Case {
    DbError error;
    int status;
    const char* code;
    std::string text;  // what logs see
    std::string body;  // what the client sees
  };
  // SqlError takes the primary code, the extended code and the message; the log text shows the
  // extended one. The primary code alone does not decide the status: 778 and 8458 both belong to
  // primary code 10 (778 = 3 * 256 + 10), yet the first gives 503 and the second 500. Not-found
  // and conflict messages reach the client word for word, and the quotes in the conflict case
  // check that the body is escaped as JSON.
  const std::vector<Case> cases = {
      {DbError(SqlError{19, 2067, "UNIQUE constraint failed: users.username"}), 500, "INTERNAL_ERROR",
       "Database error: (code: 2067) UNIQUE constraint failed: users.username", internal},
      {DbError::query("pool closed"), 500, "INTERNAL_ERROR", "Database error: pool closed", internal},
      {DbError(SqlError{13, 13, "database or disk is full"}), 507, "INSUFFICIENT_STORAGE",
       "Database error: (code: 13) database or disk is full",
       R"({"success":false,"error":"The disk is full: no space left on the device.","code":"INSUFFICIENT_STORAGE"})"},
      {DbError(SqlError{5, 5, "database is locked"}), 503, "SERVICE_UNAVAILABLE",
       "Database error: (code: 5) database is locked", busy},
      {DbError(SqlError{15, 15, "locking protocol"}), 503, "SERVICE_UNAVAILABLE",
       "Database error: (code: 15) locking protocol", busy},
      {DbError(SqlError{10, 778, "disk I/O error"}), 503, "SERVICE_UNAVAILABLE",
       "Database error: (code: 778) disk I/O error", busy},
      {DbError::rolled_back_by_another(), 503, "SERVICE_UNAVAILABLE",
       "Database error: (code: 516) " + std::string(kRolledBackByAnotherText), busy},
      {DbError(SqlError{10, 8458, "disk I/O error"}), 500, "INTERNAL_ERROR",
       "Database error: (code: 8458) disk I/O error", internal},
      {DbError(MigrateError{MigrateError::Kind::Execute, 4, SqlError{1, 1, "no such table: x"}}), 500,
       "INTERNAL_ERROR", "Migration error: while executing migration 4: (code: 1) no such table: x",
       internal},
      {DbError::not_found("Conversation c-1 not found"), 404, "NOT_FOUND", "Conversation c-1 not found",
       R"({"success":false,"error":"Conversation c-1 not found","code":"NOT_FOUND"})"},
      {DbError::conflict("name \"x\" is taken"), 409, "CONFLICT", "name \"x\" is taken",
       R"({"success":false,"error":"name \"x\" is taken","code":"CONFLICT"})"},
      {DbError::init("/data/mirbex.db is read-only"), 500, "INTERNAL_ERROR",
       "Database init error: /data/mirbex.db is read-only", internal},
  };
  for (const auto& c : cases) {
    // The loop uses EXPECT, so one wrong row does not hide the others; the streamed debug text
    // tells which case failed.
    const ApiError api = db_error_to_api_error(c.error);
    EXPECT_EQ(api.status(), c.status) << c.error.debug();
    // Only a store that may answer again asks the client to come back.
    EXPECT_EQ(api.retry_after_seconds().has_value(), c.status == 503) << c.error.debug();
    EXPECT_EQ(api.code(), c.code) << c.error.debug();
    EXPECT_EQ(api.text(), c.text) << c.error.debug();
    EXPECT_EQ(api.body_text(), c.body) << c.error.debug();
  }
}

// A database on a disk that fills up: the refused write is told to the
// client as a full disk.
TEST(DbErrorToApiError, AFullDiskIsToldAsSuch) {
  common::testing::TempDir tmp("mirbex-db-full");
  // Declared after tmp, so it is destroyed before the directory that contains its mount point.
  common::testing::SmallDisk disk(tmp.path / "small", std::size_t{256} << 10);
  // Without the mount the inserts would go to the ordinary disk and not be refused, so the test is
  // skipped rather than failed.
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  auto db = Database::open(tmp.path / "small" / "x.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE(db->execute("CREATE TABLE t (b BLOB)").has_value());
  std::optional<DbError> refused;
  // Four blobs of 64 KiB already equal the disk's 256 KiB, so a refusal is due within a few
  // rounds; the cap of 64 ends the loop if none comes.
  for (int i = 0; i < 64 && !refused; ++i) {
    auto written = db->execute("INSERT INTO t VALUES (zeroblob(65536))");
    // Copied out because written ends with the iteration; setting refused also stops the loop.
    if (!written) refused = written.error();
  }
  // Must be an ASSERT: the lines below dereference refused.
  ASSERT_TRUE(refused.has_value());
  const ApiError api = db_error_to_api_error(*refused);
  // Here the error comes from SQLite itself, unlike the hand-built code 13 in the table above.
  EXPECT_EQ(api.status(), 507) << refused->debug();
  EXPECT_EQ(api.code(), "INSUFFICIENT_STORAGE");
  db->close();
}

// api_result passes a value through and converts only the error, for both value and void results;
// api_error starts from a bare DbError.
TEST(DbErrorToApiError, HandlerShortFormsKeepValuesAndConvertErrors) {
  std::expected<int, DbError> row = 7;
  // Comparing whole expected objects checks that the result is a success as well as that it holds
  // 7.
  EXPECT_EQ(api_result(std::move(row)), (std::expected<int, ApiError>(7)));
  std::expected<int, DbError> missing = std::unexpected(DbError::not_found("no row"));
  EXPECT_EQ(api_result(std::move(missing)),
            (std::expected<int, ApiError>(std::unexpected(ApiError::NotFound("no row")))));
  // A default-constructed expected<void> is a success.
  std::expected<void, DbError> done;
  EXPECT_TRUE(api_result(std::move(done)).has_value());
  std::expected<void, DbError> failed = std::unexpected(DbError::conflict("taken"));
  EXPECT_EQ(api_result(std::move(failed)).error(), ApiError::Conflict("taken"));
  // An init error keeps its "Database init error: " prefix in the ApiError text, while not-found
  // and conflict messages carry none.
  EXPECT_EQ(api_error(DbError::init("x")).error(), ApiError::Internal("Database init error: x"));
}

}  // namespace
}  // namespace mirbex::db
