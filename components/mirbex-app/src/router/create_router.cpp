#include "router/create_router.hpp"

#include <string>

#include "build_info.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

// The reply of GET /health in normal mode, answered without the envelope.
struct HealthResponse {
  std::string status;
  std::string version;
  std::string build_time;
};
MIRBEX_RECORD_DECL(HealthResponse);
MIRBEX_RECORD(HealthResponse, MIRBEX_FIELD(status), MIRBEX_FIELD(version), MIRBEX_FIELD(build_time));

namespace {

asio::awaitable<http::Result<http::Bare<HealthResponse>>> health_check(http::RouteContext&) {
  co_return http::Bare<HealthResponse>{{"ok", std::string(version()), std::string(build_time())}};
}

}  // namespace

std::shared_ptr<http::Router> create_router(const RouterDeps& deps) {
  auto router = std::make_shared<http::Router>();
  router->get("/health", health_check);
  realtime::add_ws_route(*router, deps.event_bus);
  // Global layers, innermost first: the security headers, the local guard, the
  // access log and CORS join here in their places. Body limits are the
  // router's default and the groups' own, applied by the routes that read a
  // body, after the router has told 404 and 405 apart.
  router->layer(http::error_envelope_layer());
  return router;
}

}  // namespace mirbex::app
