#pragma once
// The fixture of the repository tests: a real database file in a temporary
// folder, started as the server starts it (migrated and seeded), with small
// helpers to look at what a call left in it.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/db/database.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db::testing {

// The error of a result, or none when it succeeded.
template <class T>
std::optional<DbError> error_of(const std::expected<T, DbError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The value of a repository call run to its end, returned by value (so that a
// range-for over it is safe). A failure fails the test and gives T{}.
template <class T>
T value_of(boost::asio::awaitable<std::expected<T, DbError>> call) {
  auto result = run_to_end(std::move(call));
  EXPECT_TRUE(result) << result.error().to_string();
  if (!result) return T{};
  return std::move(*result);
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = init_database_staged(dir_.path / "mirbex-backend.db");
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
  }

  // Runs a statement of the test's own (setting up rows, changing times).
  template <class... A>
  void exec(std::string_view sql, const A&... args) const {
    auto done = db_->execute(sql, args...);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << sql;
  }

  // The first column of the first row as an integer; -1 without a row.
  template <class... A>
  std::int64_t count(std::string_view sql, const A&... args) const {
    auto value = db_->query_scalar<std::int64_t>(sql, args...);
    EXPECT_TRUE(value) << value.error().to_string();
    return value ? value->value_or(-1) : -1;
  }

  // The first column of the first row as optional text.
  template <class... A>
  std::optional<std::string> text(std::string_view sql, const A&... args) const {
    auto value = db_->query_scalar<std::optional<std::string>>(sql, args...);
    EXPECT_TRUE(value) << value.error().to_string();
    return value && *value ? **value : std::nullopt;
  }

  TempDir dir_;
  std::optional<Database> db_;
};

}  // namespace mirbex::db::testing
