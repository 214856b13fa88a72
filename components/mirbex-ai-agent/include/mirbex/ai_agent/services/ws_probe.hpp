#pragma once
// Does a WebSocket endpoint accept a connection? The opening handshake through
// the outgoing WebSocket client (mirbex/http/websocket_client.hpp): TCP, TLS
// for "wss" (the system's trusted roots, SSL_CERT_FILE naming a CA file, the
// host name checked), then the upgrade with its accept key checked. No
// credentials, extra headers or frames are sent; on success the connection
// is dropped at once.
//
// Everything is asynchronous on the caller's executor: a caller that stops
// waiting (a time limit through `||`, a dropped request) cancels the attempt
// and its socket is closed; no thread is left blocked behind it. The reply
// head read is capped (by the client's HTTP parser).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

namespace mirbex::ai_agent {

// Nothing on success; otherwise a short text of what failed.
boost::asio::awaitable<std::expected<void, std::string>> websocket_connect(std::string url);

}  // namespace mirbex::ai_agent
