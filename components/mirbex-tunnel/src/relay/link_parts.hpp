#pragma once
// What the files of the relay link share: the frame types and limits, the
// pings and pongs the WebSocket client hears on the way, and the running
// loop as the connecting part starts it. One file per concern:
//
//   link.cpp          connecting and authenticating: an attempt's steps,
//                     each within its limit, and the start of the loop
//   link_running.cpp  the running loop: requests, frames, events, pings and
//                     the silence limit, until the link ends
//   link_handle.cpp   the handle the rest of the tunnel holds, and the names
//                     of a link's ends

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/http/websocket_client.hpp"
#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel::link_parts {

inline constexpr std::uint8_t kFrameAuth = 1;
inline constexpr std::uint8_t kFrameCtl = 2;
inline constexpr std::uint8_t kFrameData = 3;
inline constexpr std::size_t kMaxCtlText = 65'520;  // a text this long does not fit one frame
inline constexpr std::size_t kMaxDataPayload = 65'536;
inline constexpr std::uint64_t kMaxRetryMs = 86'400'000;

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string frame(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::string out;
  out.reserve(1 + body.size());
  out.push_back(static_cast<char>(type));
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// The pings and pongs of the relay, which the WebSocket client takes on the
// way: when the last one came (on the link's clock), and a wake for the loop.
struct Heard {
  std::atomic<std::chrono::steady_clock::rep> at{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
  common::async::Notify wake;
};

// What the reader hands the loop: one message, or the read's failure.
using ReadItem = std::expected<http::WebSocketMessage, http::WebSocketError>;

// The running loop of an authenticated link (link_running.cpp). Made before
// it is spawned, so that a task cancelled before it began still marks the
// link ended (`ended`, which RelayHandle::closed waits for).
class Running;
std::shared_ptr<Running> make_running(std::unique_ptr<http::WebSocketConnection> ws, Transport transport,
                                      LinkTimings timings, std::shared_ptr<Heard> heard,
                                      common::async::Channel<Command>::Receiver commands,
                                      common::async::Channel<LinkEvent>::Sender events,
                                      common::async::Oneshot<LinkClosed>::Sender report,
                                      std::shared_ptr<common::async::Event> ended);
boost::asio::awaitable<void> run(std::shared_ptr<Running> running);

}  // namespace mirbex::tunnel::link_parts
