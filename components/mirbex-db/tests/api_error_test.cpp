// A database failure as the error of an HTTP reply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {
namespace {

using common::ApiError;

TEST(DbErrorToApiError, OneTableForEveryRoute) {
  const std::string internal =
      R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})";
  struct Case {
    DbError error;
    int status;
    const char* code;
    std::string text;  // what logs see
    std::string body;  // what the client sees
  };
  const std::vector<Case> cases = {
      {DbError(SqlError{19, 2067, "UNIQUE constraint failed: users.username"}), 500, "INTERNAL_ERROR",
       "Database error: (code: 2067) UNIQUE constraint failed: users.username", internal},
      {DbError::query("pool closed"), 500, "INTERNAL_ERROR", "Database error: pool closed", internal},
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
    const ApiError api = db_error_to_api_error(c.error);
    EXPECT_EQ(api.status(), c.status) << c.error.debug();
    EXPECT_EQ(api.code(), c.code) << c.error.debug();
    EXPECT_EQ(api.text(), c.text) << c.error.debug();
    EXPECT_EQ(api.body_text(), c.body) << c.error.debug();
  }
}

TEST(DbErrorToApiError, HandlerShortFormsKeepValuesAndConvertErrors) {
  std::expected<int, DbError> row = 7;
  EXPECT_EQ(api_result(std::move(row)), (std::expected<int, ApiError>(7)));
  std::expected<int, DbError> missing = std::unexpected(DbError::not_found("no row"));
  EXPECT_EQ(api_result(std::move(missing)),
            (std::expected<int, ApiError>(std::unexpected(ApiError::NotFound("no row")))));
  std::expected<void, DbError> done;
  EXPECT_TRUE(api_result(std::move(done)).has_value());
  std::expected<void, DbError> failed = std::unexpected(DbError::conflict("taken"));
  EXPECT_EQ(api_result(std::move(failed)).error(), ApiError::Conflict("taken"));
  EXPECT_EQ(api_error(DbError::init("x")).error(), ApiError::Internal("Database init error: x"));
}

}  // namespace
}  // namespace mirbex::db
