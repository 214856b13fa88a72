#pragma once
// The storage of remote control: the desktop's endpoint (`tunnel_endpoint`,
// one row, id 1), the paired devices (`tunnel_devices`), the directories
// paired devices may use (`tunnel_workspaces`), the idempotency records of
// remote calls (`tunnel_idem`) and their audit trail (`tunnel_audit`).
//
// Nothing here reports NotFound or Conflict: a device without a row, a status
// that is not the expected one or an insert that met an existing row shows as
// false, absent, a count or an outcome value. Every failure of the database
// or of decoding a row is DbError::Query, among them the CHECK failures of
// values outside the table rules (a device id or public key that is not 43
// characters, a status outside the four, an over-long workspace id or path,
// an idempotency key that is not 16 bytes, an over-long audit field).
//
// A bool result is true when the statement changed at least one row (unless
// the operation says otherwise); a count is the number of rows it changed.
// Operations that "stamp" read the clock once and write that one instant into
// every time column they set; the others take their times from the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/tunnel.hpp"
#include "mirbex/db/repository/tunnel_idem.hpp"

namespace mirbex::db {

// A device being paired, written before the relay has confirmed the roster.
struct TunnelPendingDevice {
  std::string device_id;
  std::string public_key;
  std::string name;
  std::string platform;
  std::string app_version;
};

// One push registration of a device.
struct TunnelPushFields {
  std::string provider;
  std::string token;
  std::optional<std::string> env;
};

// What force_remove_device did.
enum class TunnelForceRemoval {
  RemovedWhileRevoked,
  RemovedWhileExpired,
  AlreadyRemoved,  // out of the roster already, or removed by the user or the device before
  NotRevoked,      // active or pending: nothing changed
  UnknownDevice,
};

// What forget_device did.
enum class TunnelForgetOutcome {
  ForgottenWhileActive,
  ForgottenWhileInactive,  // was revoked or expired
  Unchanged,               // pending, out of the roster, or removed already
  UnknownDevice,
};

// What idem_begin found for a key.
struct TunnelIdemBegin {
  enum class Kind {
    Claimed,         // the key is now claimed by the given claim
    Replay,          // the key is done for the same request: `outcome` is its answer
    DigestMismatch,  // the key is held (claimed or done) for another request
    InProgress,      // the key is claimed for the same request by another claim
  };
  Kind kind = Kind::Claimed;
  std::string outcome;  // the stored answer, for Replay only

  static TunnelIdemBegin replay(std::string outcome) { return {Kind::Replay, std::move(outcome)}; }
  bool operator==(const TunnelIdemBegin&) const = default;
};

// One audit record to store: identifiers of a remote call, never its content.
struct TunnelAuditInsert {
  std::string device_ref;  // the first eight characters of the device id
  std::string method;
  std::string access;  // "read", "write" or "none"
  std::string outcome;
  std::int64_t at_ms = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> object_id;
  std::optional<std::string> flag;
  std::optional<std::string> path;
  std::optional<std::string> create_assistant_id;
  std::optional<std::string> create_workspace_id;
  std::optional<std::string> create_model_id;
  std::optional<std::string> always_scope;  // "exec", "edit", "info" or "mcp"
};

class ITunnelRepository {
 public:
  virtual ~ITunnelRepository() = default;

  // ---- endpoint ----

  // Absent before the first enable.
  virtual DbAwaitable<std::optional<TunnelEndpointRow>> get_endpoint() const = 0;
  // Stores row 1 (stamps both times) and returns it as stored. A second call fails (Query, primary key).
  virtual DbAwaitable<TunnelEndpointRow> create_endpoint(std::string static_key_enc, std::string desktop_name,
                                                         bool enabled) const = 0;
  // These three stamp `updated_at`; false while there is no endpoint.
  virtual DbAwaitable<bool> set_endpoint_enabled(bool enabled) const = 0;
  virtual DbAwaitable<bool> set_endpoint_name(std::string desktop_name) const = 0;
  virtual DbAwaitable<bool> replace_endpoint_key(std::string static_key_enc) const = 0;

  // ---- devices ----

  // Every device, any status and roster state, by `created_at`, then `device_id`.
  virtual DbAwaitable<std::vector<TunnelDeviceRow>> list_devices() const = 0;
  virtual DbAwaitable<std::optional<TunnelDeviceRow>> get_device(std::string device_id) const = 0;
  // A `pending` device in the roster (stamps its three times). False, changing
  // nothing, when the device id or the public key is already stored.
  virtual DbAwaitable<bool> insert_pending_device(TunnelPendingDevice device) const = 0;
  // Compare-and-set of the status: only from `expected_status`. Stamps
  // `status_changed_at` and `updated_at`; entering `revoked` or `expired`
  // clears the push registration. Which transitions are allowed is the
  // caller's business.
  virtual DbAwaitable<bool> transition_device(std::string device_id, std::string expected_status,
                                              std::string new_status) const = 0;
  // Deletes a device only while it is `pending`.
  virtual DbAwaitable<bool> delete_pending_device(std::string device_id) const = 0;
  virtual DbAwaitable<std::uint64_t> delete_all_pending_devices() const = 0;
  virtual DbAwaitable<std::uint64_t> delete_all_devices() const = 0;
  // Deletes a device only while it is `revoked` or `expired` and out of the roster.
  virtual DbAwaitable<bool> delete_retired_device(std::string device_id) const = 0;
  // The user removes a revoked or expired device before it was told: it
  // becomes `revoked`, leaves the roster, loses its push registration and is
  // marked removed by "user" at `at_ms`. One transaction that takes the write
  // lock before it reads the status, so the status reported is the one changed.
  virtual DbAwaitable<TunnelForceRemoval> force_remove_device(std::string device_id,
                                                              std::int64_t at_ms) const = 0;
  // The device unpairs itself: an active, revoked or expired device in the
  // roster becomes `revoked`, loses its push registration and is marked
  // removed by "device" at `at_ms`; it stays in the roster until
  // retire_removed_devices. One transaction, as force_remove_device.
  virtual DbAwaitable<TunnelForgetOutcome> forget_device(std::string device_id, std::int64_t at_ms) const = 0;
  // Takes every removed device still in the roster out of it, with `updated_at` = `at_ms`.
  virtual DbAwaitable<std::uint64_t> retire_removed_devices(std::int64_t at_ms) const = 0;
  // Any status; stamps `updated_at`.
  virtual DbAwaitable<bool> set_device_name(std::string device_id, std::string name) const = 0;
  // Active devices only; stamps `updated_at`. No registration writes NULL
  // into all three push columns, one without env NULL into `push_env`.
  virtual DbAwaitable<bool> set_device_push(std::string device_id,
                                            std::optional<TunnelPushFields> push) const = 0;
  // Active devices only: stamps `last_active_at` and `updated_at`.
  virtual DbAwaitable<bool> touch_device(std::string device_id) const = 0;
  // Any status; stamps `updated_at`.
  virtual DbAwaitable<bool> set_device_in_roster(std::string device_id, bool in_roster) const = 0;

  // ---- idempotency records ----

  // Claims `idem_key` of the device for `claim_id`, in one transaction that
  // first deletes the key's row when it is the caller's own stale claim
  // (`stale_claim_id`) or a done record completed at or before
  // `now_ms` - `retention_ms`.
  virtual DbAwaitable<TunnelIdemBegin> idem_begin(std::string device_id, std::vector<std::uint8_t> idem_key,
                                                  std::vector<std::uint8_t> digest, std::int64_t claim_id,
                                                  std::optional<std::int64_t> stale_claim_id,
                                                  std::int64_t now_ms, std::int64_t retention_ms) const = 0;
  // Settles the claim in one transaction (settle_idem_claim): true when
  // exactly that claimed row was settled, false when the claim is gone.
  virtual DbAwaitable<bool> idem_complete(TunnelIdemSettle settle) const = 0;
  // Deletes the key's row while it is still claimed by `claim_id`; true when it did.
  virtual DbAwaitable<bool> idem_abandon(std::string device_id, std::vector<std::uint8_t> idem_key,
                                         std::int64_t claim_id) const = 0;
  // True when the key is done under exactly `claim_id`.
  virtual DbAwaitable<bool> idem_is_record(std::string device_id, std::vector<std::uint8_t> idem_key,
                                           std::int64_t claim_id) const = 0;
  // Deletes every done record completed at or before `now_ms` - `retention_ms`.
  virtual DbAwaitable<std::uint64_t> idem_sweep(std::int64_t now_ms, std::int64_t retention_ms) const = 0;
  // Deletes every claimed record (left by an earlier run), of every device.
  virtual DbAwaitable<std::uint64_t> idem_clear_unfinished() const = 0;

  // ---- audit trail ----

  virtual DbAwaitable<void> audit_insert(TunnelAuditInsert record) const = 0;
  // At most `limit` records with an id below `before_id` (all when absent), newest first.
  virtual DbAwaitable<std::vector<TunnelAuditRow>> audit_list(std::optional<std::int64_t> before_id,
                                                              std::uint32_t limit) const = 0;
  // In one transaction: deletes the records older than `cutoff_ms`, then keeps
  // only the newest `keep_reads` reads (access "read" or "none"),
  // `keep_writes` unflagged writes and `keep_flagged` flagged records (a
  // negative keep counts as 0). Returns how many records it deleted.
  virtual DbAwaitable<std::uint64_t> audit_prune(std::int64_t keep_reads, std::int64_t keep_writes,
                                                 std::int64_t keep_flagged, std::int64_t cutoff_ms) const = 0;

  // ---- device language ----

  // Active devices only: stamps `last_active_at` and `updated_at` and stores the language.
  virtual DbAwaitable<bool> touch_device_with_lang(std::string device_id, std::string lang) const = 0;
  // Absent alike for a device without a row and for one without a language.
  virtual DbAwaitable<std::optional<std::string>> device_lang(std::string device_id) const = 0;

  // ---- workspaces ----

  // By `position`, equal positions in the order they were added.
  virtual DbAwaitable<std::vector<TunnelWorkspaceRow>> workspace_list() const = 0;
  // Adds the directory in one transaction: absent when it was added, the
  // stored id when its path was listed already (the given id is then not
  // stored). A new path under an id that is taken fails (Query).
  virtual DbAwaitable<std::optional<std::string>> workspace_add(TunnelWorkspaceRow workspace) const = 0;
  virtual DbAwaitable<bool> workspace_remove(std::string id) const = 0;
};

}  // namespace mirbex::db
