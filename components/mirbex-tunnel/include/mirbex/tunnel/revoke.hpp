#pragma once
// Takes paired phones out of use and follows up on what happens afterwards:
// one device revoked by the user, every device at once, or a device that
// unpaired itself. A revoked device stays in the relay roster until it has
// heard that it is out of use (its session closes as revoked, or a later
// handshake is refused as revoked); when it closes the channel itself the
// channel layer tells the revoker (its NoticeObserver), which takes the
// device out of the roster and has the roster declared again.
//
//   auto link = std::make_shared<common::Late<RevokerLink>>();
//   auto revoker = Revoker::create(registry, [&] { state.now(); }, link, tasks);
//   manager = ChannelManager::create(registry, handler, revoker, tasks);   // its observer
//   link->fulfil(std::make_shared<RevokerLink>(supervisor_roster(supervisor), manager));  // once
//   auto [outcome, ack] = co_await revoker->revoke_watching(device);
//   bool heard = co_await ack.within(std::chrono::seconds(6));
//   auto all = co_await revoker->revoke_all(*pairing);
//   deps.settle_forgotten = forget_settler(revoker);                       // "tunnel.forget"
//
// Thread-safe. The waiter maps sit under plain locks held for one step;
// waiters fire after the lock is released.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/relay/supervisor.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"

namespace mirbex::tunnel {

class ChannelManager;
class Pairing;

// What the revoker asks of the link supervisor: the supervisor in the
// server (supervisor_roster), a stand-in in tests.
class RosterPort {
 public:
  virtual ~RosterPort() = default;
  // Declares the roster now; the outcome of that declaration.
  virtual boost::asio::awaitable<std::expected<void, RequestError>> sync_roster() = 0;
  // The roster changed: declare it again on the supervisor's own schedule.
  virtual void resync() = 0;
};
std::shared_ptr<RosterPort> supervisor_roster(Supervisor supervisor);

// What the revoker reaches once the relay link is set up: the roster
// through the link supervisor, and the live channels. The revoker is made
// before either (the channel manager takes it as its observer) and holds
// them as a promise, kept once both exist.
struct RevokerLink {
  RevokerLink(std::shared_ptr<RosterPort> r, std::weak_ptr<ChannelManager> c)
      : roster(std::move(r)), channels(std::move(c)) {}
  std::shared_ptr<RosterPort> roster;
  std::weak_ptr<ChannelManager> channels;
};

// How one retirement went.
enum class Retired : std::uint8_t { ChannelEnded, NoneLive, AlreadyOutOfUse };

struct RevokedAll {
  std::vector<DeviceId> revoked;  // moved from active to revoked by this call
  std::vector<DeviceId> ended;    // of those, the ones whose live channels were ended
  std::vector<std::pair<DeviceId, TunnelError>> failed;
  std::uint64_t discarded = 0;  // pending devices deleted
};

// One waiter: fires once, when its event came for the device.
using CloseSent = common::async::Oneshot<std::monostate>::Receiver;

// A waiter with the clock its time limit runs on.
class NoticeWait {
 public:
  NoticeWait() = default;
  NoticeWait(CloseSent waiter, std::shared_ptr<common::async::Clock> clock)
      : waiter_(std::move(waiter)), clock_(std::move(clock)) {}
  // Whether the waiter fired within `limit`.
  boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit);
  // Waits without a limit; false when the revoker went without firing it.
  boost::asio::awaitable<bool> fired();
  CloseSent& receiver() { return waiter_; }

 private:
  CloseSent waiter_;
  std::shared_ptr<common::async::Clock> clock_;
  bool fired_ = false;  // kept, so that a firing a lapsed wait took is not lost
};

// One-shot waiters per device.
class WaiterMap {
 public:
  // Registers a waiter; drops spent waiters of every device first.
  CloseSent watch(const DeviceId& device);
  // Fires and removes every waiter of the device, in registration order.
  void wake(const DeviceId& device);
  // Drops waiters whose receivers are gone.
  void prune();
  std::size_t size() const;

 private:
  void prune_locked();
  mutable std::mutex mutex_;
  std::map<DeviceId, std::vector<common::async::Oneshot<std::monostate>::Sender>> waiters_;
};

class Revoker final : public NoticeObserver, public std::enable_shared_from_this<Revoker> {
 public:
  using Changed = std::function<void()>;

  // How long a declaration after a change may take.
  static constexpr std::chrono::seconds kDeclareLimit{10};
  // How long a forgotten device's channels get to end by themselves.
  static constexpr std::chrono::seconds kForgottenEndWithin{7};

  // `changed` (may be empty) hears of every change to the devices in use
  // or in the roster. Until `link` is kept (or with none), revocations
  // change the device table only. Background work runs in `tasks`, which
  // outlives it; `clock` (the steady clock when null) times the waits.
  static std::shared_ptr<Revoker> create(std::shared_ptr<DeviceRegistry> devices, Changed changed,
                                         std::shared_ptr<common::Late<RevokerLink>> link,
                                         common::async::TaskGroup& tasks,
                                         std::shared_ptr<common::async::Clock> clock = nullptr);

  // Asks for the roster to be declared, in the background.
  void declare();

  // Revokes one active device and ends its live channels. Neither declares
  // the roster nor calls `changed`: the caller does both after a fresh
  // revocation (revoke_watching does).
  boost::asio::awaitable<std::expected<Retired, TunnelError>> retire(DeviceId device);
  // An acknowledgement waiter first, then retire; on a fresh revocation
  // declare and changed. The waiter is dropped when retire fails.
  boost::asio::awaitable<std::expected<std::pair<Retired, NoticeWait>, TunnelError>> revoke_watching(
      DeviceId device);
  // Revokes every active device and deletes every pending one.
  boost::asio::awaitable<std::expected<RevokedAll, TunnelError>> revoke_all_unpaired();
  // The same while the pairing window is paused.
  boost::asio::awaitable<std::expected<RevokedAll, TunnelError>> revoke_all(std::shared_ptr<Pairing> pairing);
  // A device that unpaired itself leaves the roster (failures are logged).
  boost::asio::awaitable<void> retire_forgotten(DeviceId device);
  // The follow-up of "tunnel.forget" once its answer went out (`delivered`)
  // or could not; `close` is the close waiter registered before the answer.
  boost::asio::awaitable<void> settle_forgotten(DeviceId device, NoticeWait close, bool delivered);
  // Completes once no acknowledgement is being recorded.
  boost::asio::awaitable<void> acknowledgements_recorded();

  // Waiters on the device's acknowledgement and on its revocation close.
  NoticeWait watch_ack(const DeviceId& device);
  NoticeWait watch_close(const DeviceId& device);

  // ---- NoticeObserver ----
  void close_sent(const DeviceId& device) override;
  void acknowledged(const DeviceId& device) override;

  // For tests and diagnostics.
  std::uint64_t recording() const { return recording_.load(); }
  std::size_t close_waiters() const { return closes_.size(); }

  Revoker(std::shared_ptr<DeviceRegistry> devices, Changed changed,
          std::shared_ptr<common::Late<RevokerLink>> link, common::async::TaskGroup& tasks,
          std::shared_ptr<common::async::Clock> clock);

 private:
  // Holds the revoker while one acknowledgement is recorded.
  class Recording {
   public:
    explicit Recording(std::shared_ptr<Revoker> revoker);
    Recording(Recording&& other) noexcept : revoker_(std::move(other.revoker_)) {}
    Recording& operator=(Recording&&) = delete;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

   private:
    std::shared_ptr<Revoker> revoker_;
  };

  // The link once it was kept; none before.
  std::shared_ptr<RevokerLink> link() const;
  std::shared_ptr<ChannelManager> live_channels() const;
  void call_changed() const;
  void resync() const;
  static boost::asio::awaitable<void> record_ack(std::shared_ptr<DeviceRegistry> devices, Changed changed,
                                                 std::shared_ptr<RosterPort> roster, DeviceId device,
                                                 Recording guard);

  std::shared_ptr<DeviceRegistry> devices_;
  Changed changed_;
  common::async::TaskGroup& tasks_;
  std::shared_ptr<common::async::Clock> clock_;
  std::shared_ptr<common::Late<RevokerLink>> link_;
  std::atomic<std::uint64_t> recording_{0};
  common::async::WaitSet recorded_;
  WaiterMap acks_;
  WaiterMap closes_;
};

// The settling of "tunnel.forget" through the revoker: its close waiter is
// registered when the method calls it.
rpc::SettleForgotten forget_settler(std::weak_ptr<Revoker> revoker);

}  // namespace mirbex::tunnel
