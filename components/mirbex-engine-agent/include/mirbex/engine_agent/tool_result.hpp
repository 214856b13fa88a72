#pragma once
// What a tool call leaves behind: its result text kept within the tool's size
// limit, the hint a deferred tool's error gets when the model called it
// without its required parameters, and the hooks a skill brings along.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "mirbex/engine_agent/tool_calls.hpp"

namespace mirbex::engine_agent {

// Appended to a deferred tool's error when the call lacked required
// parameters.
inline constexpr std::string_view kDeferredToolHint =
    "\n\nThis is a deferred tool \xE2\x80\x94 its full parameter schema was not loaded. Call ToolSearch to "
    "load the schema, then retry.";

// A text longer than `limit` bytes keeps its beginning and its end (limit/2
// bytes each, cut on character boundaries) around a marker that counts the
// bytes above the limit.
std::string truncate_result(std::string_view text, std::size_t limit);

// The text with the deferred-tool hint appended when `input` lacks a key
// that the schema's "required" array names.
std::string maybe_append_deferred_hint(std::string text, const nlohmann::json& schema,
                                       const nlohmann::json& input);

// After a successful Skill call: the skill's hooks join `hooks` (when
// present) so that they run for every later call, unless tool grants are
// refused for the engine, in which case they are dropped.
void maybe_merge_skill_hooks(const engine_tools::ToolRegistry& registry,
                             const engine_types::ContentBlock& block, engine_config::HookEngine* hooks,
                             const BatchRules& rules);

}  // namespace mirbex::engine_agent
