#pragma once
// The WebSocket endpoint "/ws".
//
// With a client registry (WsHandlerState): the upgrade is answered at once;
// the connection then authenticates with the token of its upgrade request
// (refused in-band: one "realtime.error" event and a close frame 1008), is
// registered, and receives every event the bridge hands to the registry
// through its own queue, written by a send task of its own. A connection
// that falls too far behind (its queue past `outbound_byte_cap`, or a write
// to it stalled for `stall_limit`) is closed with 1013 "client fell behind"
// and logged once with what it lost; it never gets a stream with holes:
// nothing more is queued for it, the close frame follows the write in
// progress, and the connection is cut when the closing handshake has not
// ended `close_limit` after the drop. A
// registered connection's token is checked again periodically: once it is
// revoked or expired the connection gets the same refusal and is closed.
// In normal mode an upgrade whose Origin names another host than the
// request's Host is refused with 403 before the upgrade. A client holds at
// most `connections_per_token` connections with one token (in local mode
// every connection's token is "local": it caps them all): the next upgrade
// is refused with 429, a Retry-After and a JSON error body that names the
// cap, until one of them closes.
//
// Without a registry (add_ws_route with the bus): each client reads the bus
// itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/realtime/manager.hpp"

namespace mirbex::realtime {

// The most connections one token may hold at once (the desktop client opens
// one per window).
inline constexpr std::size_t kWebSocketsPerToken = 64;

// The tokens of the open connections, checked again together by one timer
// (see WsHandlerState::recheck_interval).
struct TokenRechecks;
std::shared_ptr<TokenRechecks> make_token_rechecks();

struct WsHandlerState {
  std::shared_ptr<WebSocketManager> manager;
  std::shared_ptr<MessageRouter> router;
  // Whether a presented token is accepted.
  std::function<bool(const std::string&)> token_validator;
  // The token of an upgrade request.
  std::function<std::optional<std::string>(const http::Headers&)> token_extractor;
  // Normal mode: the user an accepted token belongs to. A connection then
  // receives the events of other users' conversations no more. Unset in
  // local mode (one user).
  std::function<std::string(const std::string&)> user_of_token;
  // Normal mode: refuse cross-site upgrades.
  bool same_origin_only = false;
  // The most connections of one token (0: no cap).
  std::size_t connections_per_token = kWebSocketsPerToken;
  // How often a registered connection's token is checked again (0: never).
  // One timer checks the tokens of all open connections, each token once
  // however many connections hold it, and runs only while one is open: an
  // idle connection arms no timer of its own.
  std::chrono::milliseconds recheck_interval{std::chrono::seconds(30)};
  // The group the recheck runs in, whose owner awaits its stop (the
  // server's); without one no token is checked again.
  common::async::TaskGroup* tasks = nullptr;
  std::shared_ptr<TokenRechecks> rechecks = make_token_rechecks();
  // How far a connection may fall behind (see OutboundLimits in manager.hpp).
  std::size_t outbound_byte_cap = kOutboundByteCap;
  std::chrono::milliseconds stall_limit{kOutboundStallLimit};
  std::chrono::milliseconds close_limit{kOutboundCloseLimit};
};

// The handler of GET "/ws": subscribes to `bus` and upgrades the connection
// (400 for a plain GET).
boost::asio::awaitable<http::Result<http::Response>> ws_upgrade_handler(
    std::shared_ptr<BroadcastEventBus> bus, http::RouteContext& ctx);

// Registers GET "/ws" with ws_upgrade_handler, bound to `bus`, on `router`.
void add_ws_route(http::Router& router, std::shared_ptr<BroadcastEventBus> bus);

// Registers GET "/ws" served through the client registry of `state`.
void add_ws_route(http::Router& router, std::shared_ptr<const WsHandlerState> state);

// The reply to one inbound text frame, queued through the registry; never
// writes to the socket. A frame is read as a client's message with the
// record reader's bounds (a name or a value past them is no message: the
// "invalid message" error); one of `client_messages()` is answered by the
// endpoint, every other name goes to the state's router.
void handle_text_message(ConnectionId id, const std::string& text, const WsHandlerState& state);

// A client message the endpoint answers itself.
struct ClientMessage {
  std::string_view name;
  void (*answer)(ConnectionId id, const Json& data, const WsHandlerState& state);
};
// The endpoint's table of them (checks over every message use it too).
std::span<const ClientMessage> client_messages();

// Whether an upgrade request's Origin (if any) names the request's own host.
bool same_origin(const http::Headers& headers);

}  // namespace mirbex::realtime
