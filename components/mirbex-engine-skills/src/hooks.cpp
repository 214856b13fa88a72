#include "mirbex/engine_skills/hooks.hpp"

#include <fmt/format.h>

#include <limits>

#include "log.hpp"

namespace mirbex::engine_skills {
namespace {

std::vector<SkillHookCommand>* hook_list_for(SkillHooksConfig& config, std::string_view event) {
  if (event == "PreToolUse") return &config.pre_tool_use;
  if (event == "PostToolUse") return &config.post_tool_use;
  if (event == "Stop") return &config.stop;
  return nullptr;
}

void read_hook_group(const mirbex::Json& group, std::string_view skill, std::vector<SkillHookCommand>& out) {
  std::optional<std::string> matcher;
  if (group.is_object()) {
    if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
  }
  if (!group.is_object()) return;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return;
  for (const auto& hook : *hooks) {
    const auto type = hook.is_object() ? hook.find("type") : hook.end();
    if (!hook.is_object() || type == hook.end() || !type->is_string()) {
      logger()->warn("hook missing type field, skipping skill={}", skill);
      continue;
    }
    if (type->get_ref<const std::string&>() != "command") {
      logger()->warn("unsupported hook type, skipping skill={} hook_type={}", skill,
                     type->get_ref<const std::string&>());
      continue;
    }
    const auto command = hook.find("command");
    if (command == hook.end() || !command->is_string()) {
      logger()->warn("command-type hook missing command field, skipping skill={}", skill);
      continue;
    }
    std::optional<std::uint64_t> timeout;
    if (const auto t = hook.find("timeout"); t != hook.end()) {
      if (t->is_number_unsigned()) {
        timeout = t->get<std::uint64_t>();
      } else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
        timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
      }
    }
    out.push_back({timeout, command->get<std::string>(), matcher});
  }
}

void append_hook_defs(std::vector<engine_config::HookDef>& out, const std::vector<SkillHookCommand>& hooks,
                      std::string_view skill, std::string_view event) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const auto& h = hooks[i];
    engine_config::HookDef def;
    def.name = fmt::format("skill:{}:{}:{}", skill, event, i);
    if (h.matcher) def.tool_match.push_back(*h.matcher);
    def.command = h.command;
    def.timeout_ms = !h.timeout ? 30000 : (*h.timeout > kMax / 1000 ? kMax : *h.timeout * 1000);
    out.push_back(std::move(def));
  }
}

}  // namespace

std::optional<SkillHooksConfig> parse_skill_hooks(const std::optional<mirbex::Json>& hooks,
                                                  std::string_view skill, SkillSource source) {
  if (!hooks) return std::nullopt;
  if (!is_trusted(source)) {
    logger()->warn("hooks ignored for untrusted skill source skill={} source={}", skill,
                   skill_source_name(source));
    return std::nullopt;
  }
  if (!hooks->is_object()) {
    logger()->warn("hooks_raw is not a JSON object, ignoring skill={}", skill);
    return std::nullopt;
  }
  SkillHooksConfig config;
  for (const auto& [event, groups] : hooks->items()) {
    auto* list = hook_list_for(config, event);
    if (list == nullptr) {
      logger()->warn("unknown hook event, skipping skill={} event={}", skill, event);
      continue;
    }
    if (!groups.is_array()) {
      logger()->warn("hook event value is not an array, skipping skill={} event={}", skill, event);
      continue;
    }
    for (const auto& group : groups) read_hook_group(group, skill, *list);
  }
  if (config.pre_tool_use.empty() && config.post_tool_use.empty() && config.stop.empty()) return std::nullopt;
  return config;
}

engine_config::HooksConfig to_hook_defs(const SkillHooksConfig& hooks, std::string_view skill) {
  engine_config::HooksConfig out;
  append_hook_defs(out.pre_tool_use, hooks.pre_tool_use, skill, "pre_tool_use");
  append_hook_defs(out.post_tool_use, hooks.post_tool_use, skill, "post_tool_use");
  append_hook_defs(out.stop, hooks.stop, skill, "stop");
  return out;
}

}  // namespace mirbex::engine_skills
