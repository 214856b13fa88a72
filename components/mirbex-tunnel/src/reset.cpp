// Resetting remote control: every device revoked and forgotten, the relay
// told that none is left, a new desktop key, and the old key's link gone.

#include <boost/asio/this_coro.hpp>
#include <set>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/within.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/service.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel::reset {

namespace {

// Those of `revoked` still in the roster; all of them when the list cannot
// be read.
asio::awaitable<std::uint64_t> unconfirmed(std::shared_ptr<DeviceRegistry> registry,
                                           std::vector<DeviceId> revoked) {
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry->list();
  if (!listed) co_return revoked.size();
  // Restricts the count to this reset's devices: one revoked earlier and still in the roster is
  // not counted.
  const std::set<DeviceId> ids(revoked.begin(), revoked.end());
  std::uint64_t n = 0;
  for (const Device& d : *listed)
    if (d.in_roster && ids.contains(d.id)) ++n;
  co_return n;
}

// The revoked devices' channels ended, then no acknowledgement being recorded.
asio::awaitable<void> revocations_heard(std::shared_ptr<ChannelManager> channels,
                                        std::shared_ptr<Revoker> revoker, std::vector<DeviceId> ended) {
  // The order matters: a channel that is still live can bring in one more acknowledgement, so
  // waiting for the recordings first could end too early.
  co_await channels->channels_ended(std::move(ended));
  co_await revoker->acknowledgements_recorded();
}

asio::awaitable<bool> declare_empty(Supervisor supervisor) {
  std::expected<void, RequestError> declared;
  declared = co_await supervisor.sync_roster();
  co_return declared.has_value();
}

// Waits until the link authenticates with `id`, or with nothing.
asio::awaitable<bool> old_link_gone(Supervisor supervisor, DesktopId id) {
  LinkStatusWatch watch = supervisor.status();
  for (;;) {
    // The status is read before the identity, so that a change of link between the two is not lost
    // to the wait below.
    static_cast<void>(watch.get());
    const auto in_use = supervisor.identity_in_use();
    if (!in_use || *in_use == id) co_return true;
    bool changed = false;
    changed = co_await watch.changed();
    // The watch has ended, so no further status will come; this counts as the old link being gone.
    if (!changed) co_return true;
  }
}

}  // namespace

asio::awaitable<bool> tell_the_relay(ResetDeps deps) {
  if (!deps.link) co_return false;
  std::expected<IdentityStore::Loaded, TunnelError> loaded;
  loaded = co_await deps.identity->load();
  // With no stored identity, or with remote control turned off, no connection is attempted.
  if (!loaded || !*loaded || !(*loaded)->second.enabled) co_return false;
  const Supervisor supervisor = deps.link->supervisor;
  // Keeps the link wanted both while it comes online and while the empty roster is declared; it is
  // given back once the answer or the time limit has come.
  LinkHold hold = supervisor.hold();
  std::optional<RelayHandle> link;
  link = co_await supervisor.online(deps.limits.online);
  if (!link) co_return false;
  std::optional<bool> told;
  // Running out of time gives an empty optional, which is reported as not told, the same as a
  // refusal.
  told = co_await common::async::result_within(nullptr, deps.limits.roster, declare_empty(supervisor));
  hold.release();
  co_return told.value_or(false);
}

asio::awaitable<std::expected<ResetDone, ResetFailed>> reset_remote_control(ResetDeps deps) {
  // No pairing window opens, and none is being committed, until the reset ends.
  std::optional<common::async::Mutex::Guard> paused;
  if (deps.link) {
    // Starts as an error because there is no guard to begin with; the next line overwrites it.
    std::expected<common::async::Mutex::Guard, TunnelError> gate = std::unexpected(TunnelError::no_answer());
    gate = co_await deps.link->pairing->pause();
    if (!gate) co_return std::unexpected(ResetFailed(TunnelError::busy()));
    // The guard lives until this coroutine returns, on the failing paths too.
    paused.emplace(std::move(*gate));
  }
  std::expected<RevokedAll, TunnelError> all;
  all = co_await deps.revoker->revoke_all_unpaired();
  if (!all)
    co_return std::unexpected(ResetFailed(ResetHalfWay{ResetStep::Revoke, std::move(all.error()), 0, 0, 0}));
  const std::uint64_t revoked = all->revoked.size();
  const std::uint64_t not_revoked = all->failed.size();
  // Only devices that had a live channel can still acknowledge, so there is no wait when none was
  // ended.
  if (deps.link && !all->ended.empty()) {
    bool heard = false;
    heard = co_await common::async::within(nullptr, deps.limits.acknowledgements,
                                           revocations_heard(deps.link->channels, deps.revoker, all->ended));
    // Whether the wait was cut short makes no difference here, as the registry is asked next which
    // devices are still in the roster.
    static_cast<void>(heard);
  }
  std::uint64_t left = 0;
  // Has to come before forget_all, which removes the devices that are counted here.
  left = co_await unconfirmed(deps.registry, all->revoked);
  // One failed revocation stops the reset while the devices are still stored. With five active
  // devices, one failing and one of the other four having left the roster, the result says revoked
  // 4, left 3, not revoked 1, with the error of the last failure.
  if (!all->failed.empty())
    co_return std::unexpected(
        ResetFailed(ResetHalfWay{ResetStep::Revoke, all->failed.back().second, revoked, left, not_revoked}));

  std::expected<std::uint64_t, db::DbError> forgotten;
  forgotten = co_await deps.registry->forget_all();
  if (!forgotten) {
    auto error = TunnelError::storage(std::move(forgotten.error()));
    common::log_event(*logger(), spdlog::level::err,
                      "the devices could not be removed; remote control was not reset",
                      {{"error", error.display()}});
    co_return std::unexpected(
        ResetFailed(ResetHalfWay{ResetStep::RemoveDevices, std::move(error), revoked, left, not_revoked}));
  }

  bool told = false;
  // Placed between the two changes on purpose: the registry is already empty, so an empty roster
  // is declared, and the identity is still the old one, under which the relay knows the devices. A
  // failure here does not stop the reset.
  told = co_await tell_the_relay(deps);

  std::expected<std::optional<SharedIdentity>, TunnelError> replaced;
  replaced = co_await deps.identity->reset();
  if (!replaced) {
    common::log_event(*logger(), spdlog::level::err,
                      "the desktop key could not be replaced; remote control has no device and its old key",
                      {{"error", replaced.error().display()}});
    co_return std::unexpected(ResetFailed(
        ResetHalfWay{ResetStep::NewKey, std::move(replaced.error()), revoked, left, not_revoked}));
  }
  ResetDone done;
  done.revoked = revoked;
  done.unconfirmed = left;
  // An empty optional means that no new key was made.
  done.new_key = replaced->has_value();
  // Without a new key the relay counts as cleared even though it was not told: told false and
  // new_key false still give true.
  done.relay_cleared = told || !done.new_key;
  done.old_link_released = true;
  if (deps.link) {
    const Supervisor supervisor = deps.link->supervisor;
    // Wakes the supervisor so that it acts on the changed identity now; the wait below depends on
    // the old link being dropped.
    supervisor.wake();
    std::optional<bool> gone;
    if (done.new_key) {
      gone = co_await common::async::result_within(nullptr, deps.limits.old_link,
                                                   old_link_gone(supervisor, (**replaced)->id));
    } else {
      gone = true;
    }
    // The time ran out. The devices and the key are already replaced, so this is reported in the
    // result and not as a failure.
    if (!gone) {
      logger()->warn("the connection of the old desktop key is still there; pairing is refused on it");
      done.old_link_released = false;
    }
    // Done while the pairing guard is still held, so no new window can open in between.
    deps.link->pairing->clear();
  }
  common::log_event(*logger(), spdlog::level::info, "remote control was reset",
                    {{"revoked", done.revoked},
                     {"unconfirmed", done.unconfirmed},
                     {"relay_cleared", done.relay_cleared},
                     {"new_key", done.new_key},
                     {"old_link_released", done.old_link_released}});
  co_return done;
}

}  // namespace mirbex::tunnel::reset
