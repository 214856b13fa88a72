#pragma once
// The MCP server module: the stored servers' routes under /api/mcp behind
// authentication, over the MCP server repository, the event bus and an
// outgoing HTTP client for the connection tests of remote servers.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> mcp_module();

}  // namespace mirbex::app
