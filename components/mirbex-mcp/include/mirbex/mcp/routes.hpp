#pragma once
// The MCP server routes, mounted behind authentication:
//
//   GET    /api/mcp/servers              list              200 [McpServerResponse]
//   POST   /api/mcp/servers              create (disabled) 201 McpServerResponse
//   GET    /api/mcp/servers/{id}         read              200 McpServerResponse
//   PUT    /api/mcp/servers/{id}         edit              200 McpServerResponse
//   DELETE /api/mcp/servers/{id}         soft delete       200 {"success":true}
//   POST   /api/mcp/servers/{id}/toggle  enable or disable 200 McpServerResponse
//   POST   /api/mcp/test-connection      connection test   200 McpConnectionTestResult, or the
//                                        result's status (422, 502, 504) with its error body
//   POST   /api/mcp/servers/import       batch import      200 [McpServerResponse]
//   GET    /api/mcp/agent-configs        servers of agent tools, tool by tool
//                                                          200 [DetectedMcpServerResponse]
//   POST   /api/mcp/agent-configs/import copy named servers of one tool
//                                                          200 ImportAgentConfigsResponse
//   POST   /api/mcp/oauth/check-status   200 {"authenticated"}
//   POST   /api/mcp/oauth/login          200 OAuthLoginResponse (the whole browser login)
//   POST   /api/mcp/oauth/logout         200 {"success":true}
//   GET    /api/mcp/oauth/authenticated  200 [server URL] (masked for browser callers)
//
// The OAuth routes take a server URL as a browser caller was shown it: a
// masked stored URL stands for the stored one.
//
// Every server in a reply passes through shown_to: callers that may not see
// secrets (CallerKind::Client) get masks. A JSON body that cannot be read is
// refused before the handler (415, 413, 400 "Invalid JSON request body.").

#include <memory>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/mcp/connection_test.hpp"
#include "mirbex/mcp/oauth_service.hpp"
#include "mirbex/mcp/service.hpp"
#include "mirbex/mcp/sync_service.hpp"

namespace mirbex::mcp {

struct McpRouterState {
  std::shared_ptr<McpConfigService> config_service;
  std::shared_ptr<connection_test::McpConnectionTestService> test_service;
  std::shared_ptr<McpOAuthService> oauth_service;
  std::shared_ptr<McpSyncService> sync_service;
};

// The reply as a caller of `caller` may see it: for Client the transport's
// environment and header values, URL password, sensitive query values and
// argument secrets masked, and `original_json` masked (left out when it
// cannot be masked).
std::expected<McpServerResponse, common::ApiError> shown_to(CallerKind caller, McpServerResponse response);

void mcp_routes(http::StateGroup<McpRouterState> group);

}  // namespace mirbex::mcp
