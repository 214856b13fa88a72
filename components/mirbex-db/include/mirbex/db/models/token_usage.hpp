#pragma once
// Rows of the token_usage ledger and of its summary query.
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

// One row of `token_usage`.
struct TokenUsageRow {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t created_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TokenUsageRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TokenUsageRow&) const = default;
};

// One result row of the token usage summary (one per provider name and model), read by
// the result column names. No statement writes it, so it has no write columns.
struct TokenUsageSummaryRow {
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t requests = 0;
  std::int64_t last_used_at = 0;

  // Reads the current row of a result by column name (see the top of this file).
  static std::expected<TokenUsageSummaryRow, DbError> from_row(const Row& row);

  bool operator==(const TokenUsageSummaryRow&) const = default;
};

}  // namespace mirbex::db
