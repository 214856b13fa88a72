#pragma once
// The route tree of the server and its global layers, and the start-up
// router assembly that builds it from the service container.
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
// Inside: "/health" (minimal in local mode), the authentication routes, the
// groups of every module (module.hpp) and "/ws" over the container's
// WebSocket client registry.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/http/router.hpp"
#include "router/state.hpp"

namespace mirbex::realtime {
struct WsHandlerState;
}

namespace mirbex::app {

class AppServices;

// The assembled router and the stops of its modules, which the shutdown runs
// before the server drains.
struct AssembledRouter {
  std::shared_ptr<http::Router> router;
  std::shared_ptr<ModuleStops> modules;
};

// Start-up router assembly, from the service container (whose `local` flag is
// the mode): starts the event bridge (bus to WebSocket clients) in the
// container's task group, builds the module states (its error is returned
// unchanged), starts the background parts that need them (chat plugin
// restore) and builds the route tree. Logs its steps (logger
// "mirbex_app::router::routes") with `elapsed_ms`.
boost::asio::awaitable<std::expected<AssembledRouter, RouterBuildError>> create_router(
    std::shared_ptr<const AppServices> services);

// The route tree over built modules (cannot fail): the layers, "/ws" and the
// authentication routes made from the container (whose task group runs the
// rate limiters' clean-up loops).
std::shared_ptr<http::Router> create_router_with_states(const AppServices& services, ModuleStates states);

// The layers of the tree that other parts of the server make, each in its
// place above.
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

// What the tree is assembled from: what create_router_with_states makes out
// of the container (tests of the tree alone give stand-ins). An empty slot is
// left out, the local guard excepted: in local mode without a guard every
// request is refused.
struct RouteTreeParts {
  bool local_mode = false;
  GlobalLayerSlots layers;
  // Local mode: the user interface origins that CORS allows (none when null).
  std::shared_ptr<const std::vector<std::string>> allowed_origins;
  // "/ws" over the client registry (no "/ws" when null).
  std::shared_ptr<const realtime::WsHandlerState> ws_state;
  // Adds the authentication routes (/login, /logout, /api/auth/, /api/webui/,
  // /qr-login) with their own layers.
  std::function<void(http::Router&)> auth_routes;
};

std::shared_ptr<http::Router> assemble_route_tree(const RouteTreeParts& parts, ModuleStates states);

// The paths whose routes stay outside the CSRF check.
bool is_csrf_exempt_route(std::string_view route_template);

}  // namespace mirbex::app
