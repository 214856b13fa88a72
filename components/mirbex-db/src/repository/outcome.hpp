#pragma once
// Turning a statement's outcome into a repository's result: the NotFound of a
// keyed write that changed no row, the Conflict of a unique violation, the
// flag or count of a write, and the one row a statement must give.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "mirbex/db/error.hpp"

namespace mirbex::db::repository {

// SQLite's extended result codes of a violated UNIQUE constraint and of a
// violated PRIMARY KEY. Only where a repository says so is the second a
// conflict too.
inline constexpr int kUniqueViolation = 2067;
inline constexpr int kPrimaryKeyViolation = 1555;

// DbError::NotFound with the text `text()` when the statement changed no row
// (a row whose WHERE clause matched counts as changed, even when its values
// stay the same).
template <class Text>
std::expected<void, DbError> require_changed(std::expected<std::int64_t, DbError> changed, Text text) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(DbError::not_found(text()));
  return {};
}

// DbError::Conflict with the text `text()` for a unique violation; any other
// error as it is.
template <class Text>
DbError conflict_on_unique(DbError error, Text text) {
  if (error.sqlite_extended_code() == kUniqueViolation) return DbError::conflict(text());
  return error;
}

// Success whatever the number of rows the statement changed.
inline std::expected<void, DbError> any_count(std::expected<std::int64_t, DbError> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// DbError::Conflict with the text `text()` for a unique or primary key
// violation; any other error as it is.
template <class Text>
DbError conflict_on_unique_or_key(DbError error, Text text) {
  if (error.sqlite_extended_code() == kPrimaryKeyViolation) return DbError::conflict(text());
  return conflict_on_unique(std::move(error), text);
}

// True when the statement changed at least one row.
inline std::expected<bool, DbError> changed_any(std::expected<std::int64_t, DbError> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

// True when the statement changed exactly one row.
inline std::expected<bool, DbError> changed_one(std::expected<std::int64_t, DbError> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

// The number of rows the statement changed.
inline std::expected<std::uint64_t, DbError> changed_count(std::expected<std::int64_t, DbError> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

// The text of a statement that gave no row where exactly one was required.
inline constexpr const char* kNoRow = "no rows returned by a query that expected to return at least one row";

// The row a statement had to give: DbError::Query when it gave none.
template <class T>
std::expected<T, DbError> require_row(std::expected<std::optional<T>, DbError> row) {
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbError::query(kNoRow));
  return std::move(**row);
}

}  // namespace mirbex::db::repository
