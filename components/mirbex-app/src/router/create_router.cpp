#include "router/create_router.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "log.hpp"
#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/auth/routes.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "router/event_bridge.hpp"
#include "services/access_log.hpp"
#include "services/app_services.hpp"
#include "services/health.hpp"
#include "services/local_guard.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace route_tree {

// Routes under these stay outside the CSRF check: the tunnel (its own
// management key), the office preview proxies and the logo assets; and the
// event socket "/ws" itself.
constexpr std::array<std::string_view, 4> kCsrfExemptPrefixes = {
    "/api/tunnel/", "/api/ppt-proxy/", "/api/office-watch-proxy/", "/api/assets/logos/"};

// The CSRF check for every request but those of the exempt routes; a path
// that matches no route (the fallback) is checked.
http::Layer scoped_csrf(http::Layer csrf) {
  return
      [csrf = std::move(csrf)](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
        const auto& context = next.context();
        if (context.outcome() != http::RouteContext::Outcome::NotFound &&
            is_csrf_exempt_route(context.route_template()))
          return next(request);
        return csrf(request, next);
      };
}

// Local mode without a local guard: nothing is admitted.
asio::awaitable<http::Response> refuse_without_guard(http::Request&, http::Next) {
  co_return http::error_response_reply(
      403, api_types::ErrorResponse::new_with_details("Forbidden.", "LOCAL_AUTH_REQUIRED"));
}

// "/ws": the container's client registry; the token of the upgrade request
// verified by the session-token service in normal mode, the local guard's
// admission taken as enough in local mode.
std::shared_ptr<const realtime::WsHandlerState> build_ws_state(const AppServices& services) {
  auto ws = std::make_shared<realtime::WsHandlerState>();
  ws->manager = services.ws_manager();
  ws->router = std::make_shared<realtime::NoopMessageRouter>();
  if (services.local()) {
    ws->token_extractor = [](const http::Headers&) { return std::optional<std::string>("local"); };
    ws->token_validator = [](const std::string&) { return true; };
    ws->recheck_interval = std::chrono::milliseconds(0);
  } else {
    ws->tasks = &services.tasks();
    ws->token_extractor = auth::extract_token_from_ws_headers;
    ws->token_validator = [jwt = services.jwt_service()](const std::string& token) {
      return jwt->verify(token).has_value();
    };
    // An empty user matches no owner: a token that stops verifying between
    // the two calls sees no user's events.
    ws->user_of_token = [jwt = services.jwt_service()](const std::string& token) {
      auto payload = jwt->verify(token);
      return payload ? payload->user_id : std::string();
    };
    ws->same_origin_only = true;
  }
  return ws;
}

// The tree's parts as the container makes them.
RouteTreeParts parts_of(const AppServices& services) {
  RouteTreeParts parts;
  parts.local_mode = services.local();
  auto& layers = parts.layers;
  layers.access_log = access_log_layer();
  layers.security_headers = auth::security_headers_layer();
  if (parts.local_mode) {
    const auto& guard = services.local_guard();
    layers.local_guard = local_guard_layer(guard);
    if (guard) parts.allowed_origins = std::make_shared<const std::vector<std::string>>(guard->ui_origins());
  } else {
    layers.csrf = auth::csrf_layer(services.cookie_config());
  }
  layers.authentication = [jwt = services.jwt_service(), users = services.user_repo(),
                           local_mode = parts.local_mode] {
    return auth::auth_layer({jwt, users, local_mode});
  };
  parts.ws_state = build_ws_state(services);
  auth::AuthRouterState auth_state{services.jwt_service(), services.user_repo(), services.cookie_config(),
                                   services.qr_tokens(),   parts.local_mode,     nullptr};
  parts.auth_routes = [auth_state, &tasks = services.tasks()](http::Router& router) {
    auth::auth_routes(router, auth_state, tasks);
  };
  return parts;
}

}  // namespace route_tree

bool is_csrf_exempt_route(std::string_view route_template) {
  if (route_template == "/ws") return true;
  for (const auto prefix : route_tree::kCsrfExemptPrefixes) {
    if (route_template.starts_with(prefix)) return true;
  }
  return false;
}

std::shared_ptr<http::Router> assemble_route_tree(const RouteTreeParts& parts, ModuleStates states) {
  const auto start = BuildClock::now();
  routes_logger()->info("startup: route tree build with states started");
  const auto& slots = parts.layers;
  auto router = std::make_shared<http::Router>();
  if (parts.local_mode) {
    router->get("/health", health_check_minimal);
  } else {
    router->get("/health", health_check);
  }
  // The authentication routes (/login, /logout, /api/auth/, ...) join here,
  // before the module groups.
  if (parts.auth_routes) parts.auth_routes(*router);
  ModuleRoutes routes(*router, slots.authentication);
  for (const auto& module : states.modules) module->mount(routes);
  if (parts.ws_state) realtime::add_ws_route(*router, parts.ws_state);
  routes_logger()->info("startup: route groups built elapsed_ms={}", elapsed_ms_since(start));
  // Every route and the fallback are inside the CSRF check but those that
  // is_csrf_exempt_route names by their paths.
  if (!parts.local_mode && slots.csrf) router->layer(route_tree::scoped_csrf(slots.csrf));

  if (slots.security_headers) router->layer(slots.security_headers);
  router->default_body_limit(http::kDefaultBodyLimit);
  router->layer(http::error_envelope_layer());
  if (parts.local_mode)
    router->layer(slots.local_guard ? slots.local_guard : route_tree::refuse_without_guard);
  if (slots.access_log) router->layer(slots.access_log);
  routes_logger()->info("startup: route tree build with states completed elapsed_ms={}",
                        elapsed_ms_since(start));
  if (parts.local_mode) router->layer(http::cors_layer(parts.allowed_origins));
  return router;
}

std::shared_ptr<http::Router> create_router_with_states(const AppServices& services, ModuleStates states) {
  return assemble_route_tree(route_tree::parts_of(services), std::move(states));
}

asio::awaitable<std::expected<AssembledRouter, RouterBuildError>> create_router(
    std::shared_ptr<const AppServices> services) {
  const auto start = BuildClock::now();
  routes_logger()->info("startup: router assembly started");
  auto& tasks = services->tasks();
  // The bridge is in place before the states are built, so that events
  // published during the build reach the clients too. It ends with the
  // container's task group at shutdown.
  tasks.spawn(deliver_events_to_ws(services->event_bus(), ws_clients_of(services->ws_manager())),
              "event-bridge");
  auto built = co_await build_module_states(*services);
  if (!built) co_return std::unexpected(std::move(built.error()));
  routes_logger()->info("startup: module states built elapsed_ms={}", elapsed_ms_since(start));
  routes_logger()->info("startup: route tree build started elapsed_ms={}", elapsed_ms_since(start));
  auto stops = built->states.stops;
  auto router = create_router_with_states(*services, std::move(built->states));
  routes_logger()->info("startup: router assembly completed elapsed_ms={}", elapsed_ms_since(start));
  co_return AssembledRouter{std::move(router), std::move(stops)};
}

}  // namespace mirbex::app
