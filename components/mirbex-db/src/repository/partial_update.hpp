#pragma once
// Statements built at run time: partial updates, "UPDATE <table> SET
// <column> = ?, ..., updated_at = ? WHERE <key> = ?" over the members a change
// record gives, in a fixed order; and statements over a list of values, one
// placeholder per value. Only fixed texts of the repository enter the
// statement text; every value is a bound parameter.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Connection;

namespace repository {

// One value of a statement built at run time, bound to its positional
// parameter: a text (never NULL), a text or NULL, a flag (0 or 1), an
// integer, an integer or NULL.
using BindValue =
    std::variant<std::string, std::optional<std::string>, bool, std::int64_t, std::optional<std::int64_t>>;

class PartialUpdate {
 public:
  // `column` must be a fixed name of the table (a literal of the repository).
  void set(std::string_view column, BindValue value);

  // The member when present: a value sets it; for a three-state member, null writes NULL.
  template <class T>
  void set_if(std::string_view column, const std::optional<T>& member) {
    if (member) set(column, BindValue(*member));
  }
  void set_if(std::string_view column, const common::record::TriState<std::string>& member);
  void set_if(std::string_view column, const common::record::TriState<std::int64_t>& member);

  // No member was present: the update runs no statement.
  bool empty() const noexcept { return columns_.empty(); }

  // The assignments joined by ", ", e.g. "name = ?, agents = ?".
  std::string assignments() const;

  // Runs "UPDATE `table` SET <assignments>, `stamp_column` = ? WHERE
  // `key_column` = ?" with the values, then `now`, then `key` bound. The rows
  // changed. Call it only when the update is not empty.
  std::expected<std::int64_t, DbError> execute(Connection& conn, std::string_view table,
                                               std::string_view stamp_column, std::int64_t now,
                                               std::string_view key_column, std::string_view key) const;

 private:
  std::vector<std::string_view> columns_;
  std::vector<BindValue> values_;
};

// Runs `head` followed by "(?,?,...)", one placeholder per value (joined by
// "," without blanks), with the values bound in order; the rows changed.
// `values` must not be empty.
std::expected<std::int64_t, DbError> execute_in_list(Connection& conn, std::string_view head,
                                                     std::span<const std::string> values);

}  // namespace repository
}  // namespace mirbex::db
