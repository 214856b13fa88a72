/*
 * Keeps the marketplace state in SQLite: the accepted catalog of each brand, the installed items,
 * and the holds on conversations whose assistant was revoked. accept_catalog is the central path:
 * in one transaction it saves the catalog state and then calls revoke for each revocation entry,
 * which marks the install and holds its conversations. An install goes from 'active' to 'revoked'
 * and, through mark_kept, to 'revoked_kept'; upsert_install brings it back to 'active' with a
 * different version. A hold is open while acknowledged_at and assistant_uninstalled_at are both
 * NULL, and acknowledge_hold or close_holds_of_uninstalled closes it.
 */
#include "mirbex/db/repository/sqlite_market.hpp"

#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/market_lookup.hpp"
#include "repository/market_statements.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

using repository::changed_any;
using repository::changed_count;
using repository::conflict_on_unique_or_key;
using repository::require_row;

// Saves the catalog's state unless that rolls the saved one back: the update
// of an existing row applies only to a greater cert serial, a greater
// sequence under the same serial, or the identical catalog again.
constexpr const char* kSaveState =
    "INSERT INTO market_catalog_state (brand, cert_serial, sequence, payload_sha256, envelope, accepted_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(brand) DO UPDATE SET cert_serial = excluded.cert_serial, "
    "sequence = excluded.sequence, payload_sha256 = excluded.payload_sha256, envelope = excluded.envelope, "
    "accepted_at = excluded.accepted_at "
    "WHERE excluded.cert_serial > market_catalog_state.cert_serial "
    "OR (excluded.cert_serial = market_catalog_state.cert_serial "
    "AND excluded.sequence > market_catalog_state.sequence) "
    "OR (excluded.cert_serial = market_catalog_state.cert_serial "
    "AND excluded.sequence = market_catalog_state.sequence "
    "AND excluded.payload_sha256 = market_catalog_state.payload_sha256)";

// Matches one exact version, so an entry for 1.2 leaves an install at 1.3 alone. The test for
// 'active' makes a repeated entry harmless: it neither overwrites the times of the first
// revocation nor turns 'revoked_kept' back into 'revoked'.
constexpr const char* kRevoke =
    "UPDATE market_installs SET status = 'revoked', revocation_reason = ?, revoked_at = ?, "
    "revocation_applied_at = ?, updated_at = ? WHERE kind = ? AND item_id = ? AND version = ? AND status = "
    "'active'";

// Holds every conversation started with the assistant; a hold it already has
// is renewed and its acknowledgement cleared (a hold closed for good stays closed).
constexpr const char* kHoldConversations =
    "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
    "held_at, "
    "acknowledged_at) SELECT s.conversation_id, ?, ?, ?, ?, ?, NULL FROM conversation_assistant_snapshots s "
    "WHERE s.assistant_key = ? ON CONFLICT(conversation_id) DO UPDATE SET assistant_key = "
    "excluded.assistant_key, "
    "item_id = excluded.item_id, version = excluded.version, reason = excluded.reason, held_at = "
    "excluded.held_at, "
    "acknowledged_at = NULL";

// The final WHERE refuses to bring back a revoked version: with 1.0 revoked, 1.0 changes nothing
// and RETURNING yields no row, while 1.1 replaces it, becomes active and loses the revocation
// fields. An active install may be written again with its own version. installed_at is missing
// from the update list on purpose of the conflict path: the stored time of the first install
// stays.
constexpr const char* kUpsertInstall =
    "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, tier, "
    "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
    "updated_at, "
    "rule_locales) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(kind, item_id) DO UPDATE SET assistant_key = excluded.assistant_key, "
    "version = excluded.version, package_sha256 = excluded.package_sha256, package_size = "
    "excluded.package_size, "
    "tier = excluded.tier, author_id = excluded.author_id, author_name = excluded.author_name, "
    "catalog_cert_serial = excluded.catalog_cert_serial, catalog_sequence = excluded.catalog_sequence, "
    "catalog_issued_at = excluded.catalog_issued_at, updated_at = excluded.updated_at, "
    "rule_locales = excluded.rule_locales, status = 'active', revocation_reason = NULL, revoked_at = NULL, "
    "revocation_applied_at = NULL, pending_update = 0 "
    "WHERE market_installs.status = 'active' OR market_installs.version <> excluded.version "
    "RETURNING " MIRBEX_MARKET_INSTALL_COLUMNS;

// Revokes the install of one entry and holds its assistant's conversations;
// the install as read back, or none when the entry matched no active install.
std::expected<std::optional<MarketInstallRow>, DbError> revoke(Connection& c,
                                                               const RevokeInstallParams& entry,
                                                               std::int64_t now) {
  // now is bound twice, for revocation_applied_at and updated_at; revoked_at comes from the entry
  // itself.
  auto revoked =
      c.execute(kRevoke, entry.reason, entry.revoked_at, now, now, entry.kind, entry.item_id, entry.version);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  // Nothing was active at that version, so no conversation is held and the caller gets no row for
  // the entry.
  if (*revoked == 0) return std::optional<MarketInstallRow>{};
  // Reads after the update, so the row carries the new status and times. The pair of kind and
  // item_id is the conflict target of kUpsertInstall and therefore unique, which makes this the
  // row just changed.
  auto row = require_row(c.fetch_optional(MIRBEX_SELECT_MARKET_INSTALLS " WHERE kind = ? AND item_id = ?",
                                          &MarketInstallRow::from_row, entry.kind, entry.item_id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (row->assistant_key) {
    const std::string& key = *row->assistant_key;
    // key is bound twice, first as the stored value and last as the filter on the snapshots. The
    // conflict update does not touch assistant_uninstalled_at, which is what keeps a hold closed
    // for good. The WHERE of the SELECT is also needed by SQLite's parser, which could otherwise
    // take ON CONFLICT for the ON of a join. An assistant without conversations inserts nothing,
    // and that is no error.
    auto held = c.execute(kHoldConversations, key, row->item_id, row->version, entry.reason, now, key);
    if (!held) return std::unexpected(std::move(held.error()));
  }
  return std::optional<MarketInstallRow>(std::move(*row));
}

}  // namespace

// Gives an empty optional for a brand with no saved catalog, be it new or reset.
DbAwaitable<std::optional<MarketCatalogStateRow>> SqliteMarketInstallRepository::catalog_state(
    std::string brand) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        "SELECT brand, cert_serial, sequence, payload_sha256, envelope, accepted_at FROM "
        "market_catalog_state "
        "WHERE brand = ?",
        &MarketCatalogStateRow::from_row, brand);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<MarketInstallRow>> SqliteMarketInstallRepository::accept_catalog(
    AcceptCatalogParams params) const {
  // One reading of the clock serves the catalog state, the revocations and the holds, so what
  // belongs to one acceptance carries the same time.
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<std::vector<MarketInstallRow>, DbError> {
    // With serial 2 and sequence 5 stored, (3, 1) and (2, 6) are saved, (2, 4) and (1, 9) change
    // no row, and (2, 5) counts only with the same payload_sha256. That last case runs the
    // revocations again, which reaches matching installs added in the meantime.
    auto saved = c.execute(kSaveState, params.brand, params.cert_serial, params.sequence,
                           params.payload_sha256, params.envelope, now);
    if (!saved) return std::unexpected(std::move(saved.error()));
    // A catalog that was not saved must not revoke anything, so this check comes before the loop.
    if (*saved == 0) return std::unexpected(DbError::conflict(kCatalogBehind));
    std::vector<MarketInstallRow> revoked;
    for (const auto& entry : params.revocations) {
      auto row = revoke(c, entry, now);
      if (!row) return std::unexpected(std::move(row.error()));
      // The outer dereference reaches the optional inside the expected: an entry that matched no
      // active install adds nothing to the result.
      if (*row) revoked.push_back(std::move(**row));
    }
    return revoked;
  };
  // The transaction keeps the state from being recorded as accepted when one of its revocations
  // fails.
  co_return co_await db_.transaction(work);
}

// With the row gone there is nothing to compare against, so the next catalog is saved whatever its
// serial and sequence. Returns false when the brand had no state.
DbAwaitable<bool> SqliteMarketInstallRepository::reset_catalog_state(std::string brand) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM market_catalog_state WHERE brand = ?", brand));
  };
  co_return co_await db_.run(work);
}

// Lists installs of any status, revoked ones included; callers that want active ones must look at
// status.
DbAwaitable<std::vector<MarketInstallRow>> SqliteMarketInstallRepository::list_installs() const {
  auto work = [](Connection& c) {
    return c.fetch_all(MIRBEX_SELECT_MARKET_INSTALLS " ORDER BY installed_at, kind, item_id",
                       &MarketInstallRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<MarketInstallRow>> SqliteMarketInstallRepository::get_install(
    std::string kind, std::string item_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(MIRBEX_SELECT_MARKET_INSTALLS " WHERE kind = ? AND item_id = ?",
                            &MarketInstallRow::from_row, kind, item_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<MarketInstallRow>> SqliteMarketInstallRepository::get_install_by_assistant_key(
    std::string assistant_key) const {
  auto work = [&](Connection& c) { return install_by_assistant_key(c, assistant_key); };
  co_return co_await db_.run(work);
}

DbAwaitable<MarketInstallRow> SqliteMarketInstallRepository::upsert_install(
    UpsertInstallParams params) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<MarketInstallRow, DbError> {
    // Fetches instead of executing because the statement returns the stored row, whose
    // installed_at may be older than now. The two now arguments are installed_at and updated_at.
    auto row =
        c.fetch_optional(kUpsertInstall, &MarketInstallRow::from_row, params.kind, params.item_id,
                         params.assistant_key, params.version, params.package_sha256, params.package_size,
                         params.tier, params.author_id, params.author_name, params.catalog_cert_serial,
                         params.catalog_sequence, params.catalog_issued_at, now, now, params.rule_locales);
    // ON CONFLICT handles the pair of kind and item_id alone. A clash with another unique
    // constraint still arrives as an error and is turned into the conflict kInstallKeyTaken here.
    if (!row)
      return std::unexpected(
          conflict_on_unique_or_key(std::move(row.error()), [] { return kInstallKeyTaken; }));
    // No error and no row means that the WHERE of the upsert refused: the same version is stored
    // and is not active.
    if (!*row) return std::unexpected(DbError::conflict(kInstallVersionRevoked));
    return std::move(**row);
  };
  co_return co_await db_.run(work);
}

// Works for any status. The result says whether the install exists, not whether the flag changed,
// because SQLite counts a matched row even when it is given its old value.
DbAwaitable<bool> SqliteMarketInstallRepository::set_pending_update(std::string kind, std::string item_id,
                                                                    bool pending) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(c.execute(
        "UPDATE market_installs SET pending_update = ?, updated_at = ? WHERE kind = ? AND item_id = ?",
        pending, now, kind, item_id));
  };
  co_return co_await db_.run(work);
}

// Moves 'revoked' to 'revoked_kept' and nothing else, so a second call, or one on an active
// install, returns false. The reason and times of the revocation stay.
DbAwaitable<bool> SqliteMarketInstallRepository::mark_kept(std::string kind, std::string item_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE market_installs SET status = 'revoked_kept', updated_at = ? "
                  "WHERE kind = ? AND item_id = ? AND status = 'revoked'",
                  now, kind, item_id));
  };
  co_return co_await db_.run(work);
}

// The refusal of a revoked version lives in this row: after the delete, upsert_install meets no
// conflict and inserts that version as a new install.
DbAwaitable<bool> SqliteMarketInstallRepository::delete_install(std::string kind, std::string item_id) const {
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("DELETE FROM market_installs WHERE kind = ? AND item_id = ?", kind, item_id));
  };
  co_return co_await db_.run(work);
}

// Holds of the assistant's conversations are not part of this statement;
// close_holds_of_uninstalled closes them.
DbAwaitable<bool> SqliteMarketInstallRepository::delete_install_by_assistant_key(
    std::string assistant_key) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM market_installs WHERE assistant_key = ?", assistant_key));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<MarketConversationHoldRow>> SqliteMarketInstallRepository::open_hold(
    std::string conversation_id) const {
  auto work = [&](Connection& c) { return open_hold_of(c, conversation_id); };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<MarketConversationHoldRow>> SqliteMarketInstallRepository::list_open_holds() const {
  auto work = [](Connection& c) {
    // The same two conditions guard acknowledge_hold and close_holds_of_uninstalled; the three
    // must agree on what an open hold is.
    return c.fetch_all(MIRBEX_SELECT_MARKET_HOLDS
                       " WHERE acknowledged_at IS NULL AND assistant_uninstalled_at IS NULL "
                       "ORDER BY held_at, conversation_id",
                       &MarketConversationHoldRow::from_row);
  };
  co_return co_await db_.run(work);
}

// A second call finds the hold closed, returns false and keeps the first time. A later revocation
// can open it again through kHoldConversations.
DbAwaitable<bool> SqliteMarketInstallRepository::acknowledge_hold(std::string conversation_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE market_conversation_holds SET acknowledged_at = ? WHERE conversation_id = ? "
                  "AND acknowledged_at IS NULL AND assistant_uninstalled_at IS NULL",
                  now, conversation_id));
  };
  co_return co_await db_.run(work);
}

// Touches open holds alone: of 3 holds with 1 acknowledged, 2 are closed and counted. The
// acknowledged one keeps assistant_uninstalled_at NULL, so a new revocation can still renew it.
DbAwaitable<std::uint64_t> SqliteMarketInstallRepository::close_holds_of_uninstalled(
    std::string assistant_key) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_count(
        c.execute("UPDATE market_conversation_holds SET assistant_uninstalled_at = ? WHERE assistant_key = ? "
                  "AND acknowledged_at IS NULL AND assistant_uninstalled_at IS NULL",
                  now, assistant_key));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
