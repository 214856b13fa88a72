/*
 * Keeps devices and their push registrations in the repository and works out the roster from them.
 * Reading goes through rows turned into Device values, and roster entries carry push tokens opened
 * from their sealed form, which the code wipes after measuring. State and roster membership are
 * separate: a revoked or expired device can stay listed until it is marked notified, evicted,
 * removed or swept out. Writes that can lengthen the roster hold write_lock_ from the size check
 * to the store, so two of them cannot each fit alone and overflow together. Departures of devices
 * with a removal mark get a rising epoch, guarded by its own mutex.
 */
#include "mirbex/tunnel/devices/registry.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {

namespace {

// The largest "devices.set" text that fits one link frame.
constexpr std::size_t kMaxRosterText = 65'519;
// How long a revoked or expired device without a removal mark stays in the roster, counted from
// its last status change.
constexpr std::int64_t kRetentionMs = 2'592'000'000;   // 30 days
// How long a device that removed itself stays in the roster, counted from removed_at.
constexpr std::int64_t kForgetSettleMs = 3'960'000;    // 66 minutes
// How long an active device may go without activity before sweep_telling() expires it.
constexpr std::int64_t kIdleExpiryMs = 7'776'000'000;  // 90 days

// The match is exact. Any other text gives no value, which makes from_row() refuse the row.
std::optional<DeviceState> parse_state(std::string_view text) {
  if (text == "pending") return DeviceState::Pending;
  if (text == "active") return DeviceState::Active;
  if (text == "revoked") return DeviceState::Revoked;
  if (text == "expired") return DeviceState::Expired;
  return std::nullopt;
}

using AllRows = std::expected<std::vector<std::pair<Device, db::TunnelDeviceRow>>, db::DbError>;

bool out_of_use(DeviceState s) { return s == DeviceState::Revoked || s == DeviceState::Expired; }

// b must not be negative, or the subtraction would overflow. A timestamp near the maximum yields
// the maximum, which is below no clock value, so such a row does not become due in a sweep.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

// These texts are passed to the repository by transition() and read back by parse_state(), so the
// two functions must change together.
std::string_view device_state_text(DeviceState state) {
  switch (state) {
    case DeviceState::Pending:
      return "pending";
    case DeviceState::Active:
      return "active";
    case DeviceState::Revoked:
      return "revoked";
    case DeviceState::Expired:
      return "expired";
  }
  return "pending";
}

// Refuses a row as a whole rather than filling gaps: an unknown status, an unknown removal mark, a
// mark on a device that is not revoked, or an id or key that does not decode all give no value.
// Whether the id belongs to the key is not checked here but in verdict().
std::optional<Device> Device::from_row(const db::TunnelDeviceRow& row) {
  auto state = parse_state(row.status);
  if (!state) return std::nullopt;
  std::optional<RemovedBy> removed_by;
  if (row.removed_by) {
    if (*state != DeviceState::Revoked) return std::nullopt;
    if (*row.removed_by == "user") {
      removed_by = RemovedBy::User;
    } else if (*row.removed_by == "device") {
      removed_by = RemovedBy::Device;
    } else {
      return std::nullopt;
    }
  }
  auto id = DeviceId::parse(row.device_id);
  auto key = b64u::decode_exact<32>(row.public_key);
  if (!id || !key) return std::nullopt;
  Device d;
  d.id = *id;
  d.public_key = *key;
  d.name = row.name;
  d.platform = row.platform;
  d.app_version = row.app_version;
  d.state = *state;
  d.in_roster = row.in_roster;
  // Says that a token is stored, not that it can be opened or would pass check_push().
  d.has_push = row.push_token.has_value();
  d.removed_by = removed_by;
  d.removed_at = row.removed_at;
  d.created_at = row.created_at;
  d.last_active_at = row.last_active_at;
  d.status_changed_at = row.status_changed_at;
  return d;
}

// Applied before a registration is stored and again when the roster is built. Lengths are in
// bytes.
std::expected<void, TunnelError> check_push(const PushRegistration& push) {
  const auto provider_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  // The empty test is needed on its own, because all_of is true for an empty range.
  if (push.provider.empty() || push.provider.size() > 32 ||
      !std::ranges::all_of(push.provider, provider_byte))
    return std::unexpected(TunnelError::invalid_input("the push provider is not a provider name"));
  if (push.token.empty() || push.token.size() > 512)
    return std::unexpected(TunnelError::invalid_input("the push token is empty or too long"));
  // The range leaves out the space (0x20) and DEL (0x7F). Bytes from 0x80 up fail whether char is
  // signed or not.
  if (!std::ranges::all_of(push.token, [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return std::unexpected(TunnelError::invalid_input("the push token is not printable ASCII"));
  // A missing environment is accepted; only one that is present must match.
  if (push.env && *push.env != "prod" && *push.env != "sandbox")
    return std::unexpected(TunnelError::invalid_input("the push environment is neither prod nor sandbox"));
  return {};
}

DeviceRegistry::DeviceRegistry(std::shared_ptr<const db::ITunnelRepository> repo, common::DataKey data_key,
                               Clock now_ms)
    : repo_(std::move(repo)),
      data_key_(data_key),
      now_ms_(now_ms ? std::move(now_ms) : Clock(common::now_ms)) {}

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
// away.
DeviceRegistry::~DeviceRegistry() { OPENSSL_cleanse(data_key_.data(), data_key_.size()); }

// ---- reading ----

DeviceRegistry::Db<std::vector<std::pair<Device, db::TunnelDeviceRow>>> DeviceRegistry::read_all() const {
  std::expected<std::vector<db::TunnelDeviceRow>, db::DbError> rows;
  rows = co_await repo_->list_devices();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<Device, db::TunnelDeviceRow>> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // One bad row does not fail the whole read. It is missing from everything built on this
    // result, though: the roster, its size check, eviction and the sweep pass over it.
    auto device = Device::from_row(row);
    if (!device) {
      const std::string shown = db::to_log_text(row);
      common::log_event(*logger(), spdlog::level::err, "a stored device cannot be read; leaving it out",
                        {{"row", shown}});
      continue;
    }
    out.emplace_back(std::move(*device), std::move(row));
  }
  co_return out;
}

DeviceRegistry::Db<std::vector<Device>> DeviceRegistry::list() const {
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(std::move(all.error()));
  std::vector<Device> out;
  out.reserve(all->size());
  for (auto& [device, row] : *all) out.push_back(std::move(device));
  co_return out;
}

// No provider, no token and a token that cannot be opened all look the same to the caller. A value
// that is returned holds the token in the clear, and wiping it is up to whoever receives it.
std::optional<PushRegistration> DeviceRegistry::stored_push(const db::TunnelDeviceRow& row) const {
  if (!row.push_provider || !row.push_token) return std::nullopt;
  // Tokens are stored sealed; a plain one (written before they were) reads as itself.
  auto token = common::open_secret(*row.push_token, data_key_);
  if (!token) return std::nullopt;
  PushRegistration push{*row.push_provider, std::move(*token), row.push_env};
  return push;
}

std::vector<RosterEntry> DeviceRegistry::roster_of(
    const std::vector<std::pair<Device, db::TunnelDeviceRow>>& rows) const {
  std::vector<RosterEntry> out;
  for (const auto& [device, row] : rows) {
    if (!device.in_roster) continue;
    RosterEntry entry{std::nullopt, device.id};
    if (device.state == DeviceState::Active) {
      auto push = stored_push(row);
      // A stored registration that no longer passes the check costs the device its push entry, not
      // its place in the roster. The rejected token is wiped because nobody else will see it.
      if (push && check_push(*push)) {
        entry.push = std::move(push);
      } else if (push) {
        wipe_text(push->token);
      }
    }
    out.push_back(std::move(entry));
  }
  // The entries hold opened tokens, so callers that only measure or inspect them have to wipe them
  // afterwards.
  return out;
}

DeviceRegistry::Db<std::vector<RosterEntry>> DeviceRegistry::roster() const {
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(std::move(all.error()));
  co_return roster_of(*all);
}

DeviceRegistry::Db<std::size_t> DeviceRegistry::roster_len() const {
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(std::move(all.error()));
  // Counts rows directly instead of building the roster, so no token is opened for it.
  co_return static_cast<std::size_t>(
      std::ranges::count_if(*all, [](const auto& pair) { return pair.first.in_roster; }));
}

DeviceRegistry::Db<bool> DeviceRegistry::has_retained() const {
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(std::move(all.error()));
  co_return std::ranges::any_of(*all, [](const auto& pair) {
    const Device& d = pair.first;
    // The same condition by which evict_one_retained() picks its candidates, so true means an
    // eviction has something to take.
    return d.in_roster && out_of_use(d.state) && !d.removed_by;
  });
}

// Looks the device up by the id derived from its key. Unknown is answered only when the lookup
// worked and found no row; whatever cannot be settled, such as a storage error, an unreadable row,
// a key mismatch or a device still pending, is answered Busy. The device itself goes along with
// Active alone.
boost::asio::awaitable<Verdict> DeviceRegistry::verdict(Bytes32 public_key) const {
  const DeviceId id = device_id_of(public_key);
  const std::string shown = id.log();
  const std::string id_text = id.text();
  std::expected<std::optional<db::TunnelDeviceRow>, db::DbError> row;
  row = co_await repo_->get_device(id_text);
  if (!row) {
    const std::string error = row.error().to_string();
    common::log_event(*logger(), spdlog::level::warn, "the device lookup failed; answering busy",
                      {{"device", shown}, {"error", error}});
    co_return Verdict{Verdict::Kind::Busy, std::nullopt};
  }
  if (!row->has_value()) co_return Verdict{Verdict::Kind::Unknown, std::nullopt};
  auto device = Device::from_row(**row);
  if (!device) {
    common::log_event(*logger(), spdlog::level::err, "a stored device cannot be read; answering busy",
                      {{"device", shown}});
    co_return Verdict{Verdict::Kind::Busy, std::nullopt};
  }
  // The row was found by the id, so the full key is compared as well before the stored state is
  // taken to apply to this key.
  if (device->public_key != public_key) {
    common::log_event(*logger(), spdlog::level::err,
                      "a stored device key does not match its identifier; answering busy",
                      {{"device", shown}});
    co_return Verdict{Verdict::Kind::Busy, std::nullopt};
  }
  switch (device->state) {
    case DeviceState::Active:
      co_return Verdict{Verdict::Kind::Active, std::move(device)};
    case DeviceState::Revoked:
      co_return Verdict{Verdict::Kind::Revoked, std::nullopt};
    case DeviceState::Expired:
      co_return Verdict{Verdict::Kind::Expired, std::nullopt};
    case DeviceState::Pending:
      break;
  }
  co_return Verdict{Verdict::Kind::Busy, std::nullopt};
}

// An error means that there is no active device with this id or that storage failed. Success with
// an empty value means the device is active but has no registration that can be read.
DeviceRegistry::Result<std::optional<PushRegistration>> DeviceRegistry::push_of(DeviceId id) const {
  const std::string id_text = id.text();
  std::expected<std::optional<db::TunnelDeviceRow>, db::DbError> row;
  row = co_await repo_->get_device(id_text);
  if (!row) co_return std::unexpected(TunnelError::storage(std::move(row.error())));
  if (!row->has_value() || (*row)->status != "active")
    co_return std::unexpected(TunnelError::device_not_found());
  co_return stored_push(**row);
}

DeviceRegistry::Db<std::optional<std::string>> DeviceRegistry::lang_of(DeviceId id) const {
  const std::string id_text = id.text();
  co_return co_await repo_->device_lang(id_text);
}

DeviceRegistry::Db<std::vector<db::TunnelAuditRow>> DeviceRegistry::audit_list(
    std::optional<std::int64_t> before_id, std::uint32_t limit) const {
  co_return co_await repo_->audit_list(before_id, limit);
}

// ---- writing ----

DeviceRegistry::Result<void> DeviceRegistry::add_pending(Bytes32 public_key, std::string offered_name,
                                                         std::string fallback_name, std::string platform,
                                                         std::string app_version) {
  // Checked before the lock is taken, so a name that is too long does not wait behind other
  // writers.
  auto name = sanitize_device_name(offered_name, fallback_name);
  if (!name) co_return std::unexpected(TunnelError::invalid_input("the device name is too long"));
  const DeviceId id = device_id_of(public_key);
  common::async::Mutex::Guard guard;
  // Held by guard until the coroutine ends, and so across the insert. Released earlier, another
  // writer could use up the room just measured.
  guard = co_await write_lock_.lock();
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(TunnelError::storage(std::move(all.error())));
  auto entries = roster_of(*all);
  // The new device is measured without a push registration. Adding one later is measured again in
  // set_push().
  entries.push_back(RosterEntry{std::nullopt, id});
  // Measured with 4294967295, the largest value the first argument can take, rather than with a
  // current number.
  std::string text = ctl::devices_set(std::numeric_limits<std::uint32_t>::max(), entries);
  // A text of exactly 65,519 bytes still fits; 65,520 is refused.
  const bool too_long = text.size() > kMaxRosterText;
  // The text and the entries contain opened tokens. Both are wiped before the size result is acted
  // on, so the refusal path leaves none behind either.
  wipe_text(text);
  for (auto& e : entries) {
    if (e.push) wipe_text(e.push->token);
  }
  if (too_long) co_return std::unexpected(TunnelError::roster_full());
  db::TunnelPendingDevice row{id.text(), b64u::encode(public_key), std::move(*name), std::move(platform),
                              std::move(app_version)};
  std::expected<bool, db::DbError> inserted;
  inserted = co_await repo_->insert_pending_device(std::move(row));
  if (!inserted) co_return std::unexpected(TunnelError::storage(std::move(inserted.error())));
  // False from the insert means that no row was added because the device is already stored.
  if (!*inserted) co_return std::unexpected(TunnelError::invalid_input("this device key is already known"));
  co_return std::expected<void, TunnelError>{};
}

DeviceRegistry::Db<bool> DeviceRegistry::transition(DeviceId id, DeviceState from, DeviceState to) const {
  const std::string id_text = id.text();
  std::string from_text(device_state_text(from));
  std::string to_text(device_state_text(to));
  co_return co_await repo_->transition_device(id_text, std::move(from_text), std::move(to_text));
}

DeviceRegistry::Db<bool> DeviceRegistry::discard_pending(DeviceId id) const {
  const std::string id_text = id.text();
  co_return co_await repo_->delete_pending_device(id_text);
}

// Tries the change first and reads the row only if nothing changed, to tell why. A device already
// revoked or expired counts as success with AlreadyOutOfUse; one that is missing or still pending
// gives device_not_found.
DeviceRegistry::Result<Revoked> DeviceRegistry::revoke(DeviceId id) const {
  const std::string id_text = id.text();
  std::expected<bool, db::DbError> changed;
  changed = co_await transition(id, DeviceState::Active, DeviceState::Revoked);
  if (!changed) co_return std::unexpected(TunnelError::storage(std::move(changed.error())));
  if (*changed) co_return Revoked::Now;
  std::expected<std::optional<db::TunnelDeviceRow>, db::DbError> row;
  row = co_await repo_->get_device(id_text);
  if (!row) co_return std::unexpected(TunnelError::storage(std::move(row.error())));
  if (row->has_value() && ((*row)->status == "revoked" || (*row)->status == "expired"))
    co_return Revoked::AlreadyOutOfUse;
  co_return std::unexpected(TunnelError::device_not_found());
}

DeviceRegistry::Db<bool> DeviceRegistry::mark_notified(DeviceId id) {
  const std::string id_text = id.text();
  std::expected<std::optional<db::TunnelDeviceRow>, db::DbError> row;
  row = co_await repo_->get_device(id_text);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!row->has_value()) co_return false;
  const auto& r = **row;
  // A device still in use, or one already off the roster, is left alone and reported as no change.
  if (!(r.status == "revoked" || r.status == "expired") || !r.in_roster) co_return false;
  std::expected<bool, db::DbError> changed;
  changed = co_await repo_->set_device_in_roster(id_text, false);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // Recorded only if this call took the device out and it carries a removal mark. A device without
  // a mark leaves the roster without an epoch.
  if (*changed && r.removed_by) departed(id);
  co_return *changed;
}

DeviceRegistry::Db<bool> DeviceRegistry::forget(DeviceId id) const {
  const std::string id_text = id.text();
  std::expected<db::TunnelForgetOutcome, db::DbError> outcome;
  outcome = co_await repo_->forget_device(id_text, now_ms_());
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Both forgotten outcomes count as true, whether or not the device was active at the time; any
  // other outcome is false.
  co_return *outcome == db::TunnelForgetOutcome::ForgottenWhileActive ||
      *outcome == db::TunnelForgetOutcome::ForgottenWhileInactive;
}

// Each of the two outcomes that take the device out now records a departure. AlreadyRemoved does
// not, so an epoch recorded earlier stays as it was.
DeviceRegistry::Result<ForceRemoved> DeviceRegistry::force_remove(DeviceId id) {
  const std::string id_text = id.text();
  std::expected<db::TunnelForceRemoval, db::DbError> outcome;
  outcome = co_await repo_->force_remove_device(id_text, now_ms_());
  if (!outcome) co_return std::unexpected(TunnelError::storage(std::move(outcome.error())));
  switch (*outcome) {
    case db::TunnelForceRemoval::RemovedWhileRevoked:
    case db::TunnelForceRemoval::RemovedWhileExpired:
      departed(id);
      co_return ForceRemoved::TakenOut;
    case db::TunnelForceRemoval::AlreadyRemoved:
      co_return ForceRemoved::AlreadyOut;
    case db::TunnelForceRemoval::NotRevoked:
      co_return std::unexpected(TunnelError::not_removable());
    case db::TunnelForceRemoval::UnknownDevice:
      break;
  }
  co_return std::unexpected(TunnelError::device_not_found());
}

DeviceRegistry::Db<bool> DeviceRegistry::retire_from_roster(DeviceId id) {
  const std::string id_text = id.text();
  std::expected<std::optional<db::TunnelDeviceRow>, db::DbError> row;
  row = co_await repo_->get_device(id_text);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // For devices with a removal mark only; those without one leave through evict_one_retained(),
  // mark_notified() or the sweep.
  if (!row->has_value() || !(*row)->removed_by || !(*row)->in_roster) co_return false;
  std::expected<bool, db::DbError> changed;
  changed = co_await repo_->set_device_in_roster(id_text, false);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (*changed) departed(id);
  co_return *changed;
}

// Frees one roster place by taking out the device that went out of use longest ago. False means
// there was no candidate or the repository changed nothing.
DeviceRegistry::Db<bool> DeviceRegistry::evict_one_retained() const {
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(std::move(all.error()));
  // Points into all, which is not modified below, so it stays valid until the id is copied out.
  const Device* chosen = nullptr;
  for (const auto& [device, row] : *all) {
    if (!device.in_roster || !out_of_use(device.state) || device.removed_by) continue;
    // Equal times are settled by the smaller id, so the choice does not depend on row order. With
    // changes at 500, 300 and 300, one of the two at 300 goes, the one whose id bytes sort first.
    if (chosen == nullptr || device.status_changed_at < chosen->status_changed_at ||
        (device.status_changed_at == chosen->status_changed_at && device.id.bytes() < chosen->id.bytes()))
      chosen = &device;
  }
  if (chosen == nullptr) co_return false;
  std::string chosen_text = chosen->id.text();
  co_return co_await repo_->set_device_in_roster(std::move(chosen_text), false);
}

DeviceRegistry::Db<bool> DeviceRegistry::sweep_telling(std::int64_t now_ms,
                                                       std::function<void(const DeviceId&)> expired) {
  AllRows all;
  all = co_await read_all();
  if (!all) co_return std::unexpected(std::move(all.error()));
  bool changed_any = false;
  // Each row takes one of two paths: devices out of use but still listed are checked for leaving
  // the roster, and active ones for expiring. Pending devices and those already off the roster are
  // passed over.
  for (const auto& [device, row] : *all) {
    if (out_of_use(device.state) && device.in_roster) {
      // The comparison is strict: a status change at 0 is kept at now_ms = 2,592,000,000 and taken
      // out one millisecond later.
      if (!device.removed_by && saturating_add(device.status_changed_at, kRetentionMs) < now_ms) {
        std::expected<bool, db::DbError> changed;
        std::string device_text = device.id.text();
        changed = co_await repo_->set_device_in_roster(std::move(device_text), false);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        changed_any = changed_any || *changed;
        continue;
      }
      // Only a removal by the device itself ends through time. One marked as removed by the user
      // stays listed here until another method takes it out.
      if (device.removed_by == RemovedBy::Device &&
          saturating_add(device.removed_at.value_or(0), kForgetSettleMs) < now_ms) {
        std::expected<bool, db::DbError> changed;
        // Goes through retire_from_roster() instead of the repository, so that the departure gets
        // its epoch.
        changed = co_await retire_from_roster(device.id);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        changed_any = changed_any || *changed;
      }
      continue;
    }
    if (device.state == DeviceState::Active) {
      // The later of creation and last activity counts, so a device that has not been active yet
      // gets its 90 days from creation.
      const std::int64_t last = std::max(device.created_at, device.last_active_at.value_or(0));
      if (saturating_add(last, kIdleExpiryMs) < now_ms) {
        std::expected<bool, db::DbError> changed;
        changed = co_await transition(device.id, DeviceState::Active, DeviceState::Expired);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        // The callback runs only if this call made the change. A device that left the active state
        // after the rows were read is not reported as expired.
        if (*changed) {
          changed_any = true;
          if (expired) expired(device.id);
        }
      }
    }
  }
  co_return changed_any;
}

// A new registration is checked, measured against the roster limit, sealed and stored. An empty
// one goes straight to the write without the lock, since clearing a registration cannot lengthen
// the roster. Each exit that refuses a registration wipes its token first.
DeviceRegistry::Result<void> DeviceRegistry::set_push(DeviceId id, std::optional<PushRegistration> push) {
  const std::string id_text = id.text();
  std::optional<db::TunnelPushFields> fields;
  // Declared outside the branch so that the lock lasts until after the write at the end.
  common::async::Mutex::Guard guard;
  if (push) {
    if (auto ok = check_push(*push); !ok) {
      wipe_text(push->token);
      co_return std::unexpected(ok.error());
    }
    guard = co_await write_lock_.lock();
    AllRows all;
    all = co_await read_all();
    if (!all) {
      wipe_text(push->token);
      co_return std::unexpected(TunnelError::storage(std::move(all.error())));
    }
    auto entries = roster_of(*all);
    bool too_long = false;
    for (auto& entry : entries) {
      // A device that is not in the roster matches no entry and is not measured. Whether it exists
      // is then decided by the result of the write.
      if (entry.device != id) continue;
      // The old token is wiped before the assignment, which could otherwise leave it in released
      // memory.
      if (entry.push) wipe_text(entry.push->token);
      entry.push = *push;
      std::string text = ctl::devices_set(std::numeric_limits<std::uint32_t>::max(), entries);
      too_long = text.size() > kMaxRosterText;
      wipe_text(text);
      break;
    }
    // Covers the other devices' tokens as well as the copy of the new one put in for measuring.
    for (auto& entry : entries) {
      if (entry.push) wipe_text(entry.push->token);
    }
    if (too_long) {
      wipe_text(push->token);
      co_return std::unexpected(TunnelError::push_no_room());
    }
    auto sealed = common::seal_secret(push->token, data_key_);
    // The clear token is needed up to the sealing and is wiped before the result is looked at, so
    // a failed sealing leaves no copy in push either.
    wipe_text(push->token);
    if (!sealed) co_return std::unexpected(TunnelError::random_unavailable());
    fields = db::TunnelPushFields{std::move(push->provider), std::move(*sealed), std::move(push->env)};
  }
  std::expected<bool, db::DbError> changed;
  changed = co_await repo_->set_device_push(id_text, std::move(fields));
  if (!changed) co_return std::unexpected(TunnelError::storage(std::move(changed.error())));
  if (!*changed) co_return std::unexpected(TunnelError::device_not_found());
  co_return std::expected<void, TunnelError>{};
}

DeviceRegistry::Db<bool> DeviceRegistry::touch_with_lang(DeviceId id, std::optional<std::string> lang) const {
  const std::string id_text = id.text();
  if (!lang) co_return co_await repo_->touch_device(id_text);
  co_return co_await repo_->touch_device_with_lang(id_text, std::move(*lang));
}

// The name is stored as given: no cleaning or length check happens here, so the caller must have
// done both.
DeviceRegistry::Db<bool> DeviceRegistry::rename(DeviceId id, std::string cleaned_name) const {
  const std::string id_text = id.text();
  co_return co_await repo_->set_device_name(id_text, std::move(cleaned_name));
}

DeviceRegistry::Db<bool> DeviceRegistry::remove_retired(DeviceId id) const {
  const std::string id_text = id.text();
  co_return co_await repo_->delete_retired_device(id_text);
}

DeviceRegistry::Db<std::uint64_t> DeviceRegistry::retire_removed() const {
  co_return co_await repo_->retire_removed_devices(now_ms_());
}

DeviceRegistry::Db<std::uint64_t> DeviceRegistry::forget_all() const {
  co_return co_await repo_->delete_all_devices();
}

// ---- departures ----

void DeviceRegistry::departed(const DeviceId& id) {
  std::lock_guard hold(departures_mutex_);
  // Stops at the maximum instead of wrapping to 0, which would make a later departure look older
  // than earlier ones.
  if (epoch_ < std::numeric_limits<std::uint64_t>::max()) ++epoch_;
  // A device that leaves again gets the newer epoch. With epoch_ at 4, the next departure is
  // stamped 5 and roster_epoch() then returns 5.
  left_[id] = epoch_;
}

std::uint64_t DeviceRegistry::roster_epoch() const {
  std::lock_guard hold(departures_mutex_);
  return epoch_;
}

// No value means that no departure of this device is on record, which is different from an epoch
// of 0.
std::optional<std::uint64_t> DeviceRegistry::left_at_epoch(const DeviceId& id) const {
  std::lock_guard hold(departures_mutex_);
  const auto it = left_.find(id);
  if (it == left_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mirbex::tunnel
