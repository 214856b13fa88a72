#pragma once
// The guide MCP server's status: GET "/api/system/guide-mcp" behind
// authentication, answered from the container's connection settings.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> guide_status_module();

}  // namespace mirbex::app
