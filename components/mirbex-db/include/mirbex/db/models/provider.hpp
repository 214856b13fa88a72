#pragma once
// Row of the providers table.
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

// One row of `providers`. `api_key_encrypted` is kept exactly as given by the provider
// service; `bedrock_config` as stored (sealed keys inside until the repository opens them).
struct Provider {
  std::string id;
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key_encrypted;
  std::string models;
  bool enabled = false;
  std::string capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<std::string> model_protocols;
  std::optional<std::string> model_enabled;
  std::optional<std::string> model_health;
  std::optional<std::string> bedrock_config;
  bool is_full_url = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<Provider, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const Provider&) const = default;
};

}  // namespace mirbex::db
