#include "router/create_router.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "build_info.hpp"
#include "log.hpp"
#include "mirbex/common/async/task.hpp"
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

// A protected module's group: its routes behind the authentication layer.
template <class S>
http::StateGroup<S> protected_group(http::Router& router, S state, const GlobalLayerSlots& slots) {
  auto group = router.group(std::move(state));
  if (slots.authentication) group.layer(slots.authentication());
  return group;
}

// The module groups behind authentication and inside the CSRF check, in merge
// order. A module's routes join its group when the module is built.
void mount_module_groups(http::Router& router, const RouterDeps& deps, ModuleStates& states,
                         const GlobalLayerSlots& slots) {
  protected_group(router, std::move(states.system), slots);  // /api/system/, /api/settings, /api/providers
  // /api/conversations, /api/messages/search, and the conversation operations
  protected_group(router, states.conversation, slots);
  protected_group(router, std::move(states.conversation), slots);
  protected_group(router, std::move(states.remote_agent), slots);  // /api/remote-agents
  protected_group(router, std::move(states.agent), slots);         // /api/agents
  protected_group(router, states.token_usage, slots);              // /api/token-usage/summary, records
  router.group(std::move(states.token_usage));  // POST /api/token-usage/record: own token check
  protected_group(router, std::move(states.connection_test), slots);  // /api/bedrock/test-connection
  protected_group(router, std::move(states.file), slots);             // /api/fs/
  protected_group(router, std::move(states.mcp), slots);              // /api/mcp/
  protected_group(router, std::move(states.extension), slots);        // /api/extensions
  protected_group(router, std::move(states.hub), slots);              // /api/hub/
  protected_group(router, std::move(states.skill), slots);            // /api/skills
  protected_group(router, states.channel, slots);                     // /api/channel/
  protected_group(router, std::move(states.team), slots);             // /api/teams
  protected_group(router, std::move(states.cron), slots);             // /api/cron/
  protected_group(router, states.office, slots);                      // office previews and conversion
  protected_group(router, std::move(states.shell), slots);            // /api/shell/, /api/stt
  protected_group(router, states.assistant, slots);             // /api/assistants, /api/assistant-packages/
  protected_group(router, std::move(states.assistant), slots);  // /api/market/
  // The guide server's status.
  protected_group(router, deps.services ? deps.services->guide_mcp() : std::nullopt, slots)
      .get("/api/system/guide-mcp", guide_mcp_status);
  protected_group(router, std::move(states.channel), slots);    // GET /api/channel/weixin/login
}

// The groups outside the CSRF check: the event socket, the tunnel (its own
// management key), the office preview proxies and the logo assets.
void mount_unchecked_groups(http::Router& router, const RouterDeps& deps, ModuleStates& states) {
  if (deps.ws_state) {
    realtime::add_ws_route(router, deps.ws_state);
  } else {
    realtime::add_ws_route(router, deps.event_bus);
  }
  router.group(std::move(states.tunnel));  // /api/tunnel/
  router.group(std::move(states.office));  // /api/ppt-proxy/, /api/office-watch-proxy/
  router.group();                          // /api/assets/logos/
}

// The slots as given, with the access log and (local mode) the local guard of
// the service container where the caller left them empty.
GlobalLayerSlots with_service_layers(const RouterDeps& deps) {
  GlobalLayerSlots slots = deps.layers;
  if (!deps.services) return slots;
  if (!slots.access_log) slots.access_log = access_log_layer();
  if (deps.local_mode && !slots.local_guard) slots.local_guard = local_guard_layer(deps.services->local_guard());
  return slots;
}

}  // namespace route_tree

bool is_csrf_exempt_route(std::string_view route_template) {
  if (route_template == "/ws") return true;
  for (const auto prefix : route_tree::kCsrfExemptPrefixes) {
    if (route_template.starts_with(prefix)) return true;
  }
  return false;
}

std::shared_ptr<http::Router> create_router_with_states(const RouterDeps& deps, ModuleStates states) {
  const auto start = BuildClock::now();
  routes_logger()->info("startup: route tree build with states started");
  const GlobalLayerSlots slots = route_tree::with_service_layers(deps);
  auto router = std::make_shared<http::Router>();
  if (deps.local_mode) {
    router->get("/health", health_check_minimal);
  } else {
    router->get("/health", health_check);
  }
  // The authentication routes (/login, /logout, /api/auth/, ...) join here,
  // before the module groups.
  if (deps.auth_routes) deps.auth_routes(*router);
  route_tree::mount_module_groups(*router, deps, states, slots);
  routes_logger()->info("startup: route groups built elapsed_ms={}", elapsed_ms_since(start));
  // Every route added so far, and the fallback, is inside the CSRF check; the
  // routes mounted next are left out of it by their paths.
  if (!deps.local_mode && slots.csrf) router->layer(route_tree::scoped_csrf(slots.csrf));
  route_tree::mount_unchecked_groups(*router, deps, states);

  if (slots.security_headers) router->layer(slots.security_headers);
  router->default_body_limit(http::kDefaultBodyLimit);
  router->layer(http::error_envelope_layer());
  if (deps.local_mode)
    router->layer(slots.local_guard ? slots.local_guard : route_tree::refuse_without_guard);
  if (slots.access_log) router->layer(slots.access_log);
  routes_logger()->info("startup: route tree build with states completed elapsed_ms={}",
                        elapsed_ms_since(start));
  if (deps.local_mode) {
    auto origins = deps.allowed_origins;
    if (!origins && deps.services && deps.services->local_guard())
      origins = std::make_shared<const std::vector<std::string>>(deps.services->local_guard()->ui_origins());
    router->layer(http::cors_layer(std::move(origins)));
  }
  return router;
}

asio::awaitable<std::expected<std::shared_ptr<http::Router>, RouterBuildError>> create_router(
    RouterDeps deps) {
  const auto start = BuildClock::now();
  routes_logger()->info("startup: router assembly started");
  auto executor = co_await asio::this_coro::executor;
  // The bridge subscribes before the states are built, so that events
  // published during the build reach the clients too.
  if (deps.ws_clients && deps.event_bus) {
    common::async::spawn(executor, forward_events_to_ws(deps.event_bus->subscribe(), deps.ws_clients),
                         "event-bridge");
  }
  auto built = co_await build_module_states(deps);
  if (!built) co_return std::unexpected(std::move(built.error()));
  routes_logger()->info("startup: module states built elapsed_ms={}", elapsed_ms_since(start));
  if (auto manager = std::move(built->channels.channel_manager)) {
    common::async::spawn(executor, restore_channel_plugins(std::move(manager), kChannelRestoreLimit),
                         "channel-restore");
    routes_logger()->info("startup: channel plugin restore scheduled elapsed_ms={}", elapsed_ms_since(start));
  }
  // Remote control joins here once the tunnel exists.
  routes_logger()->debug("startup: remote control is not configured, or not usable; not started");
  routes_logger()->info("startup: route tree build started elapsed_ms={}", elapsed_ms_since(start));
  auto router = create_router_with_states(deps, std::move(built->states));
  routes_logger()->info("startup: router assembly completed elapsed_ms={}", elapsed_ms_since(start));
  co_return router;
}

}  // namespace mirbex::app
