#include "mirbex/engine_agent/sub_agent_tools.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "mirbex/engine_tools/file_tools.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"

namespace mirbex::engine_agent {

engine_tools::ToolRegistry build_tool_registry(const std::vector<std::string>& allow_list,
                                               const std::string& cwd) {
  const std::filesystem::path dir(cwd);
  const std::shared_ptr<engine_tools::Tool> candidates[] = {
      std::make_shared<engine_tools::ReadTool>(nullptr, dir),
      std::make_shared<engine_tools::WriteTool>(nullptr, dir),
      std::make_shared<engine_tools::EditTool>(nullptr, dir),
      std::make_shared<engine_tools::ExecCommandTool>(dir),
      std::make_shared<engine_tools::GrepTool>(dir),
      std::make_shared<engine_tools::GlobTool>(dir),
  };
  engine_tools::ToolRegistry registry;
  for (const auto& tool : candidates) {
    if (allow_list.empty() ||
        std::find(allow_list.begin(), allow_list.end(), tool->name()) != allow_list.end())
      registry.register_tool(tool);
  }
  return registry;
}

}  // namespace mirbex::engine_agent
