#pragma once
// The fixed column lists of the marketplace tables, as string literals so that
// the statements are put together at compile time.

// Every read of `market_installs` names these columns, in record order.
#define MIRBEX_MARKET_INSTALL_COLUMNS                                                                   \
  "kind, item_id, assistant_key, version, package_sha256, package_size, tier, author_id, author_name, " \
  "catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, updated_at, status, "        \
  "revocation_reason, revoked_at, revocation_applied_at, pending_update, rule_locales"

#define MIRBEX_SELECT_MARKET_INSTALLS "SELECT " MIRBEX_MARKET_INSTALL_COLUMNS " FROM market_installs"

// Every read of `market_conversation_holds` names these columns, in record order.
#define MIRBEX_SELECT_MARKET_HOLDS                                                              \
  "SELECT conversation_id, assistant_key, item_id, version, reason, held_at, acknowledged_at, " \
  "assistant_uninstalled_at FROM market_conversation_holds"
