#pragma once
// A table of MCP tools as the two stdio tool servers (mcp-team-stdio,
// mcp-guide-stdio: commands/mcp_stdio_server.hpp) publish it, and its
// "tools/list" answer, which the container also hands to the agents'
// builds (the guide's tools are known before its bridge is started).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"

namespace mirbex::app {

struct StdioTool {
  std::string_view name;
  std::string_view description;
  const Json* input_schema = nullptr;
  // The arguments object to forward, rebuilt from the call's arguments; the
  // error is the text of the -32602 refusal.
  std::expected<Json, std::string> (*arguments)(const Json& given) = nullptr;
};

using StdioToolRouter = std::vector<StdioTool> (*)();

// The input schema of a tool without arguments: an object without properties.
const Json& empty_input_schema();

// The "tools/list" result a server over `router` answers: every tool, sorted
// by name, with its description and input schema.
Json tools_list_result(StdioToolRouter router);

}  // namespace mirbex::app
