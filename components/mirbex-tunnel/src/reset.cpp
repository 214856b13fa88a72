// Resetting remote control: every device revoked and forgotten, the relay
// told that none is left, a new desktop key, and the old key's link gone.

#include <boost/asio/this_coro.hpp>
#include <set>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/tunnel/service.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel::reset {

namespace {

template <class T>
asio::awaitable<void> into_slot(std::shared_ptr<std::optional<T>> slot, asio::awaitable<T> work) {
  T value = co_await std::move(work);
  slot->emplace(std::move(value));
}

// `work` on a task of its own for at most `limit`; none when it did not end
// in time (it is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<std::optional<T>>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto task = common::async::spawn(executor, into_slot<T>(slot, std::move(work)), "tunnel-reset-wait");
  std::optional<common::async::TaskOutcome> ended;
  ended = co_await task.join_for(limit);
  if (!ended) {
    task.cancel();
    static_cast<void>(co_await task.join());
    co_return std::nullopt;
  }
  co_return std::move(*slot);
}

struct RevokedAll {
  std::vector<DeviceId> revoked;
  std::vector<std::pair<DeviceId, TunnelError>> failed;
  std::uint64_t discarded = 0;
};

// Pending devices discarded, active ones revoked, the others left; one that
// fails is logged and the others go on.
asio::awaitable<std::expected<RevokedAll, TunnelError>> revoke_all(std::shared_ptr<DeviceRegistry> registry) {
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry->list();
  if (!listed) co_return std::unexpected(TunnelError::storage(std::move(listed.error())));
  RevokedAll all;
  for (const Device& d : *listed) {
    if (d.state == DeviceState::Pending) {
      std::expected<bool, db::DbError> gone;
      gone = co_await registry->discard_pending(d.id);
      if (!gone) {
        auto error = TunnelError::storage(std::move(gone.error()));
        common::log_event(*logger(), spdlog::level::err, "a device could not be revoked with the others",
                          {{"device", d.id.log()}, {"error", error.display()}});
        all.failed.emplace_back(d.id, std::move(error));
      } else if (*gone) {
        ++all.discarded;
      }
    } else if (d.state == DeviceState::Active) {
      std::expected<Revoked, TunnelError> revoked;
      revoked = co_await registry->revoke(d.id);
      if (!revoked) {
        common::log_event(*logger(), spdlog::level::err, "a device could not be revoked with the others",
                          {{"device", d.id.log()}, {"error", revoked.error().display()}});
        all.failed.emplace_back(d.id, std::move(revoked.error()));
      } else if (*revoked == Revoked::Now) {
        common::log_event(*logger(), spdlog::level::info, "device revoked", {{"device", d.id.log()}});
        all.revoked.push_back(d.id);
      }
    }
  }
  co_return all;
}

// Those of `revoked` still in the roster; all of them when the list cannot
// be read.
asio::awaitable<std::uint64_t> unconfirmed(std::shared_ptr<DeviceRegistry> registry,
                                           std::vector<DeviceId> revoked) {
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry->list();
  if (!listed) co_return revoked.size();
  const std::set<DeviceId> ids(revoked.begin(), revoked.end());
  std::uint64_t n = 0;
  for (const Device& d : *listed)
    if (d.in_roster && ids.contains(d.id)) ++n;
  co_return n;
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
    static_cast<void>(watch.get());
    const auto in_use = supervisor.identity_in_use();
    if (!in_use || *in_use == id) co_return true;
    bool changed = false;
    changed = co_await watch.changed();
    if (!changed) co_return true;
  }
}

}  // namespace

asio::awaitable<bool> tell_the_relay(ResetDeps deps) {
  if (!deps.link) co_return false;
  std::expected<IdentityStore::Loaded, TunnelError> loaded;
  loaded = co_await deps.identity->load();
  if (!loaded || !*loaded || !(*loaded)->second.enabled) co_return false;
  const Supervisor supervisor = deps.link->supervisor;
  LinkHold hold = supervisor.hold();
  std::optional<RelayHandle> link;
  link = co_await supervisor.online(deps.limits.online);
  if (!link) co_return false;
  std::optional<bool> told;
  told = co_await within(declare_empty(supervisor), deps.limits.roster);
  hold.release();
  co_return told.value_or(false);
}

asio::awaitable<std::expected<ResetDone, ResetFailed>> reset_remote_control(ResetDeps deps) {
  // Pairing windows open only with the pairing administration, which is not
  // part of this service yet: there is none to pause.
  std::expected<RevokedAll, TunnelError> all;
  all = co_await revoke_all(deps.registry);
  if (!all)
    co_return std::unexpected(ResetFailed(ResetHalfWay{ResetStep::Revoke, std::move(all.error()), 0, 0, 0}));
  const std::uint64_t revoked = all->revoked.size();
  const std::uint64_t not_revoked = all->failed.size();
  if ((revoked > 0 || all->discarded > 0) && deps.link) deps.link->supervisor.declare_soon();
  std::uint64_t left = 0;
  left = co_await unconfirmed(deps.registry, all->revoked);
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
  done.new_key = replaced->has_value();
  done.relay_cleared = told || !done.new_key;
  done.old_link_released = true;
  if (deps.link) {
    const Supervisor supervisor = deps.link->supervisor;
    supervisor.wake();
    std::optional<bool> gone;
    if (done.new_key) {
      gone = co_await within(old_link_gone(supervisor, (**replaced)->id), deps.limits.old_link);
    } else {
      gone = true;
    }
    if (!gone) {
      logger()->warn("the connection of the old desktop key is still there; pairing is refused on it");
      done.old_link_released = false;
    }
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
