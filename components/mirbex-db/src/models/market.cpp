/*
 * Lists the columns of the market row types and answers whether an install has a rule text for a
 * given locale.
 */
#include "mirbex/db/models/market.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(MarketInstallRow, MIRBEX_COLUMN(kind), MIRBEX_COLUMN(item_id), MIRBEX_COLUMN(assistant_key),
           MIRBEX_COLUMN(version), MIRBEX_COLUMN(package_sha256), MIRBEX_COLUMN(package_size),
           MIRBEX_COLUMN(tier), MIRBEX_COLUMN(author_id), MIRBEX_COLUMN(author_name),
           MIRBEX_COLUMN(catalog_cert_serial), MIRBEX_COLUMN(catalog_sequence),
           MIRBEX_COLUMN(catalog_issued_at), MIRBEX_COLUMN(installed_at), MIRBEX_COLUMN(updated_at),
           MIRBEX_COLUMN(status), MIRBEX_COLUMN(revocation_reason), MIRBEX_COLUMN(revoked_at),
           MIRBEX_COLUMN(revocation_applied_at), MIRBEX_COLUMN(pending_update), MIRBEX_COLUMN(rule_locales));

MIRBEX_ROW(MarketCatalogStateRow, MIRBEX_COLUMN(brand), MIRBEX_COLUMN(cert_serial), MIRBEX_COLUMN(sequence),
           MIRBEX_COLUMN(payload_sha256), MIRBEX_COLUMN(envelope), MIRBEX_COLUMN(accepted_at));

MIRBEX_ROW(MarketConversationHoldRow, MIRBEX_COLUMN(conversation_id), MIRBEX_COLUMN(assistant_key),
           MIRBEX_COLUMN(item_id), MIRBEX_COLUMN(version), MIRBEX_COLUMN(reason), MIRBEX_COLUMN(held_at),
           MIRBEX_COLUMN(acknowledged_at), MIRBEX_COLUMN(assistant_uninstalled_at));

// Walks the comma-separated rule_locales and compares whole entries, so "en" does not match
// "en-US". With "en,en-US" and "en-US", the first pass compares "en", drops three characters, and
// the second compares the rest and matches. Entries are compared exactly, with no trimming or case
// folding.
bool MarketInstallRow::lists_rule_locale(std::string_view locale) const {
  // Without this an empty locale would match an empty list or the gap after a trailing comma.
  if (locale.empty()) return false;
  std::string_view rest = rule_locales;
  while (true) {
    const auto comma = rest.find(',');
    // For the last entry comma is npos, and substr then takes all that is left.
    if (rest.substr(0, comma) == locale) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace mirbex::db
