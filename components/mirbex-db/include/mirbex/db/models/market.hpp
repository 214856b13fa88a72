#pragma once
// Rows of the marketplace tables: market_catalog_state, market_installs and
// market_conversation_holds.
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
#include <string_view>
#include <vector>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Row;
class RowColumns;
class Statement;

// One row of `market_installs`. `catalog_issued_at` and `revoked_at` are seconds, the
// other times milliseconds.
struct MarketInstallRow {
  std::string kind;
  std::string item_id;
  std::optional<std::string> assistant_key;
  std::string version;
  std::string package_sha256;
  std::int64_t package_size = 0;
  std::string tier;
  std::string author_id;
  std::string author_name;
  std::int64_t catalog_cert_serial = 0;
  std::int64_t catalog_sequence = 0;
  std::int64_t catalog_issued_at = 0;
  std::int64_t installed_at = 0;
  std::int64_t updated_at = 0;
  std::string status;
  std::optional<std::string> revocation_reason;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::int64_t> revocation_applied_at;
  bool pending_update = false;
  std::string rule_locales;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<MarketInstallRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  // True when `locale` is one of the comma-separated items of `rule_locales`: items are split at
  // every ",", kept as they are (not trimmed, empty items kept) and compared byte for byte. An
  // empty locale is never listed.
  bool lists_rule_locale(std::string_view locale) const;

  bool operator==(const MarketInstallRow&) const = default;
};

// One row of `market_catalog_state`; `envelope` holds the accepted envelope file's bytes.
struct MarketCatalogStateRow {
  std::string brand;
  std::int64_t cert_serial = 0;
  std::int64_t sequence = 0;
  std::string payload_sha256;
  std::vector<std::uint8_t> envelope;
  std::int64_t accepted_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<MarketCatalogStateRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const MarketCatalogStateRow&) const = default;
};

// One row of `market_conversation_holds`.
struct MarketConversationHoldRow {
  std::string conversation_id;
  std::string assistant_key;
  std::string item_id;
  std::string version;
  std::string reason;
  std::int64_t held_at = 0;
  std::optional<std::int64_t> acknowledged_at;
  std::optional<std::int64_t> assistant_uninstalled_at;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<MarketConversationHoldRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const MarketConversationHoldRow&) const = default;
};

}  // namespace mirbex::db
