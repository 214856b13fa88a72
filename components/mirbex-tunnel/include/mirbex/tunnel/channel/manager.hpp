#pragma once
// The desktop's end of every device channel. The relay link's serving loop
// hands it each channel the relay opens (it is the real ChannelSink); it runs
// one task per channel in the tunnel's task group: the Noise handshake as
// responder (channel/handshake.hpp), the registry's verdict, and then the
// device session. Pair channels go unread to the pair handler it was
// promised (ChannelHooks).
//
//   auto pairs = std::make_shared<common::Late<PairHandler>>();
//   auto manager = ChannelManager::create(registry, dispatcher_session_handler(rpc), revoker,
//                                         tasks, clock, {[&] { ... }, pairs});  // sessions came or went
//   deps.sink = manager;                          // the supervisor's ChannelSink
//   ...                                           // the link, then the pairing window over it
//   pairs->fulfil(pairing_handler(pairing));      // pair channels
//   manager->end_device_but(device, std::nullopt, EndNotice::Revoked);
//   co_await manager->channels_ended({device});
//
// It keeps the table of open session channels (so that all channels of a
// device can be ended), which devices have an established session, one
// proven channel per device (a newer proven channel ends the older), and
// a limit of 5 handshakes at once and 5 a second over all channels.
//
// Thread-safe. Locks are held for one synchronous step, never across a wait
// and never two at once; callbacks run after the lock is released.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/channel/outbox.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/channel/sink.hpp"
#include "mirbex/tunnel/channel/token_notices.hpp"
#include "mirbex/tunnel/devices/registry.hpp"

namespace mirbex::tunnel {

// EndNotice, SessionPeer and the interfaces the manager calls
// (SessionHandler, Conversation, NoticeObserver) come with the device
// session (channel/session.hpp); the manager is the session's
// SessionManager.

// The limit on handshakes over all channels of the desktop: 5 at once, 5
// more a second after that. Shared by session and pair channels.
class HandshakeLimiter {
 public:
  static constexpr double kRate = 5.0;
  static constexpr double kCapacity = 5.0;

  explicit HandshakeLimiter(std::shared_ptr<common::async::Clock> clock);
  // Takes one token; false when none is left.
  bool admit();
  double tokens();

 private:
  std::shared_ptr<common::async::Clock> clock_;
  std::mutex mutex_;
  TokenBucket bucket_;  // guarded by mutex_
};

// One channel's context, owned by its task.
struct ChannelCtx {
  RelayHandle relay;
  SharedIdentity identity;
  std::shared_ptr<HandshakeLimiter> handshakes;
  DeviceId device;  // as the relay named it
  std::uint32_t channel = 0;
  // Deadlines of the handshake, the lookup and the refusal wait.
  std::shared_ptr<common::async::Clock> clock;

  // Takes one handshake token; false when none is left.
  bool admit_handshake() const { return handshakes->admit(); }
};

// Serves pair channels: the pairing window. The returned task reads the
// channel's inputs and answers its handshake itself.
class PairHandler {
 public:
  virtual ~PairHandler() = default;
  virtual boost::asio::awaitable<void> serve(ChannelCtx ctx, ChannelInputReceiver inputs) = 0;
};

// A pair handler over a function that takes each pair channel and serves it
// on a task of its own (the pairing window's pair_channel_opened):
//
//   pairs->fulfil(pair_handler_from([pairing](ChannelCtx ctx, ChannelInputReceiver in) {
//     pairing->pair_channel_opened(ctx.relay, ctx.channel, ctx.device, ctx.identity, std::move(in));
//   }));
std::shared_ptr<PairHandler> pair_handler_from(std::function<void(ChannelCtx, ChannelInputReceiver)> opened);

// What the manager tells of and where its pair channels go, both given when
// it is made.
struct ChannelHooks {
  // Sessions came or went, or a token notice was recorded (may be empty).
  std::function<void()> on_change;
  // The pair handler, kept once the pairing window exists (the window is
  // made over the relay link, which is made over the manager). A pair
  // channel that opens before, or with no promise, is closed with
  // "pairing_closed".
  std::shared_ptr<common::Late<PairHandler>> pairs;
};

class ChannelManager final : public ChannelSink,
                             public SessionManager,
                             public std::enable_shared_from_this<ChannelManager> {
 public:
  // Channel tasks and the token-notice drain run in `tasks`, which must
  // outlive the manager's use (its shutdown cancels them); `clock` (the
  // steady clock when null) times deadlines and the handshake limiter.
  // `notices` may be null (nobody listens); `hooks` may be empty.
  static std::shared_ptr<ChannelManager> create(std::shared_ptr<DeviceRegistry> registry,
                                                std::shared_ptr<SessionHandler> sessions,
                                                std::shared_ptr<NoticeObserver> notices,
                                                common::async::TaskGroup& tasks,
                                                std::shared_ptr<common::async::Clock> clock = nullptr,
                                                ChannelHooks hooks = {});

  // Whether the device has an established session now.
  bool has_session(const DeviceId& device) const;
  // Completes when no open session channel belongs to any of `devices`.
  boost::asio::awaitable<void> channels_ended(std::vector<DeviceId> devices);
  // Sends `notice` to every session channel of the device but `except`;
  // whether there was one. With Revoked the session handler hears of it.
  bool end_device_but(const DeviceId& device, std::optional<std::uint64_t> except, EndNotice notice) override;
  // The phone's first record on the channel opened: older proven channels
  // of the device are told Replaced.
  void proved_key(const DeviceId& device, std::uint64_t serial) override;
  // In pairs, from a session: its first whole message, and its end.
  void established(const DeviceId& device) override;
  void no_longer_established(const DeviceId& device) override;
  boost::asio::awaitable<bool> peer_closed_by_itself(RelayHandle relay, std::uint32_t channel,
                                                     ChannelInputReceiver* inputs) override;

  // ---- ChannelSink ----
  ChannelInputSender opened(RelayHandle relay, std::uint32_t channel, DeviceId device, bool pair,
                            SharedIdentity identity) override;
  boost::asio::awaitable<void> shutdown() override;
  void push_token_invalid(DeviceId device) override;
  void device_expired(DeviceId device) override;

  const std::shared_ptr<DeviceRegistry>& registry() const { return registry_; }
  const std::shared_ptr<SessionHandler>& session_handler() const { return sessions_; }
  // May be null.
  const std::shared_ptr<NoticeObserver>& notice_observer() const { return notices_; }
  const std::shared_ptr<TokenNotices>& token_notices() const { return token_notices_; }
  const std::shared_ptr<HandshakeLimiter>& handshake_limiter() const { return handshakes_; }
  const std::shared_ptr<common::async::Clock>& clock() const { return clock_; }

  // For tests and diagnostics.
  std::size_t open_channels() const;
  std::uint64_t established_count() const { return established_count_.load(); }

  ChannelManager(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<SessionHandler> sessions,
                 std::shared_ptr<NoticeObserver> notices, common::async::TaskGroup& tasks,
                 std::shared_ptr<common::async::Clock> clock, ChannelHooks hooks);
  ~ChannelManager() override;

 private:
  friend class Registered;
  struct Control {
    DeviceId device;
    EndNoticeSender end;
    bool proven = false;
  };

  void run_on_change() const;
  void forget(std::uint64_t serial);

  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<SessionHandler> sessions_;
  std::shared_ptr<NoticeObserver> notices_;
  common::async::TaskGroup& tasks_;
  std::shared_ptr<common::async::Clock> clock_;
  std::shared_ptr<HandshakeLimiter> handshakes_;
  std::shared_ptr<TokenNotices> token_notices_;

  const ChannelHooks hooks_;

  mutable std::mutex table_mutex_;
  std::map<std::uint64_t, Control> table_;  // guarded by table_mutex_
  std::atomic<std::uint64_t> next_serial_{0};
  std::atomic<std::uint64_t> established_count_{0};
  mutable std::mutex established_mutex_;
  std::map<DeviceId, std::uint64_t> established_;  // guarded by established_mutex_
  common::async::WaitSet ended_;
};

// Held by a session channel's task for its whole life: dropping it takes
// the channel out of the table and signals that a channel ended.
class Registered {
 public:
  Registered(std::shared_ptr<ChannelManager> manager, std::uint64_t serial)
      : manager_(std::move(manager)), serial_(serial) {}
  Registered(Registered&& other) noexcept = default;
  Registered& operator=(Registered&&) = delete;
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered();

  std::uint64_t serial() const { return serial_; }
  const std::shared_ptr<ChannelManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<ChannelManager> manager_;
  std::uint64_t serial_ = 0;
};

}  // namespace mirbex::tunnel
