#include "router/create_router.hpp"

#include "mirbex/http/layers.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "services/access_log.hpp"
#include "services/app_services.hpp"
#include "services/health.hpp"
#include "services/local_guard.hpp"

namespace mirbex::app {

std::shared_ptr<http::Router> create_router(const RouterDeps& deps) {
  auto router = std::make_shared<http::Router>();
  const bool local = deps.services && deps.services->local();
  if (local) {
    router->get("/health", health_check_minimal);
  } else {
    router->get("/health", health_check);
  }
  router->group(deps.services ? deps.services->guide_mcp() : std::nullopt)
      .get("/api/system/guide-mcp", guide_mcp_status);
  realtime::add_ws_route(*router, deps.event_bus);
  // Global layers, innermost first: the security headers join here in their
  // place. Body limits are the router's default and the groups' own, applied
  // by the routes that read a body, after the router has told 404 and 405
  // apart.
  router->layer(http::error_envelope_layer());
  if (local) router->layer(local_guard_layer(deps.services->local_guard()));
  router->layer(access_log_layer());
  return router;
}

}  // namespace mirbex::app
