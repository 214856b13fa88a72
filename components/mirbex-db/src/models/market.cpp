#include "mirbex/db/models/market.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<MarketInstallRow, DbError> MarketInstallRow::from_row(const Row& row) {
  MarketInstallRow r;
  models::FieldReader read(row);
  read("kind", r.kind);
  read("item_id", r.item_id);
  read("assistant_key", r.assistant_key);
  read("version", r.version);
  read("package_sha256", r.package_sha256);
  read("package_size", r.package_size);
  read("tier", r.tier);
  read("author_id", r.author_id);
  read("author_name", r.author_name);
  read("catalog_cert_serial", r.catalog_cert_serial);
  read("catalog_sequence", r.catalog_sequence);
  read("catalog_issued_at", r.catalog_issued_at);
  read("installed_at", r.installed_at);
  read("updated_at", r.updated_at);
  read("status", r.status);
  read("revocation_reason", r.revocation_reason);
  read("revoked_at", r.revoked_at);
  read("revocation_applied_at", r.revocation_applied_at);
  read("pending_update", r.pending_update);
  read("rule_locales", r.rule_locales);
  return std::move(read).finish(std::move(r));
}

std::expected<MarketCatalogStateRow, DbError> MarketCatalogStateRow::from_row(const Row& row) {
  MarketCatalogStateRow r;
  models::FieldReader read(row);
  read("brand", r.brand);
  read("cert_serial", r.cert_serial);
  read("sequence", r.sequence);
  read("payload_sha256", r.payload_sha256);
  read("envelope", r.envelope);
  read("accepted_at", r.accepted_at);
  return std::move(read).finish(std::move(r));
}

std::expected<MarketConversationHoldRow, DbError> MarketConversationHoldRow::from_row(const Row& row) {
  MarketConversationHoldRow r;
  models::FieldReader read(row);
  read("conversation_id", r.conversation_id);
  read("assistant_key", r.assistant_key);
  read("item_id", r.item_id);
  read("version", r.version);
  read("reason", r.reason);
  read("held_at", r.held_at);
  read("acknowledged_at", r.acknowledged_at);
  read("assistant_uninstalled_at", r.assistant_uninstalled_at);
  return std::move(read).finish(std::move(r));
}

bool MarketInstallRow::lists_rule_locale(std::string_view locale) const {
  if (locale.empty()) return false;
  std::string_view rest = rule_locales;
  while (true) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == locale) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace mirbex::db
