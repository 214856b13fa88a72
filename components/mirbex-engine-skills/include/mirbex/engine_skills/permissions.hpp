#pragma once
// Whether a skill may run at once, is refused, or needs the user's approval:
// configured deny and allow rules first, then what the skill declares
// (forked run from an untrusted source, allowed tools, hooks).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_skills/types.hpp"
#include "mirbex/engine_types/skill_types.hpp"

namespace mirbex::engine_skills {

// One rule: an exact name, or with a final "*" a name prefix.
struct PermissionRule {
  bool prefix = false;
  std::string text;

  static PermissionRule parse(std::string_view rule);
  bool matches(std::string_view name) const;
  bool operator==(const PermissionRule&) const = default;
};

struct SkillPermissionDecision {
  enum class Kind { Allow, Deny, Ask };
  Kind kind = Kind::Allow;
  std::string reason;  // Ask only

  static SkillPermissionDecision allow() { return {Kind::Allow, {}}; }
  static SkillPermissionDecision deny() { return {Kind::Deny, {}}; }
  static SkillPermissionDecision ask(std::string reason) { return {Kind::Ask, std::move(reason)}; }
  bool operator==(const SkillPermissionDecision&) const = default;
};

class SkillPermissionChecker {
 public:
  SkillPermissionChecker(const std::vector<std::string>& deny, const std::vector<std::string>& allow,
                         bool approve_elevated);

  SkillPermissionDecision check(const SkillMetadata& skill) const;

 private:
  std::vector<PermissionRule> deny_rules_;
  std::vector<PermissionRule> allow_rules_;
  bool approve_elevated_ = false;
};

namespace context_modifier {
// The tools, model and effort the skill sets for the running agent; tools
// only from trusted skills. None when it sets nothing.
std::optional<engine_types::ContextModifier> from_skill(const SkillMetadata& skill);
}  // namespace context_modifier

}  // namespace mirbex::engine_skills
