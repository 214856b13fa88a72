/*
 * Helpers around a turn's tool calls: they cut long results down to head and tail, add a hint when
 * a call lacks required input, and merge the hooks that a Skill call brings.
 */
#include "mirbex/engine_agent/tool_result.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::engine_agent {

std::string truncate_result(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 10 and 25 bytes of text, up to 5 bytes stay at each end and 15 are reported as cut.
  // The marker comes on top of the limit.
  const std::size_t half = limit / 2;
  const std::string_view head = common::text::utf8_prefix(text, half);
  const std::string_view tail = common::text::utf8_suffix(text, half);
  return fmt::format("{}\n\n... [truncated {} chars] ...\n\n{}", head, text.size() - limit, tail);
}

std::string maybe_append_deferred_hint(std::string text, const nlohmann::json& schema,
                                       const nlohmann::json& input) {
  if (!schema.is_object()) return text;
  const auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return text;
  for (const auto& key : *required) {
    if (!key.is_string()) continue;
    // Input that is not an object counts as lacking the key. The first missing key returns, so the
    // hint is added once.
    if (!input.is_object() || !input.contains(key.get_ref<const std::string&>())) {
      text += kDeferredToolHint;
      return text;
    }
  }
  return text;
}

void maybe_merge_skill_hooks(const engine_tools::ToolRegistry& registry,
                             const engine_types::ContentBlock& block, engine_config::HookEngine* hooks,
                             const BatchRules& rules) {
  const auto* call = std::get_if<engine_types::content_block::ToolUse>(&block);
  if (call == nullptr || call->name != "Skill") return;
  if (!rules.grants_refused && hooks == nullptr) return;
  const auto tool = registry.get(call->name);
  if (!tool) return;
  auto skill_hooks = tool->skill_hooks_for(call->input);
  if (!skill_hooks) return;
  // Past this return hooks is not null, as the check above lets a null through only when grants
  // are refused.
  if (rules.grants_refused) {
    logger()->debug("skill hooks skipped for this task");
    return;
  }
  hooks->merge_hooks(*skill_hooks);
}

}  // namespace mirbex::engine_agent
