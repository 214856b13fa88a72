#pragma once
// The health endpoints: "/health", which the route tree registers,
//
//   router->get("/health", local_mode ? health_check_minimal : health_check);
//
// and the guide MCP server's status, which the guide status module mounts
// with the container's connection settings as its state.
//
// "/health" probes nothing: "ok" only says that the process answers HTTP.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::app {

struct MinimalHealthResponse {
  std::string status;
};
struct HealthResponse {
  std::string status;
  std::string version;
  std::string build_time;
};
MIRBEX_RECORD_DECL(MinimalHealthResponse);
MIRBEX_RECORD_DECL(HealthResponse);

// {"status":"ok"} (local mode).
boost::asio::awaitable<http::Result<http::Response>> health_check_minimal(http::RouteContext&);
// {"status":"ok","version":...,"build_time":...} (normal mode).
boost::asio::awaitable<http::Result<http::Response>> health_check(http::RouteContext&);

// {"running":true,"port":...,"binary_path":...} or all null; never the token.
std::string guide_mcp_status_body(const std::optional<api_types::team_mcp::GuideMcpConfig>& guide);
boost::asio::awaitable<http::Result<http::Response>> guide_mcp_status(
    const std::optional<api_types::team_mcp::GuideMcpConfig>& guide, http::RouteContext&);

}  // namespace mirbex::app
