/*
 * Answers the health and guide status requests with status 200 and a small JSON body. The two
 * health bodies are constant and kept as text, while the guide status is put together anew on each
 * request from the settings passed in.
 */
#include "services/health.hpp"

#include "build_info.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/reply.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

MIRBEX_RECORD(MinimalHealthResponse, MIRBEX_FIELD(status));
MIRBEX_RECORD(HealthResponse, MIRBEX_FIELD(status), MIRBEX_FIELD(version), MIRBEX_FIELD(build_time));

// Each says the same all the process long: its text is written once.
asio::awaitable<http::Result<http::Response>> health_check_minimal(http::RouteContext&) {
  static const std::string text = common::record::write_text(MinimalHealthResponse{"ok"});
  co_return http::json_reply(200, text);
}

asio::awaitable<http::Result<http::Response>> health_check(http::RouteContext&) {
  static const std::string text =
      common::record::write_text(HealthResponse{"ok", std::string(version()), std::string(build_time())});
  co_return http::json_reply(200, text);
}

// Port 4100 and path "/opt/m" give {"running":true,"port":4100,"binary_path":"/opt/m"}; without
// settings both values are null.
std::string guide_mcp_status_body(const std::optional<api_types::team_mcp::GuideMcpConfig>& guide) {
  std::string body = "{\"running\":";
  if (!guide) return body + "false,\"port\":null,\"binary_path\":null}";
  body += "true,\"port\":";
  body += std::to_string(guide->port);
  body += ",\"binary_path\":";
  // The path goes through the JSON writer, which adds the quotes and escapes characters such as
  // the backslashes of a Windows path.
  body += common::json::to_text(Json(guide->binary_path));
  body += '}';
  return body;
}

asio::awaitable<http::Result<http::Response>> guide_mcp_status(
    const std::optional<api_types::team_mcp::GuideMcpConfig>& guide, http::RouteContext&) {
  co_return http::Response::json(200, guide_mcp_status_body(guide));
}

}  // namespace mirbex::app
