#pragma once
// The route tree of the server and its global layers, and the start-up
// router assembly that builds it.
//
// What a request meets, from the outside in (normal mode / local mode):
//
//   1. CORS                     local only; answers every OPTIONS itself
//   2. access log               both
//   3. local guard              local only
//   4. error envelope           both; bare error replies become JSON
//   5. body limit (10 MiB)      both; the router's default, read by the routes
//   6. security headers         both
//   7. CSRF check               normal only; not for "/ws", the tunnel, office
//                               proxy and logo asset routes
//   8. authentication           the matched routes of the protected groups
//                               (405 replies included; a path that matches no
//                               route never meets it)
//   9. the handler
//
// Layers that other parts of the server provide come in through
// GlobalLayerSlots; an empty slot is left out (the local guard excepted: in
// local mode without a guard every request is refused).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/http/router.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "router/state.hpp"

namespace mirbex::realtime {
struct WsHandlerState;
}

namespace mirbex::app {

class AppServices;
class WsClientBroadcaster;

// The layers of the tree that are made elsewhere, each in its place above.
struct GlobalLayerSlots {
  http::Layer access_log;
  // Local mode: admits a request by Host, Origin and the per-launch token.
  http::Layer local_guard;
  http::Layer security_headers;
  // Normal mode: the double-submit CSRF check.
  http::Layer csrf;
  // Makes the authentication route layer of one protected group.
  std::function<http::Layer()> authentication;
};

// What the route tree is built from (grows with the service container).
struct RouterDeps {
  std::shared_ptr<realtime::BroadcastEventBus> event_bus;
  // The service container: "/health", the guide MCP status, the local guard
  // and the access log come from it. Null in tests of the tree alone.
  std::shared_ptr<const AppServices> services;
  // The desktop client's embedded launch.
  bool local_mode = false;
  // Local mode: the user interface origins of the local guard; null when
  // there is no guard (CORS then allows no origin).
  std::shared_ptr<const std::vector<std::string>> allowed_origins;
  GlobalLayerSlots layers;
  // The connected WebSocket clients that the event bridge feeds; without a
  // registry no bridge runs (each "/ws" client then reads the bus itself).
  std::shared_ptr<WsClientBroadcaster> ws_clients;
  // "/ws" over the client registry; without it each client reads the bus.
  std::shared_ptr<const realtime::WsHandlerState> ws_state;
  // Adds the authentication routes (/login, /logout, /api/auth/, /api/webui/,
  // /qr-login) with their own layers.
  std::function<void(http::Router&)> auth_routes;
};

// Start-up router assembly: starts the event bridge, builds the module
// states (its error is returned unchanged), starts the background parts that
// need them (chat plugin restore) and builds the route tree. Runs on the
// runtime: it spawns detached tasks on the calling coroutine's executor.
// Logs its steps (logger "mirbex_app::router::routes") with `elapsed_ms`.
boost::asio::awaitable<std::expected<std::shared_ptr<http::Router>, RouterBuildError>> create_router(
    RouterDeps deps);

// The route tree over built module states (cannot fail): every module's route
// group at its place, "/health", "/ws" and the global layers of the mode.
std::shared_ptr<http::Router> create_router_with_states(const RouterDeps& deps, ModuleStates states);

// The paths whose routes stay outside the CSRF check.
bool is_csrf_exempt_route(std::string_view route_template);

}  // namespace mirbex::app
