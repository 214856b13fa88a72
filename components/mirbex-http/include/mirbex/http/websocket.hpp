#pragma once
// What a WebSocket route sees of an upgraded connection.
//
// At most one receive and one send may be in progress at a time (they may
// overlap each other); both run on the connection's strand, which is the
// executor of the handler coroutine.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::http {

struct WsError {
  enum class Kind {
    Closed,  // the peer closed the connection (close frame or end of stream)
    Failed,  // network failure, time-out, protocol error or message too big
  };
  Kind kind = Kind::Closed;
  std::uint16_t close_code = 0;  // Closed: the peer's close code, if it sent one
  std::string message;           // for logs
};

// One whole incoming message.
struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;

  // The next text message; binary messages are skipped.
  virtual boost::asio::awaitable<std::expected<std::string, WsError>> receive_text() = 0;
  // The next text or binary message. (The default, for sessions that know
  // only text, is receive_text.)
  virtual boost::asio::awaitable<std::expected<WsMessage, WsError>> receive();
  // Sends one text message (one frame).
  virtual boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text) = 0;
  // Sends several text messages in order, one frame each, handed to the
  // network in one write. The texts are read during the call only; the
  // caller keeps them alive while it awaits.
  virtual boost::asio::awaitable<std::expected<void, WsError>> send_texts(
      std::span<const std::string_view> texts) = 0;
  // Sends a close frame and waits (bounded) for the peer's; never fails.
  // Code 0 sends a close frame without a status code.
  virtual boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Closes the connection's socket at once, with no close frame: for a peer
  // that stopped reading, to which nothing more can be written. Operations
  // in progress end with an error.
  virtual void abort() = 0;
};

// Runs an upgraded connection; the connection ends when it returns.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketSession&)>;

}  // namespace mirbex::http
