#pragma once
// The device session: the desktop's side of one session channel once its
// handshake was accepted. It opens the phone's record frames with the
// channel's transport, puts them back together into whole messages for the
// session's conversation (the remote-call layer), and seals the
// conversation's answers and events from the outbox into record frames,
// paced by a token bucket (256 KiB a second, a burst of one whole 1 MiB
// message). It ends the session on silence (5 s to the first record, 90 s
// between records), at its fixed lifetime (65 minutes), on an end notice
// from the channel manager, on a revocation, a protocol fault, or a close by
// the phone or the relay, and tells the phone why with a close notice record
// where the channel still allows it.
//
//   // the channel task, after the handshake was accepted
//   co_await run_session(SessionStart{relay, channel, device, stored, serial, version,
//                                     std::move(transport), manager, handler, observer, clock},
//                        std::move(inputs), std::move(ends));
//
// One wait of the session takes, of everything that is ready at once, in
// this order: an end notice, the session timer, the pace timer, the next
// outgoing message (only once the phone's first record opened and while
// nothing is being sent), the channel's next input. Timers run on the
// injected clock only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/tunnel/channel/outbox.hpp"
#include "mirbex/tunnel/channel/sink.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel {

namespace rpc {
class Dispatcher;
}

// What the channel manager tells a running session channel.
enum class EndNotice : std::uint8_t { Revoked = 0, Shutdown = 1, Replaced = 2 };

// A session channel's end-notice queue holds this many notices.
inline constexpr std::size_t kEndNoticeQueue = 2;

using ChannelInputReceiver = common::async::Channel<ChannelInput>::Receiver;
using EndNoticeSender = common::async::Channel<EndNotice>::Sender;
using EndNoticeReceiver = common::async::Channel<EndNotice>::Receiver;

// Who a conversation talks to.
struct SessionPeer {
  DeviceId device;  // as the relay named it
  std::uint32_t channel = 0;
  std::uint16_t version = 1;
};

// What serves the whole messages of one session.
class Conversation {
 public:
  virtual ~Conversation() = default;
  // One whole message from the phone. A reason ends the session with that
  // close notice. Never waits for the message to be served.
  virtual std::optional<std::string> on_message(std::vector<std::uint8_t> message) = 0;
  // Called once, after the session ended.
  virtual void on_end() = 0;
  // Called before the session tells the phone it is revoked.
  virtual void on_revoked() = 0;
};

// Opens the conversation of an established session; told of revocations.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // Never fails: a refusal is a conversation that refuses.
  virtual std::unique_ptr<Conversation> open(const SessionPeer& peer, const Device& device,
                                             Outbox outbox) = 0;
  virtual void device_revoked(const DeviceId& device) = 0;
};

// Told when a revoked phone was sent its close notice and when it closed the
// channel itself afterwards.
class NoticeObserver {
 public:
  virtual ~NoticeObserver() = default;
  virtual void close_sent(const DeviceId& device) = 0;
  virtual void acknowledged(const DeviceId& device) = 0;
};

// What a session tells the channel manager (the manager implements it).
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // The phone's first record on channel `serial` opened.
  virtual void proved_key(const DeviceId& device, std::uint64_t serial) = 0;
  // The first whole message arrived; paired with no_longer_established
  // when the session ends.
  virtual void established(const DeviceId& device) = 0;
  virtual void no_longer_established(const DeviceId& device) = 0;
  // Sends `notice` to every session channel of the device but `except`;
  // whether there was one.
  virtual bool end_device_but(const DeviceId& device, std::optional<std::uint64_t> except,
                              EndNotice notice) = 0;
  // Waits (at most 5 s) for the phone to close the channel itself, closing
  // it with "done" otherwise; true when the phone closed it.
  // `inputs` stays the caller's and outlives the wait.
  virtual boost::asio::awaitable<bool> peer_closed_by_itself(RelayHandle relay, std::uint32_t channel,
                                                             ChannelInputReceiver* inputs) = 0;
};

// Everything a session starts from.
struct SessionStart {
  RelayHandle relay;
  std::uint32_t channel = 0;
  DeviceId device;  // as the relay named it
  Device stored;    // the stored record the handshake found
  std::uint64_t serial = 0;
  std::uint16_t version = 1;
  Transport transport;  // the channel's, after the accepted handshake
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<SessionHandler> handler;
  std::shared_ptr<NoticeObserver> observer;
  std::shared_ptr<common::async::Clock> clock;
  // Off only to measure the session without its pace.
  bool paced = true;
};

// The session's fixed limits.
inline constexpr std::chrono::seconds kFirstRecordWithin{5};
inline constexpr std::chrono::seconds kIdleAfter{90};
inline constexpr std::chrono::seconds kSessionLifetime{3'900};
inline constexpr double kPaceRate = 262'144.0;
inline constexpr double kPaceBurst = 1'048'967.0;
// Added to a record plaintext's length for its pace cost.
inline constexpr std::uint32_t kRecordOverhead = 22;

// Runs the session to its end, then ends its conversation (if one was
// opened) and lets the manager know it is no longer established. The
// receivers are dropped when it returns (which is how the manager sees the
// channel ended).
boost::asio::awaitable<void> run_session(SessionStart start, ChannelInputReceiver inputs,
                                         EndNoticeReceiver ends);

// The remote-call dispatcher as the session handler.
std::shared_ptr<SessionHandler> dispatcher_session_handler(std::shared_ptr<rpc::Dispatcher> dispatcher);

}  // namespace mirbex::tunnel
