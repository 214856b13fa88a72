#pragma once
// The storage of the assistant marketplace: the anti-rollback state of the
// signed catalog with the envelope it was accepted with, one row per brand
// (`market_catalog_state`); what was installed and whether that version was
// revoked since (`market_installs`); and the conversations held because their
// assistant was revoked after they started (`market_conversation_holds`).
//
// Times from a catalog (`catalog_issued_at`, `revoked_at`) are Unix seconds;
// the times this repository stamps are milliseconds, read once per operation.
// A bool result is true when the statement changed (for a delete: removed) at
// least one row. Every failure of the database or of decoding a row is
// DbError::Query; the Conflicts are named at their operations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/market.hpp"

namespace mirbex::db {

// One install that an accepted catalog revokes: the install's own kind, item
// id and version (matched exactly) with the revocation's reason and time.
struct RevokeInstallParams {
  std::string kind;
  std::string item_id;
  std::string version;
  std::string reason;
  std::int64_t revoked_at = 0;  // Unix seconds
};

// A newly verified catalog (signature, certificate and expiry checked by the caller).
struct AcceptCatalogParams {
  std::string brand;
  std::int64_t cert_serial = 0;
  std::int64_t sequence = 0;
  std::string payload_sha256;  // hexadecimal digest of the payload
  std::vector<std::uint8_t> envelope;
  std::vector<RevokeInstallParams> revocations;  // applied in this order
};

struct UpsertInstallParams {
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
  std::int64_t catalog_issued_at = 0;  // Unix seconds
  std::string rule_locales;
};

// The text of an acceptance refused by the anti-rollback rule.
inline constexpr const char* kCatalogBehind = "the catalog is behind the one already saved";
// The texts of a refused upsert_install.
inline constexpr const char* kInstallVersionRevoked = "this version of the install was revoked";
inline constexpr const char* kInstallKeyTaken =
    "another marketplace install already belongs to this assistant";

class IMarketInstallRepository {
 public:
  virtual ~IMarketInstallRepository() = default;

  virtual DbAwaitable<std::optional<MarketCatalogStateRow>> catalog_state(std::string brand) const = 0;
  // In one transaction: saves the catalog's state and envelope unless that
  // rolls the saved state back, revokes the active installs its revocations
  // name, and holds every conversation started with a newly revoked
  // assistant. Saved when there is no state for the brand, the cert serial is
  // greater, the cert serials are equal and the sequence is greater, or all
  // three (serial, sequence, payload digest) are equal; otherwise Conflict
  // kCatalogBehind and nothing changes. Returns the installs it revoked, read
  // back after the change, in the order of the revocations, each once.
  virtual DbAwaitable<std::vector<MarketInstallRow>> accept_catalog(AcceptCatalogParams params) const = 0;
  // True when a saved state was removed; the next acceptance is then saved whatever its numbers.
  virtual DbAwaitable<bool> reset_catalog_state(std::string brand) const = 0;

  // By `installed_at`, then `kind`, then `item_id`.
  virtual DbAwaitable<std::vector<MarketInstallRow>> list_installs() const = 0;
  virtual DbAwaitable<std::optional<MarketInstallRow>> get_install(std::string kind,
                                                                   std::string item_id) const = 0;
  virtual DbAwaitable<std::optional<MarketInstallRow>> get_install_by_assistant_key(
      std::string assistant_key) const = 0;
  // Inserts the install (active, `installed_at` and `updated_at` now), or
  // replaces an existing one's values, making it active again with the
  // revocation and the pending update cleared and `installed_at` kept.
  // Conflict kInstallVersionRevoked when the existing install is revoked
  // (kept or not) and the same version is written again; Conflict
  // kInstallKeyTaken when another install holds the assistant key.
  virtual DbAwaitable<MarketInstallRow> upsert_install(UpsertInstallParams params) const = 0;
  virtual DbAwaitable<bool> set_pending_update(std::string kind, std::string item_id, bool pending) const = 0;
  // The user keeps a revoked install: `revoked` becomes `revoked_kept`; false for any other status.
  virtual DbAwaitable<bool> mark_kept(std::string kind, std::string item_id) const = 0;
  virtual DbAwaitable<bool> delete_install(std::string kind, std::string item_id) const = 0;
  virtual DbAwaitable<bool> delete_install_by_assistant_key(std::string assistant_key) const = 0;

  // The conversation's hold while it is not acknowledged (open, or closed for
  // good because its assistant was removed). Writes nothing.
  virtual DbAwaitable<std::optional<MarketConversationHoldRow>> open_hold(
      std::string conversation_id) const = 0;
  // The holds neither acknowledged nor closed, by `held_at`, then `conversation_id`.
  virtual DbAwaitable<std::vector<MarketConversationHoldRow>> list_open_holds() const = 0;
  // Acknowledges the conversation's open hold; false when it has none.
  virtual DbAwaitable<bool> acknowledge_hold(std::string conversation_id) const = 0;
  // Closes for good every open hold of an assistant that is being removed; the number closed.
  virtual DbAwaitable<std::uint64_t> close_holds_of_uninstalled(std::string assistant_key) const = 0;
};

}  // namespace mirbex::db
