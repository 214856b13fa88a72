#pragma once
// The "Skill" tool: the model invokes one of the loaded skills by name.
//
// The permission checker decides first (allow, deny, or ask, which the tool
// answers with an error telling the model to have the user approve it);
// an allowed inline skill's prepared text is the result, and its allowed
// tools, model, effort and hooks reach the engine through the context
// modifier and the hook lists. Skills that ask for a forked run are refused.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/engine_skills/permissions.hpp"
#include "mirbex/engine_skills/types.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent {

using SharedSkillList = std::shared_ptr<const std::vector<engine_skills::SkillMetadata>>;

class SkillTool final : public engine_tools::Tool {
 public:
  SkillTool(std::string cwd, engine_skills::SkillPermissionChecker checker, SharedSkillList skills);

  std::string name() const override { return "Skill"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return false; }
  boost::asio::awaitable<engine_tools::ToolOutput> execute(Json input) const override;
  std::optional<engine_types::ContextModifier> context_modifier_for(const Json& input) const override;
  std::optional<engine_config::HooksConfig> skill_hooks_for(const Json& input) const override;
  engine_tools::ToolCategory category() const override { return engine_tools::ToolCategory::Info; }
  bool runs_commands(const Json& input) const override;
  bool grants_tools(const Json& input) const override;
  std::string describe(const Json& input) const override;

  // The skill the input's "skill" member names (leading "/" ignored); null
  // when the member is missing or names no loaded skill.
  const engine_skills::SkillMetadata* find_skill(const Json& input) const;

 private:
  std::string cwd_;
  engine_skills::SkillPermissionChecker checker_;
  SharedSkillList skills_;
};

}  // namespace mirbex::engine_agent
