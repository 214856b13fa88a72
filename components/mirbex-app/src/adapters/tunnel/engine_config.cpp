/*
 * Checks the cheap mode name first, then compares the tool settings of engine tasks with
 * default-constructed ones.
 */
#include "adapters/tunnel/engine_config.hpp"

#include <algorithm>

#include "mirbex/ai_agent/task_config.hpp"
#include "mirbex/engine_config/config.hpp"

namespace mirbex::app::tunnel_adapters::engine_config {

bool runs_unasked_from_start(std::string_view mode) {
  if (mode == "yolo") return true;
  const mirbex::engine_config::ToolsConfig task = ai_agent::task_tools();
  if (task.auto_approve) return true;
  const mirbex::engine_config::ToolsConfig defaults{};
  // One extra tool is enough; a list that only drops default tools, or is empty, gives false.
  return std::ranges::any_of(task.allow_list, [&](const std::string& tool) {
    return std::ranges::find(defaults.allow_list, tool) == defaults.allow_list.end();
  });
}

}  // namespace mirbex::app::tunnel_adapters::engine_config
