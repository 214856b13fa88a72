#pragma once
// The tools of a sub-agent: the six file and shell tools, nothing that could
// start further agents, invoke skills, switch plan mode or reach MCP servers.

#include <string>
#include <vector>

#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent {

// Read, Write, Edit, ExecCommand, Grep and Glob in that order, all working in
// `cwd`; the file tools keep no file-state cache. A non-empty `allow_list`
// keeps only the tools it names exactly (its own order and duplicates do not
// matter).
engine_tools::ToolRegistry build_tool_registry(const std::vector<std::string>& allow_list,
                                               const std::string& cwd);

}  // namespace mirbex::engine_agent
