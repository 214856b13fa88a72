#include "mirbex/db/repository/market_lookup.hpp"

#include "mirbex/db/connection.hpp"

namespace mirbex::db {

std::expected<std::optional<MarketInstallRow>, DbError> install_by_assistant_key(
    Connection& conn, std::string_view assistant_key) {
  return conn.fetch_optional(
      "SELECT kind, item_id, assistant_key, version, package_sha256, package_size, tier, author_id, "
      "author_name, "
      "catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, updated_at, status, "
      "revocation_reason, revoked_at, revocation_applied_at, pending_update, rule_locales FROM "
      "market_installs "
      "WHERE assistant_key = ?",
      &MarketInstallRow::from_row, assistant_key);
}

}  // namespace mirbex::db
