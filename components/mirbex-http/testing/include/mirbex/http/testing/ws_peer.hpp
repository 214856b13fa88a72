#pragma once
// A WebSocket server on 127.0.0.1 for tests of the outgoing WebSocket client:
// Beast underneath, one thread per connection, and a small command language
// in the text messages it receives, so that a test makes it misbehave at the
// moment it wants:
//
//   "close:<code>:<reason>"  a proper close with that code and reason
//   "raw-close:<hex bytes>"  a close frame with exactly that payload (a code
//                            that must not travel, an empty one)
//   "cut"                    the head of a 255-byte frame and 10 of its
//                            bytes, then the connection drops
//   "big:<n>"                a text message of n bytes
//   "mute"                   stops reading and answering (pings too) until
//                            the peer is destroyed
//   anything else            echoed back as it came (text or binary)
//
//   WsPeer peer({.subprotocol = "relay.v1"});
//   ... websocket_connect(peer.url("/ws"), options) ...
//   EXPECT_EQ(peer.last_request().headers.get("x-token"), "abc");
//   EXPECT_EQ(peer.last_close_code(), 4000);

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/http/testing/scripted_server.hpp"

namespace mirbex::http::testing {

class WsPeer {
 public:
  struct Options {
    std::string subprotocol;                  // sent back as the chosen one (empty: none)
    std::vector<std::pair<std::string, std::string>> reply_headers;  // added to the 101 reply
  };
  explicit WsPeer(Options options = {});
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The upgrade request of the latest connection.
  RecordedRequest last_request() const;
  // The close code the latest client sent (0: none yet).
  std::uint16_t last_close_code() const;
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace mirbex::http::testing
