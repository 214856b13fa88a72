/*
 * Decides whether a skill may run, must be asked about or is refused, and what it changes in the
 * context when it runs. SkillPermissionChecker parses its deny and allow texts once, then check()
 * applies them in a fixed order where the first decision reached is final.
 * context_modifier::from_skill separately carries over a skill's tools, model and effort.
 */
#include "mirbex/engine_skills/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"

namespace mirbex::engine_skills {
namespace {

std::vector<PermissionRule> parse_rules(const std::vector<std::string>& texts) {
  std::vector<PermissionRule> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(PermissionRule::parse(t));
  return out;
}

bool any_rule_matches(const std::vector<PermissionRule>& rules, std::string_view name) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.matches(name); });
}

}  // namespace

// Only a final `*` is special: `git:*` matches names starting with `git:`, a lone `*` leaves an
// empty prefix that matches every name, and `a*b` is compared literally.
PermissionRule PermissionRule::parse(std::string_view rule) {
  if (rule.ends_with('*')) return {true, std::string(rule.substr(0, rule.size() - 1))};
  return {false, std::string(rule)};
}

bool PermissionRule::matches(std::string_view name) const {
  return prefix ? name.starts_with(text) : name == text;
}

SkillPermissionChecker::SkillPermissionChecker(const std::vector<std::string>& deny,
                                               const std::vector<std::string>& allow, bool approve_elevated)
    : deny_rules_(parse_rules(deny)), allow_rules_(parse_rules(allow)), approve_elevated_(approve_elevated) {}

// Deny rules come first, so no allow rule or approve_elevated_ can override them.
SkillPermissionDecision SkillPermissionChecker::check(const SkillMetadata& skill) const {
  const auto& name = skill.name;
  if (any_rule_matches(deny_rules_, name)) return SkillPermissionDecision::deny();
  // For a forked skill whose source fails is_trusted, a prefix rule or approve_elevated_ is not
  // enough. With `docs:*` allowed, `docs:run` still asks; it takes the exact rule `docs:run`.
  if (!is_trusted(skill.source) && skill.forked) {
    const bool exact = std::any_of(allow_rules_.begin(), allow_rules_.end(),
                                   [&](const auto& r) { return !r.prefix && r.text == name; });
    if (exact) return SkillPermissionDecision::allow();
    return SkillPermissionDecision::ask(fmt::format(
        "Skill '{}' comes from an untrusted source and runs as a forked sub-agent with tool access.", name));
  }
  if (any_rule_matches(allow_rules_, name)) return SkillPermissionDecision::allow();
  // Without hooks, declared tools are the one thing left that calls for a question; a skill with
  // neither is allowed even though no rule names it.
  if (!skill.hooks) {
    if (skill.allowed_tools.empty() || approve_elevated_) return SkillPermissionDecision::allow();
    return SkillPermissionDecision::ask(
        fmt::format("Skill '{}' declares allowed-tools ({}) which grant elevated tool access.", name,
                    fmt::join(skill.allowed_tools, ", ")));
  }
  if (approve_elevated_) return SkillPermissionDecision::allow();
  if (!skill.allowed_tools.empty()) {
    return SkillPermissionDecision::ask(
        fmt::format("Skill '{}' declares hooks and allowed-tools which grant elevated privileges.", name));
  }
  return SkillPermissionDecision::ask(
      fmt::format("Skill '{}' declares hooks which may run arbitrary shell commands.", name));
}

namespace context_modifier {

// Returns none when there is nothing to change. Tools are carried over only for a source that
// passes is_trusted; model and effort are carried over for any source.
std::optional<engine_types::ContextModifier> from_skill(const SkillMetadata& skill) {
  std::vector<std::string> tools;
  if (is_trusted(skill.source)) {
    tools = skill.allowed_tools;
  } else if (!skill.allowed_tools.empty()) {
    logger()->warn("allowed-tools ignored for untrusted skill source skill={} source={}", skill.name,
                   skill_source_name(skill.source));
  }
  if (tools.empty() && !skill.model && !skill.effort) return std::nullopt;
  engine_types::ContextModifier modifier;
  modifier.allowed_tools = std::move(tools);
  modifier.model = skill.model;
  modifier.effort = skill.effort;
  return modifier;
}

}  // namespace context_modifier
}  // namespace mirbex::engine_skills
