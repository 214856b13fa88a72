/*
 * Supplies the default answers to a tool's optional queries and keeps the registered tools in a
 * list. The defaults build on each other: grants_tools asks context_modifier_for, and describe
 * asks name, so a tool that overrides one changes the other's answer too. Lookups and listings
 * walk the list in registration order, and each registration gives the registry a new generation.
 */
#include <atomic>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_tools {

std::optional<engine_types::ContextModifier> Tool::context_modifier_for(const Json&) const {
  return std::nullopt;
}
std::optional<engine_config::HooksConfig> Tool::skill_hooks_for(const Json&) const { return std::nullopt; }
bool Tool::runs_commands(const Json&) const { return false; }

bool Tool::grants_tools(const Json& input) const {
  const auto modifier = context_modifier_for(input);
  return modifier.has_value() && !modifier->allowed_tools.empty();
}

std::string Tool::describe(const Json& input) const { return name() + ": " + compact_input_text(input); }

std::string compact_input_text(const Json& input) {
  try {
    // A failure to serialise becomes an empty text, so describe then returns just the name and ":
    // ".
    return common::json::to_text(input);
  } catch (const std::exception&) {
    return {};
  }
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  // One count for the whole process: two registries never share a generation
  // unless one is a copy of the other.
  static std::atomic<std::uint64_t> last_generation{0};
  tools_.push_back(std::move(tool));
  // fetch_add returns the old count, so the first registration in the process gets 1. Relaxed
  // order still keeps the numbers unique.
  generation_ = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  for (const auto& tool : tools_) {
    // Of two tools with equal names the one registered first wins.
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) out.push_back(tool->name());
  return out;
}

std::vector<engine_types::ToolDef> ToolRegistry::to_tool_defs() const {
  std::vector<engine_types::ToolDef> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) {
    out.push_back({tool->name(), tool->description(), tool->input_schema(), tool->is_deferred()});
  }
  return out;
}

}  // namespace mirbex::engine_tools
