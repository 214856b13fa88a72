#pragma once
// Turning a statement's outcome into a repository's result: the NotFound of a
// keyed write that changed no row, and the Conflict of a unique violation.

#include <cstdint>
#include <expected>
#include <utility>

#include "mirbex/db/error.hpp"

namespace mirbex::db::repository {

// SQLite's extended result code of a violated UNIQUE constraint. A violated
// PRIMARY KEY has its own code (1555) and is not a conflict.
inline constexpr int kUniqueViolation = 2067;

// SQLite's extended result code of a violated PRIMARY KEY.
inline constexpr int kPrimaryKeyViolation = 1555;

// Success of a write whose count of changed rows does not matter.
inline std::expected<void, DbError> executed(std::expected<std::int64_t, DbError> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// DbError::Conflict with the text `text()` for a violated UNIQUE or PRIMARY KEY
// constraint; any other error as it is.
template <class Text>
DbError conflict_on_key(DbError error, Text text) {
  const int code = error.sqlite_extended_code();
  if (code == kUniqueViolation || code == kPrimaryKeyViolation) return DbError::conflict(text());
  return error;
}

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

}  // namespace mirbex::db::repository
