#include "services/health.hpp"

#include "build_info.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

MIRBEX_RECORD(MinimalHealthResponse, MIRBEX_FIELD(status));
MIRBEX_RECORD(HealthResponse, MIRBEX_FIELD(status), MIRBEX_FIELD(version), MIRBEX_FIELD(build_time));

asio::awaitable<http::Result<http::Bare<MinimalHealthResponse>>> health_check_minimal(http::RouteContext&) {
  co_return http::Bare<MinimalHealthResponse>{{"ok"}};
}

asio::awaitable<http::Result<http::Bare<HealthResponse>>> health_check(http::RouteContext&) {
  co_return http::Bare<HealthResponse>{{"ok", std::string(version()), std::string(build_time())}};
}

std::string guide_mcp_status_body(const std::optional<api_types::team_mcp::GuideMcpConfig>& guide) {
  std::string body = "{\"running\":";
  if (!guide) return body + "false,\"port\":null,\"binary_path\":null}";
  body += "true,\"port\":";
  body += std::to_string(guide->port);
  body += ",\"binary_path\":";
  body += common::json::to_text(Json(guide->binary_path));
  body += '}';
  return body;
}

asio::awaitable<http::Result<http::Response>> guide_mcp_status(
    const std::optional<api_types::team_mcp::GuideMcpConfig>& guide, http::RouteContext&) {
  co_return http::Response::json(200, guide_mcp_status_body(guide));
}

}  // namespace mirbex::app
