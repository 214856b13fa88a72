#pragma once
// The channel handshake as responder, and the waits of a channel task.
//
//   auto established = co_await handshake::respond(ctx, registry, observer, inputs, ends);
//   if (!established) co_return;          // the channel was closed where it had to be
//   run_session(std::move(*established)); // transport, stored device, version
//
// respond() reads the phone's first frame (5 s at most), refuses a frame
// that is not a session handshake, takes a handshake token before any
// cryptography, reads Noise message 1, checks the key against the device
// the relay named, asks the registry for its verdict (5 s at most: then
// Busy), picks the version and writes the answer. A refused phone is given
// 5 s to close the channel itself; a Revoked or Expired phone that does is
// reported to the NoticeObserver.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/noise.hpp"

namespace mirbex::tunnel {

// An accepted session channel.
struct EstablishedChannel {
  Transport transport;
  Device device;
  std::uint16_t version = 1;
};

namespace handshake {

inline constexpr std::chrono::seconds kFirstFrame{5};
inline constexpr std::chrono::seconds kLookup{5};
inline constexpr std::chrono::seconds kRefusalWait{5};
// The protocol versions the desktop speaks.
inline constexpr std::uint16_t kLowestVersion = 1;
inline constexpr std::uint16_t kHighestVersion = 1;

// The next input of a channel, the end of its queue, or time ran out.
struct Next {
  enum class Kind { Input, Ended, TimedOut, Notice } kind = Kind::Ended;
  std::optional<ChannelInput> input;  // Input
};

// Waits for the next input until `deadline` on `clock`. With `ends`, an end
// notice that arrives first is reported (Notice) and left in the queue.
boost::asio::awaitable<Next> next(ChannelInputReceiver& inputs, std::shared_ptr<common::async::Clock> clock,
                                  std::chrono::steady_clock::time_point deadline,
                                  EndNoticeReceiver* ends = nullptr);

// Reads inputs (data frames discarded) for 5 s: true when the relay reports
// the phone closed the channel itself (peer_closed or done); closes the
// channel with "done" when the time passes or the queue ends.
// With `ends`, an end notice that arrives first ends the wait the same way.
boost::asio::awaitable<bool> peer_closed_by_itself(RelayHandle relay, std::uint32_t channel,
                                                   std::shared_ptr<common::async::Clock> clock,
                                                   ChannelInputReceiver& inputs,
                                                   EndNoticeReceiver* ends = nullptr);

// The decision for an Active device and the phone's offered range.
HandshakeDecision choose_version(std::uint16_t lowest, std::uint16_t highest);
// The decision's log form: "Accept { selected: 1 }" or "Refuse(Busy)".
std::string decision_text(const HandshakeDecision& decision);

// The responder side of a session channel's handshake. Nothing when the
// channel ended (closed at the relay where it had to be).
boost::asio::awaitable<std::optional<EstablishedChannel>> respond(ChannelCtx ctx,
                                                                  std::shared_ptr<DeviceRegistry> registry,
                                                                  std::shared_ptr<NoticeObserver> observer,
                                                                  ChannelInputReceiver& inputs,
                                                                  EndNoticeReceiver* ends = nullptr);

}  // namespace handshake
}  // namespace mirbex::tunnel
