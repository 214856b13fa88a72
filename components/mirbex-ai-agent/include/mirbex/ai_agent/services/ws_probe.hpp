#pragma once
// Does a WebSocket endpoint accept a connection? A TCP connection, TLS for
// "wss" (verified against the system's trusted roots, SSL_CERT_FILE adding a
// CA, and the host name checked), then the WebSocket opening handshake with
// its accept key checked. No credentials, extra headers or frames are sent;
// on success the connection is dropped at once.
//
// Everything is asynchronous on the caller's executor: a caller that stops
// waiting (a time limit through `||`, a dropped request) cancels the attempt
// and its socket is closed; no thread is left blocked behind it. The reply
// head read is capped.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>

namespace mirbex::ai_agent {

inline constexpr std::size_t kWebSocketReplyHeadLimit = std::size_t{16} * 1024;

// Nothing on success; otherwise a short text of what failed.
boost::asio::awaitable<std::expected<void, std::string>> websocket_connect(std::string url);

}  // namespace mirbex::ai_agent
