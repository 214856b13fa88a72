#pragma once
// Row of the mcp_servers table.
//
// Each record is filled from a result row by column name (`from_row`), so a query may
// return its columns in any order and more columns than the record names. Text stays as
// stored (JSON, value sets and encrypted values are not interpreted here), NULL reads as an
// absent optional, integer flags read as booleans (non-zero is true). A named column that is
// missing, NULL for a non-optional field or of another storage class fails the read with
// DbError::Query naming the first such column. `columns()` names the columns of a whole-row
// write in field order and `bind_columns` binds the fields in that order (RowColumns in
// row.hpp), so that a repository never lists them by hand.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Row;
class RowColumns;
class Statement;

// One row of `mcp_servers`, with `transport_config` and `original_json` as stored
// (sealed secrets inside until the repository opens them).
struct McpServerRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string transport_type;
  std::string transport_config;
  std::optional<std::string> tools;
  std::string last_test_status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<McpServerRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const McpServerRow&) const = default;
};

}  // namespace mirbex::db
