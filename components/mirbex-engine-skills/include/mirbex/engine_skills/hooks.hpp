#pragma once
// Hooks that a trusted skill declares in its front matter ("hooks": event
// name to matcher groups of command hooks), turned into engine hooks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_config/hooks.hpp"
#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

struct SkillHookCommand {
  std::optional<std::uint64_t> timeout;  // seconds
  std::string command;
  std::optional<std::string> matcher;
  bool operator==(const SkillHookCommand&) const = default;
};

struct SkillHooksConfig {
  std::vector<SkillHookCommand> pre_tool_use;
  std::vector<SkillHookCommand> post_tool_use;
  std::vector<SkillHookCommand> stop;
  bool operator==(const SkillHooksConfig&) const = default;
};

// The accepted hooks of a skill; none for an untrusted source, a malformed
// declaration or one whose every hook was skipped (each skip is logged).
std::optional<SkillHooksConfig> parse_skill_hooks(const std::optional<mirbex::Json>& hooks,
                                                  std::string_view skill, SkillSource source);

// Engine hook definitions named "skill:<skill>:<event>:<index>".
engine_config::HooksConfig to_hook_defs(const SkillHooksConfig& hooks, std::string_view skill);

}  // namespace mirbex::engine_skills
