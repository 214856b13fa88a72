#include "router/create_router.hpp"

#include <string>

#include "build_info.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {
const std::string& health_text() {
  static const std::string text = [] {
    std::string out = R"({"status":"ok","version":)";
    common::json::write_string(out, version());
    out += R"(,"build_time":)";
    common::json::write_string(out, build_time());
    out += '}';
    return out;
  }();
  return text;
}

asio::awaitable<http::Response> health_check(http::Request&, http::RouteContext&) {
  co_return health_response();
}
}  // namespace

http::Response health_response() { return http::ok_json(health_text()); }

std::shared_ptr<http::Router> create_router(const RouterDeps& deps) {
  auto router = std::make_shared<http::Router>();
  router->get("/health", health_check);
  realtime::add_ws_route(*router, deps.event_bus);
  // Global layers, innermost first: the security headers, the local guard, the
  // access log and CORS join here in their places.
  router->layer(http::body_limit_layer());
  router->layer(http::error_envelope_layer());
  return router;
}

}  // namespace mirbex::app
