#pragma once
// A stored MCP server as the service sees it, and its conversions from the
// stored row and into the reply record.
//
// The transport of a server is the API's tagged transport (stdio with
// command, arguments and environment; sse and http with URL and headers):
// the stored form and the reply carry the same fields, so one record serves
// both. In the row it lies in two columns: `transport_type` ("stdio", "sse",
// "http") and `transport_config`, a compact JSON object with sorted keys and
// without the type: {"args":[..],"command":..,"env":{..}} or
// {"headers":{..},"url":..}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/db/models/mcp_server.hpp"
#include "mirbex/mcp/error.hpp"

namespace mirbex::mcp {

using McpServerTransport = api_types::mcp::McpTransport;
using McpStdio = api_types::mcp::McpStdioTransport;
using McpSse = api_types::mcp::McpSseTransport;
using McpHttp = api_types::mcp::McpHttpTransport;
using McpTool = api_types::mcp::McpToolResponse;
using api_types::mcp::McpServerResponse;

// "stdio", "sse" or "http".
std::string_view transport_type(const McpServerTransport& transport);
// The URL of a remote transport; none for stdio.
const std::string* transport_url(const McpServerTransport& transport);
// The environment (stdio) or the headers (sse, http).
const std::map<std::string, std::string>& secret_map(const McpServerTransport& transport);

// From the two stored columns: a configuration that is not JSON is Json; a
// missing command or URL ("stdio: missing command", "sse: missing url") and an
// unknown type ("unknown transport type: {}") are InvalidTransport.
// Non-string arguments, environment and header values are dropped.
McpResult<McpServerTransport> transport_from_db(std::string_view type, std::string_view config);
// The stored configuration text.
std::string transport_to_config_json(const McpServerTransport& transport);

struct McpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  McpServerTransport transport;
  std::vector<McpTool> tools;
  common::McpServerStatus last_test_status = common::McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // An unreadable transport or tool list fails (see transport_from_db; tools
  // that do not read are Json). An unknown status reads as disconnected.
  static McpResult<McpServer> from_row(db::McpServerRow row);
  // The reply record with secrets in full: an empty tool list is left out.
  McpServerResponse into_response() &&;
};

// The compact JSON array text of a tool list.
std::string tools_to_json(const std::vector<McpTool>& tools);

}  // namespace mirbex::mcp
