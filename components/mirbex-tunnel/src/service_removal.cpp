// Taking devices out of use: revoking one or all, and the three removals
// (revoke-and-remove, force-remove, delete).

#include "service_removal.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "service_running.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

namespace {

// The stored device, pending ones left out.
asio::awaitable<std::expected<Device, TunnelError>> stored(std::shared_ptr<DeviceRegistry> registry,
                                                           DeviceId id) {
  // The registry is asked for the full list and the match is moved out of it. A pending device
  // gets the same answer as an id that does not exist, so the removals below cannot act on one.
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry->list();
  if (!listed) co_return std::unexpected(TunnelError::storage(std::move(listed.error())));
  for (Device& d : *listed)
    if (d.id == id && d.state != DeviceState::Pending) co_return std::move(d);
  co_return std::unexpected(TunnelError::device_not_found());
}

// The longest that a revoke-and-remove waits for the device to acknowledge its revocation before
// it goes on to remove it by force.
constexpr std::chrono::seconds kAcknowledgeWithin{6};

}  // namespace

// Waits for the revocation itself but not for the device to acknowledge it: the notice that comes
// back is dropped. The Retired value is dropped too, so a call that found nothing live still
// succeeds.
asio::awaitable<std::expected<void, TunnelError>> TunnelService::revoke_device(DeviceId id) {
  std::expected<std::pair<Retired, NoticeWait>, TunnelError> revoked;
  revoked = co_await revoker_->revoke_watching(id);
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  co_return std::expected<void, TunnelError>{};
}

// Holds the operation lock and, if there is a pairing window, its pause gate as well, both until
// the revocation has ended. This keeps a new device from being paired while the others are being
// revoked.
asio::awaitable<std::expected<RevokedAll, TunnelError>> TunnelService::revoke_all_devices() {
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::optional<common::async::Mutex::Guard> paused;
  if (auto window = pairing()) {
    std::expected<common::async::Mutex::Guard, TunnelError> gate = std::unexpected(TunnelError::no_answer());
    gate = co_await window->pause();
    if (!gate) {
      // InvalidInput from pause is turned into busy for the caller; other errors pass through
      // unchanged. In both cases nothing has been revoked yet.
      if (gate.error().kind() == TunnelError::Kind::InvalidInput)
        co_return std::unexpected(TunnelError::busy());
      co_return std::unexpected(std::move(gate.error()));
    }
    // Moved into the outer optional so that the gate outlives this block; a guard local to the
    // block would let pairing resume before revoke_all_unpaired runs.
    paused.emplace(std::move(*gate));
  }
  std::expected<RevokedAll, TunnelError> all;
  all = co_await revoker_->revoke_all_unpaired();
  co_return all;
}

// Loops because the end of another removal does not hand over the claim: several callers may wake
// together, and only one gets the Turn from take while the rest wait again. The outcome waited for
// is ignored, since a force removal reports its own result.
asio::awaitable<std::expected<ForceRemoved, TunnelError>> TunnelService::force_remove_device(DeviceId id) {
  for (;;) {
    InFlight::Taken taken = in_flight_->take(id);
    if (auto* other = std::get_if<std::shared_ptr<RemovalOutcome>>(&taken)) {
      auto waiting = *other;
      std::optional<RevokeAndRemove> ignored;
      ignored = co_await waiting->wait();
      continue;
    }
    std::expected<ForceRemoved, TunnelError> removed;
    removed = co_await force(id);
    co_return removed;
  }
}

// Callers for the same device share one run. If A holds the turn and B arrives, B waits and
// returns A's published outcome. If A failed, B sees no value, loops and tries to take the turn
// itself.
asio::awaitable<std::expected<RevokeAndRemove, TunnelError>> TunnelService::revoke_and_remove_device(
    DeviceId id) {
  for (;;) {
    InFlight::Taken taken = in_flight_->take(id);
    if (auto* other = std::get_if<std::shared_ptr<RemovalOutcome>>(&taken)) {
      auto waiting = *other;
      std::optional<RevokeAndRemove> seen;
      seen = co_await waiting->wait();
      if (seen) co_return *seen;
      continue;
    }
    // A reference, so the Turn stays inside taken and the claim lasts until this coroutine
    // returns. Only a success is published, and that happens before the Turn's destructor wakes
    // the waiters, so they find the value in place.
    const InFlight::Turn& turn = std::get<InFlight::Turn>(taken);
    std::expected<RevokeAndRemove, TunnelError> outcome = std::unexpected(TunnelError::no_answer());
    outcome = co_await carry_out(id);
    if (outcome) turn.publish(*outcome);
    co_return outcome;
  }
}

// An active device is first revoked and given time to acknowledge; one already retired goes
// straight to the forced removal. The caller must hold the device's turn, as nothing here keeps
// two runs apart.
asio::awaitable<std::expected<RevokeAndRemove, TunnelError>> TunnelService::carry_out(DeviceId id) {
  std::expected<Device, TunnelError> device = std::unexpected(TunnelError::no_answer());
  device = co_await stored(registry_, id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  if (device->state == DeviceState::Active) {
    std::expected<std::pair<Retired, NoticeWait>, TunnelError> revoked;
    revoked = co_await revoker_->revoke_watching(id);
    if (!revoked) co_return std::unexpected(std::move(revoked.error()));
    bool told = false;
    // With NoneLive there is no wait and told stays false, which leads on to the forced removal
    // below.
    if (revoked->first != Retired::NoneLive) told = co_await revoked->second.within(kAcknowledgeWithin);
    // Acknowledgements still being recorded must be finished before the device is read again, or
    // the check below would judge it by an older state.
    co_await revoker_->acknowledgements_recorded();
    device = co_await stored(registry_, id);
    if (!device) co_return std::unexpected(std::move(device.error()));
    // Being told is not enough: the device must also have left the roster and carry no removed_by
    // mark. If one of the three fails, for example because the wait ran out, the device is removed
    // by force.
    if (told && !device->in_roster && !device->removed_by) co_return RevokeAndRemove::Notified;
  }
  std::expected<ForceRemoved, TunnelError> removed;
  removed = co_await force(id);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return RevokeAndRemove::Removed;
}

// Only TakenOut has follow-up work; an error or another result goes back as it is. The registry is
// changed first, so allowances are forgotten and clients notified only for a device that is really
// out. The log gets the first eight characters of the id.
asio::awaitable<std::expected<ForceRemoved, TunnelError>> TunnelService::force(DeviceId id) {
  std::expected<ForceRemoved, TunnelError> removed;
  removed = co_await registry_->force_remove(id);
  if (!removed || *removed != ForceRemoved::TakenOut) co_return removed;
  allowances_->forget_device(id);
  common::log_event(*logger(), spdlog::level::info,
                    "a device was removed before it was told; it will not be wiped remotely",
                    {{"device", id.text().substr(0, 8)}});
  notifier_->now();
  co_await declare_removal();
  co_return removed;
}

// Passes the changed roster to the supervisor, if there is one. A roster in the Failed state needs
// a retry, which also says whether the roster is now empty; if the roster cannot be read, false is
// passed, so a read error is never taken for an empty roster. In other states a resync is enough.
asio::awaitable<void> TunnelService::declare_removal() {
  const auto link = supervisor();
  if (!link) co_return;
  if (link->roster_state().kind == RosterState::Kind::Failed) {
    std::expected<std::vector<RosterEntry>, db::DbError> roster;
    roster = co_await registry_->roster();
    link->retry_roster(roster.has_value() && roster->empty());
    co_return;
  }
  link->resync_roster();
}

asio::awaitable<std::expected<void, TunnelError>> TunnelService::delete_device(DeviceId id) {
  std::expected<bool, db::DbError> deleted;
  deleted = co_await registry_->remove_retired(id);
  if (!deleted) co_return std::unexpected(TunnelError::storage(std::move(deleted.error())));
  // A false result does not say why nothing was deleted, so the row is read to tell the two cases
  // apart: no row means the device is unknown, a row means it exists but may not be deleted in its
  // present state.
  if (!*deleted) {
    std::expected<std::optional<db::TunnelDeviceRow>, db::DbError> row;
    row = co_await repo_->get_device(id.text());
    if (!row) co_return std::unexpected(TunnelError::storage(std::move(row.error())));
    if (!*row) co_return std::unexpected(TunnelError::device_not_found());
    co_return std::unexpected(TunnelError::not_removable());
  }
  notifier_->now();
  co_return std::expected<void, TunnelError>{};
}

}  // namespace mirbex::tunnel
