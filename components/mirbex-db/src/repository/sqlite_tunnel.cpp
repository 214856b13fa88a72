/*
 * Stores the state of a tunnel in SQLite: one endpoint row, the paired devices, idempotency
 * claims, an audit trail and shared workspaces. Many updates put the expected state into their
 * WHERE clause and report through a bool or a count whether it held, so the check and the change
 * are one step and callers need no read beforehand. A device moves from pending through later
 * statuses, then leaves the roster and can be deleted. An idempotency key is claimed by
 * idem_begin, settled by idem_complete or released by idem_abandon, and swept after its retention.
 * Sequences of statements run in transactions.
 */
#include "mirbex/db/repository/sqlite_tunnel.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

using repository::changed_any;
using repository::changed_count;
using repository::changed_one;
using repository::require_row;

// `a - b`, held at the smallest or largest signed 64-bit value instead of wrapping.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Overflow needs operands that push past one end, and the sign of b tells which: the smallest
  // value minus 1 stays at the smallest, the largest minus -1 stays at the largest.
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// A device's status read after the transaction has taken the write lock: an
// update that sets a column to itself makes the transaction a writer before
// anything is read, so no other writer can change the row in between. None
// when the device has no row.
std::expected<std::optional<std::string>, DbError> lock_and_read_status(Connection& c,
                                                                        const std::string& device_id) {
  // Must run inside a transaction; on its own the statement would release the lock before the
  // status is read.
  auto locked = c.execute("UPDATE tunnel_devices SET updated_at = updated_at WHERE device_id = ?", device_id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // SQLite counts matched rows even when the values stay the same, so 0 means there is no such
  // device.
  if (*locked == 0) return std::optional<std::string>{};
  // The row was matched under the lock just above, so its absence now is treated as an error and
  // not as an unknown device.
  auto status = require_row(
      c.query_scalar<std::string>("SELECT status FROM tunnel_devices WHERE device_id = ?", device_id));
  if (!status) return std::unexpected(std::move(status.error()));
  return std::optional<std::string>(std::move(*status));
}

// The removal of a device before it was told, in one transaction: reads the
// status under the write lock, runs `removal` (?1 the time, ?2 the device id)
// and maps the status read and whether exactly one row changed to the result.
template <class Result, class Map>
DbAwaitable<Result> remove_device(Database db, std::string_view removal, std::string device_id,
                                  std::int64_t at_ms, Result unknown, Map map) {
  // The callable refers to the coroutine's own parameters. removal is a view, so its text must
  // live until the await ends, as the string literals passed below do.
  auto work = [&](Connection& c) -> std::expected<Result, DbError> {
    auto status = lock_and_read_status(c, device_id);
    if (!status) return std::unexpected(std::move(status.error()));
    // An unknown device ends the work before removal runs, with the value the caller chose for
    // this case.
    if (!*status) return unknown;
    auto changed = changed_one(c.execute(removal, at_ms, device_id));
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The status is the one from before the update, which lets map tell apart cases that look the
    // same in the row afterwards.
    return map(**status, *changed);
  };
  co_return co_await db.transaction(work);
}

// The deletions of audit records by access class: every record of the class
// at or below the id at position `keep` of the class, newest first.
constexpr std::string_view kPruneClasses[] = {
    "DELETE FROM tunnel_audit WHERE access IN ('read', 'none') AND id <= (SELECT id FROM tunnel_audit "
    "WHERE access IN ('read', 'none') ORDER BY id DESC LIMIT 1 OFFSET ?)",
    "DELETE FROM tunnel_audit WHERE access = 'write' AND flag IS NULL AND id <= (SELECT id FROM tunnel_audit "
    "WHERE access = 'write' AND flag IS NULL ORDER BY id DESC LIMIT 1 OFFSET ?)",
    "DELETE FROM tunnel_audit WHERE flag IS NOT NULL AND id <= (SELECT id FROM tunnel_audit "
    "WHERE flag IS NOT NULL ORDER BY id DESC LIMIT 1 OFFSET ?)",
};

}  // namespace

// ---- endpoint ----

DbAwaitable<std::optional<TunnelEndpointRow>> SqliteTunnelRepository::get_endpoint() const {
  // An empty optional means no endpoint has been created yet.
  auto work = [](Connection& c) {
    return c.fetch_optional(
        "SELECT enabled, static_key_enc, desktop_name, created_at, updated_at FROM tunnel_endpoint WHERE id "
        "= 1",
        &TunnelEndpointRow::from_row);
  };
  co_return co_await db_.run(work);
}

// Inserts the row with the fixed id 1 that the other endpoint methods address. There is no
// conflict clause, so this does not overwrite an existing endpoint; changes go through the methods
// below.
DbAwaitable<TunnelEndpointRow> SqliteTunnelRepository::create_endpoint(std::string static_key_enc,
                                                                       std::string desktop_name,
                                                                       bool enabled) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // RETURNING hands back the stored row from the insert itself, so no second query is needed.
    return require_row(c.fetch_optional(
        "INSERT INTO tunnel_endpoint (id, enabled, static_key_enc, desktop_name, created_at, updated_at) "
        "VALUES (1, ?, ?, ?, ?, ?) RETURNING enabled, static_key_enc, desktop_name, created_at, updated_at",
        &TunnelEndpointRow::from_row, enabled, static_key_enc, desktop_name, now, now));
  };
  co_return co_await db_.run(work);
}

// Returns false when there is no endpoint row, since the update creates none. set_endpoint_name
// and replace_endpoint_key behave the same way.
DbAwaitable<bool> SqliteTunnelRepository::set_endpoint_enabled(bool enabled) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE tunnel_endpoint SET enabled = ?, updated_at = ? WHERE id = 1", enabled, now));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteTunnelRepository::set_endpoint_name(std::string desktop_name) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(c.execute("UPDATE tunnel_endpoint SET desktop_name = ?, updated_at = ? WHERE id = 1",
                                 desktop_name, now));
  };
  co_return co_await db_.run(work);
}

// Replaces the key text alone; the name, the enabled flag and created_at stay, and the device rows
// are not touched.
DbAwaitable<bool> SqliteTunnelRepository::replace_endpoint_key(std::string static_key_enc) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(c.execute("UPDATE tunnel_endpoint SET static_key_enc = ?, updated_at = ? WHERE id = 1",
                                 static_key_enc, now));
  };
  co_return co_await db_.run(work);
}

// ---- devices ----

DbAwaitable<std::vector<TunnelDeviceRow>> SqliteTunnelRepository::list_devices() const {
  auto work = [](Connection& c) {
    // device_id breaks ties between devices created in the same millisecond, so the order is
    // stable between calls.
    return c.fetch_all("SELECT * FROM tunnel_devices ORDER BY created_at, device_id",
                       &TunnelDeviceRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<TunnelDeviceRow>> SqliteTunnelRepository::get_device(std::string device_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM tunnel_devices WHERE device_id = ?", &TunnelDeviceRow::from_row,
                            device_id);
  };
  co_return co_await db_.run(work);
}

// Adds a device as pending and in the roster, with one clock reading for its three times.
DbAwaitable<bool> SqliteTunnelRepository::insert_pending_device(TunnelPendingDevice device) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // The conflict clause names no column, so a clash on any unique column leaves the existing row
    // alone and gives false.
    return changed_any(c.execute(
        "INSERT INTO tunnel_devices (device_id, public_key, name, platform, app_version, status, in_roster, "
        "created_at, status_changed_at, updated_at) VALUES (?, ?, ?, ?, ?, 'pending', 1, ?, ?, ?) "
        "ON CONFLICT DO NOTHING",
        device.device_id, device.public_key, device.name, device.platform, device.app_version, now, now,
        now));
  };
  co_return co_await db_.run(work);
}

// Moves a device to new_status on condition that it is still in expected_status. Of two callers
// that both expect pending, one gets true and the other false, and false also covers an unknown
// device.
DbAwaitable<bool> SqliteTunnelRepository::transition_device(std::string device_id,
                                                            std::string expected_status,
                                                            std::string new_status) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE tunnel_devices SET status = ?1, status_changed_at = ?2, updated_at = ?2, "
                  "push_provider = CASE WHEN ?1 IN ('revoked', 'expired') THEN NULL ELSE push_provider END, "
                  "push_token = CASE WHEN ?1 IN ('revoked', 'expired') THEN NULL ELSE push_token END, "
                  "push_env = CASE WHEN ?1 IN ('revoked', 'expired') THEN NULL ELSE push_env END "
                  "WHERE device_id = ?3 AND status = ?4",
                  new_status, now, device_id, expected_status));
  };
  co_return co_await db_.run(work);
}

// The status test keeps a device that was approved in the meantime from being deleted by a late
// rejection; that case gives false.
DbAwaitable<bool> SqliteTunnelRepository::delete_pending_device(std::string device_id) const {
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("DELETE FROM tunnel_devices WHERE device_id = ? AND status = 'pending'", device_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteTunnelRepository::delete_all_pending_devices() const {
  auto work = [](Connection& c) {
    return changed_count(c.execute("DELETE FROM tunnel_devices WHERE status = 'pending'"));
  };
  co_return co_await db_.run(work);
}

// Has no condition: devices of every status go, in the roster or not. The result is the number of
// rows removed.
DbAwaitable<std::uint64_t> SqliteTunnelRepository::delete_all_devices() const {
  auto work = [](Connection& c) { return changed_count(c.execute("DELETE FROM tunnel_devices")); };
  co_return co_await db_.run(work);
}

// A device must be revoked or expired and already out of the roster. One that is still in the
// roster is kept and gives false, so set_device_in_roster, force_remove_device or
// retire_removed_devices has to come first.
DbAwaitable<bool> SqliteTunnelRepository::delete_retired_device(std::string device_id) const {
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("DELETE FROM tunnel_devices WHERE device_id = ? AND status IN ('revoked', 'expired') AND "
                  "in_roster = 0",
                  device_id));
  };
  co_return co_await db_.run(work);
}

// Removes a revoked or expired device on the user's behalf and takes it out of the roster at once.
// at_ms is written as removal, status and update time.
DbAwaitable<TunnelForceRemoval> SqliteTunnelRepository::force_remove_device(std::string device_id,
                                                                            std::int64_t at_ms) const {
  auto map = [](std::string_view status, bool changed) {
    const bool retired = status == "revoked" || status == "expired";
    // Nothing changed: a retired status then means the device had already left the roster or had a
    // removal recorded, for example by forget_device. A pending or active device is refused as not
    // revoked.
    if (!changed) return retired ? TunnelForceRemoval::AlreadyRemoved : TunnelForceRemoval::NotRevoked;
    // The row says revoked in both cases by now, so the difference can come only from the status
    // read before the update.
    return status == "expired" ? TunnelForceRemoval::RemovedWhileExpired
                               : TunnelForceRemoval::RemovedWhileRevoked;
  };
  // The test for an empty removed_by keeps the first removal: a second call cannot change who
  // removed the device or when.
  co_return co_await remove_device(
      db_,
      "UPDATE tunnel_devices SET status = 'revoked', in_roster = 0, removed_by = 'user', removed_at = ?1, "
      "push_provider = NULL, push_token = NULL, push_env = NULL, status_changed_at = ?1, updated_at = ?1 "
      "WHERE device_id = ?2 AND status IN ('revoked', 'expired') AND in_roster = 1 AND removed_by IS NULL",
      std::move(device_id), at_ms, TunnelForceRemoval::UnknownDevice, map);
}

// Records a removal by the device itself. Unlike force_remove_device it accepts an active device
// and leaves in_roster at 1, which retire_removed_devices clears later.
DbAwaitable<TunnelForgetOutcome> SqliteTunnelRepository::forget_device(std::string device_id,
                                                                       std::int64_t at_ms) const {
  auto map = [](std::string_view status, bool changed) {
    // Covers a pending device, one already out of the roster and one whose removal is already
    // recorded.
    if (!changed) return TunnelForgetOutcome::Unchanged;
    return status == "active" ? TunnelForgetOutcome::ForgottenWhileActive
                              : TunnelForgetOutcome::ForgottenWhileInactive;
  };
  co_return co_await remove_device(
      db_,
      "UPDATE tunnel_devices SET status = 'revoked', removed_by = 'device', removed_at = ?1, "
      "push_provider = NULL, push_token = NULL, push_env = NULL, status_changed_at = ?1, updated_at = ?1 "
      "WHERE device_id = ?2 AND status IN ('active', 'revoked', 'expired') AND in_roster = 1 "
      "AND removed_by IS NULL",
      std::move(device_id), at_ms, TunnelForgetOutcome::UnknownDevice, map);
}

// Takes devices with a recorded removal out of the roster and returns how many there were. Until
// then such a device is revoked but still in the roster, and delete_retired_device passes it over.
DbAwaitable<std::uint64_t> SqliteTunnelRepository::retire_removed_devices(std::int64_t at_ms) const {
  auto work = [&](Connection& c) {
    return changed_count(
        c.execute("UPDATE tunnel_devices SET in_roster = 0, updated_at = ? WHERE removed_by IS NOT NULL AND "
                  "in_roster = 1",
                  at_ms));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteTunnelRepository::set_device_name(std::string device_id, std::string name) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(c.execute("UPDATE tunnel_devices SET name = ?, updated_at = ? WHERE device_id = ?",
                                 name, now, device_id));
  };
  co_return co_await db_.run(work);
}

// Writes the three push columns together, so a device does not end up with the token of one
// registration and the provider of another.
DbAwaitable<bool> SqliteTunnelRepository::set_device_push(std::string device_id,
                                                          std::optional<TunnelPushFields> push) const {
  const std::int64_t now = common::now_ms();
  // These stay empty when push is none, and binding them then clears the columns with NULL.
  std::optional<std::string> provider, token, env;
  if (push) {
    provider = std::move(push->provider);
    token = std::move(push->token);
    env = std::move(push->env);
  }
  auto work = [&](Connection& c) {
    // Limited to active devices, in step with transition_device clearing the columns on
    // retirement: a late registration cannot bring a token back.
    return changed_any(
        c.execute("UPDATE tunnel_devices SET push_provider = ?, push_token = ?, push_env = ?, updated_at = ? "
                  "WHERE device_id = ? AND status = 'active'",
                  provider, token, env, now, device_id));
  };
  co_return co_await db_.run(work);
}

// Records activity for an active device. False tells the caller that the device is unknown or no
// longer active.
DbAwaitable<bool> SqliteTunnelRepository::touch_device(std::string device_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE tunnel_devices SET last_active_at = ?, updated_at = ? WHERE device_id = ? AND "
                  "status = 'active'",
                  now, now, device_id));
  };
  co_return co_await db_.run(work);
}

// Sets the flag whatever the status is, and leaves removed_by and the status alone.
DbAwaitable<bool> SqliteTunnelRepository::set_device_in_roster(std::string device_id, bool in_roster) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE tunnel_devices SET in_roster = ?, updated_at = ? WHERE device_id = ?", in_roster,
                  now, device_id));
  };
  co_return co_await db_.run(work);
}

// ---- idempotency records ----

DbAwaitable<TunnelIdemBegin> SqliteTunnelRepository::idem_begin(
    std::string device_id, std::vector<std::uint8_t> idem_key, std::vector<std::uint8_t> digest,
    std::int64_t claim_id, std::optional<std::int64_t> stale_claim_id, std::int64_t now_ms,
    std::int64_t retention_ms) const {
  // A retention larger than the clock reading would wrap without the saturating helper. With
  // now_ms 10000 and retention_ms 3000 the limit is 7000: a record completed at 7000 is cleared,
  // one from 7001 is still replayed.
  const std::int64_t expired_at = saturating_sub(now_ms, retention_ms);
  auto work = [&](Connection& c) -> std::expected<TunnelIdemBegin, DbError> {
    // A claim is taken over only when its id equals stale_claim_id. With none given the parameter
    // is NULL, the comparison is not true and running claims stay. As the first statement this
    // also makes the transaction a writer, so the row cannot change before the read below.
    auto cleared = c.execute(
        "DELETE FROM tunnel_idem WHERE device_id = ? AND idem_key = ? AND ((state = 'claimed' AND claim_id = "
        "?) "
        "OR (state = 'done' AND completed_at <= ?))",
        device_id, idem_key, stale_claim_id, expired_at);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    // The insert itself is the test for a free key; an existing row is left alone and the count is
    // then 0.
    auto claimed = c.execute(
        "INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, claimed_at) "
        "VALUES (?, ?, ?, ?, 'claimed', ?) ON CONFLICT (device_id, idem_key) DO NOTHING",
        device_id, idem_key, digest, claim_id, now_ms);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // The default value stands for the caller having won the claim.
    if (*claimed == 1) return TunnelIdemBegin{};

    struct Holder {
      std::vector<std::uint8_t> digest;
      std::optional<std::string> outcome;
    };
    auto read_holder = [](const Row& row) -> std::expected<Holder, DbError> {
      auto stored_digest = row.get<std::vector<std::uint8_t>>("digest");
      if (!stored_digest) return std::unexpected(std::move(stored_digest.error()));
      auto outcome = row.get<std::optional<std::string>>("outcome");
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      return Holder{std::move(*stored_digest), std::move(*outcome)};
    };
    // The insert met an existing row in this same transaction, so a missing row here is an error.
    auto holder = require_row(
        c.fetch_optional("SELECT digest, outcome FROM tunnel_idem WHERE device_id = ? AND idem_key = ?",
                         read_holder, device_id, idem_key));
    if (!holder) return std::unexpected(std::move(holder.error()));
    // The digest is compared first, so a different request under the same key learns neither that
    // the first is running nor what its outcome was.
    if (holder->digest != digest) return TunnelIdemBegin{TunnelIdemBegin::Kind::DigestMismatch, {}};
    // No outcome means the claim has not been settled yet.
    if (!holder->outcome) return TunnelIdemBegin{TunnelIdemBegin::Kind::InProgress, {}};
    return TunnelIdemBegin::replay(std::move(*holder->outcome));
  };
  co_return co_await db_.transaction(work);
}

// The transaction makes whatever settle_idem_claim writes take effect together or not at all.
DbAwaitable<bool> SqliteTunnelRepository::idem_complete(TunnelIdemSettle settle) const {
  auto work = [&](Connection& c) { return settle_idem_claim(c, settle); };
  co_return co_await db_.transaction(work);
}

// Frees the key so that the request can be tried again. The claim id and state must match, so a
// claim taken over by another caller or already settled is left alone and gives false.
DbAwaitable<bool> SqliteTunnelRepository::idem_abandon(std::string device_id,
                                                       std::vector<std::uint8_t> idem_key,
                                                       std::int64_t claim_id) const {
  auto work = [&](Connection& c) {
    return changed_one(c.execute(
        "DELETE FROM tunnel_idem WHERE device_id = ? AND idem_key = ? AND claim_id = ? AND state = 'claimed'",
        device_id, idem_key, claim_id));
  };
  co_return co_await db_.run(work);
}

// Tells whether this very claim was settled. A record completed under another claim id for the
// same key gives false.
DbAwaitable<bool> SqliteTunnelRepository::idem_is_record(std::string device_id,
                                                         std::vector<std::uint8_t> idem_key,
                                                         std::int64_t claim_id) const {
  auto work = [&](Connection& c) -> std::expected<bool, DbError> {
    auto found = c.query_scalar<std::int64_t>(
        "SELECT 1 FROM tunnel_idem WHERE device_id = ? AND idem_key = ? AND claim_id = ? AND state = 'done'",
        device_id, idem_key, claim_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // The selected 1 carries no information; what counts is whether a row was found.
    return found->has_value();
  };
  co_return co_await db_.run(work);
}

// Uses the same inclusive limit as idem_begin, so a sweep removes records that idem_begin would no
// longer replay. Unsettled claims stay, however old they are.
DbAwaitable<std::uint64_t> SqliteTunnelRepository::idem_sweep(std::int64_t now_ms,
                                                              std::int64_t retention_ms) const {
  const std::int64_t expired_at = saturating_sub(now_ms, retention_ms);
  auto work = [&](Connection& c) {
    return changed_count(
        c.execute("DELETE FROM tunnel_idem WHERE state = 'done' AND completed_at <= ?", expired_at));
  };
  co_return co_await db_.run(work);
}

// Drops claims of all devices without looking at their age or claim id, so a claim whose request
// is still running would be lost as well.
DbAwaitable<std::uint64_t> SqliteTunnelRepository::idem_clear_unfinished() const {
  auto work = [](Connection& c) {
    return changed_count(c.execute("DELETE FROM tunnel_idem WHERE state = 'claimed'"));
  };
  co_return co_await db_.run(work);
}

// ---- audit trail ----

DbAwaitable<void> SqliteTunnelRepository::audit_insert(TunnelAuditInsert record) const {
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    auto inserted = c.execute(
        "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, session_id, object_id, flag, "
        "path, "
        "create_assistant_id, create_workspace_id, create_model_id, always_scope) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        record.at_ms, record.device_ref, record.method, record.access, record.outcome, record.session_id,
        record.object_id, record.flag, record.path, record.create_assistant_id, record.create_workspace_id,
        record.create_model_id, record.always_scope);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  };
  co_return co_await db_.run(work);
}

// Pages backwards through the trail. before_id is exclusive, so the last id of one page is passed
// for the next: with ids 9 to 1 and a limit of 3, the first page is 9, 8, 7 and before_id 7 gives
// 6, 5, 4.
DbAwaitable<std::vector<TunnelAuditRow>> SqliteTunnelRepository::audit_list(
    std::optional<std::int64_t> before_id, std::uint32_t limit) const {
  // Two statements: with "?1 IS NULL OR id < ?1" the planner cannot seek to
  // the id and walks the trail from its newest record.
  auto work = [&](Connection& c) {
    if (!before_id)
      return c.fetch_all(
          "SELECT id, at_ms, device_ref, method, access, outcome, session_id, object_id, flag, path, "
          "create_assistant_id, create_workspace_id, create_model_id, always_scope FROM tunnel_audit "
          "ORDER BY id DESC LIMIT ?1",
          &TunnelAuditRow::from_row, limit);
    return c.fetch_all(
        "SELECT id, at_ms, device_ref, method, access, outcome, session_id, object_id, flag, path, "
        "create_assistant_id, create_workspace_id, create_model_id, always_scope FROM tunnel_audit "
        "WHERE id < ?1 ORDER BY id DESC LIMIT ?2",
        &TunnelAuditRow::from_row, *before_id, limit);
  };
  co_return co_await db_.run(work);
}

// Deletes by age first, then trims each class to its number of newest records, and returns the
// total. One transaction covers it all, so a failure in a later step does not leave the trail half
// pruned.
DbAwaitable<std::uint64_t> SqliteTunnelRepository::audit_prune(std::int64_t keep_reads,
                                                               std::int64_t keep_writes,
                                                               std::int64_t keep_flagged,
                                                               std::int64_t cutoff_ms) const {
  // The order must match kPruneClasses: reads, writes, flagged. A negative number is raised to 0,
  // which removes the whole class, because offset 0 selects its newest record.
  const std::int64_t keeps[] = {std::max<std::int64_t>(keep_reads, 0), std::max<std::int64_t>(keep_writes, 0),
                                std::max<std::int64_t>(keep_flagged, 0)};
  auto work = [&](Connection& c) -> std::expected<std::uint64_t, DbError> {
    // The limit is exclusive, so a record written exactly at cutoff_ms survives this step.
    auto deleted = changed_count(c.execute("DELETE FROM tunnel_audit WHERE at_ms < ?", cutoff_ms));
    if (!deleted) return deleted;
    std::uint64_t total = *deleted;
    for (std::size_t i = 0; i < std::size(kPruneClasses); ++i) {
      // With ids 10, 9, 8, 7 in a class and 2 to keep, the offset lands on 8, so 8 and 7 go. When
      // the class has no more than that number, the subquery gives NULL, the comparison is not
      // true and nothing is deleted.
      auto in_class = changed_count(c.execute(kPruneClasses[i], keeps[i]));
      if (!in_class) return in_class;
      // A record deleted by an earlier step is no longer there for a later one, so it is counted
      // once.
      total += *in_class;
    }
    return total;
  };
  co_return co_await db_.transaction(work);
}

// ---- device language ----

DbAwaitable<bool> SqliteTunnelRepository::touch_device_with_lang(std::string device_id,
                                                                 std::string lang) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE tunnel_devices SET last_active_at = ?, updated_at = ?, lang = ? "
                  "WHERE device_id = ? AND status = 'active'",
                  now, now, lang, device_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<std::string>> SqliteTunnelRepository::device_lang(std::string device_id) const {
  auto work = [&](Connection& c) -> std::expected<std::optional<std::string>, DbError> {
    auto lang = c.query_scalar<std::optional<std::string>>(
        "SELECT lang FROM tunnel_devices WHERE device_id = ?", device_id);
    if (!lang) return std::unexpected(std::move(lang.error()));
    // Two cases become one here: an unknown device has no row, and a device without a language has
    // a NULL column. Both come back as none.
    return lang->value_or(std::nullopt);
  };
  co_return co_await db_.run(work);
}

// ---- workspaces ----

DbAwaitable<std::vector<TunnelWorkspaceRow>> SqliteTunnelRepository::workspace_list() const {
  auto work = [](Connection& c) {
    // Workspaces with the same position fall back to rowid, which keeps their order fixed.
    return c.fetch_all(
        "SELECT id, real_path, position, created_at FROM tunnel_workspaces ORDER BY position ASC, rowid ASC",
        &TunnelWorkspaceRow::from_row);
  };
  co_return co_await db_.run(work);
}

// The result is none when the workspace was added, and the id of the existing one when its path is
// already stored. Adding the same path under a second id thus gives the first id back and changes
// nothing.
DbAwaitable<std::optional<std::string>> SqliteTunnelRepository::workspace_add(
    TunnelWorkspaceRow workspace) const {
  auto work = [&](Connection& c) -> std::expected<std::optional<std::string>, DbError> {
    // The conflict clause covers real_path alone; a constraint that fails on another column is
    // returned as an error.
    auto added = c.execute(
        "INSERT INTO tunnel_workspaces (id, real_path, position, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(real_path) DO NOTHING",
        workspace.id, workspace.real_path, workspace.position, workspace.created_at);
    if (!added) return std::unexpected(std::move(added.error()));
    if (*added > 0) return std::optional<std::string>{};
    // The insert has made the transaction a writer, so the row that caused the conflict cannot be
    // removed before its id is read.
    auto stored = require_row(c.query_scalar<std::string>(
        "SELECT id FROM tunnel_workspaces WHERE real_path = ?", workspace.real_path));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return std::optional<std::string>(std::move(*stored));
  };
  co_return co_await db_.transaction(work);
}

// The positions of the remaining workspaces are not renumbered, so gaps can arise; the sort in
// workspace_list does not mind them.
DbAwaitable<bool> SqliteTunnelRepository::workspace_remove(std::string id) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM tunnel_workspaces WHERE id = ?", id));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
