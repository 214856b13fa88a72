#include "mirbex/engine_agent/skill_tool.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::engine_agent {
namespace {

using common::testing::run_to_end;
using engine_skills::SkillMetadata;
using engine_skills::SkillPermissionChecker;
using engine_skills::SkillSource;

SkillMetadata skill_tool_test_skill(std::string name, std::string content) {
  SkillMetadata skill;
  skill.name = std::move(name);
  skill.content = std::move(content);
  skill.source = SkillSource::User;
  return skill;
}

const Json kSkillToolTestHooks =
    Json::parse(R"({"PreToolUse": [{"hooks": [{"type": "command", "command": "true"}]}]})");

struct SkillToolFixture {
  common::testing::TempDir dir;
  std::vector<SkillMetadata> skills;
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  bool auto_approve = false;

  SkillToolFixture() {
    skills.push_back(skill_tool_test_skill("review", "Review this: $ARGUMENTS"));
    auto granted = skill_tool_test_skill("commit", "Commit the work");
    granted.allowed_tools = {"ExecCommand"};
    granted.model = "m2";
    skills.push_back(granted);
    auto hooked = skill_tool_test_skill("lint", "Lint quietly");
    hooked.hooks = kSkillToolTestHooks;
    skills.push_back(hooked);
    auto forked = skill_tool_test_skill("fork", "Forked work");
    forked.forked = true;
    skills.push_back(forked);
    skills.push_back(skill_tool_test_skill("secret", "never"));
    skills.push_back(skill_tool_test_skill("shell", "Files:\n!`echo listed-here`\n"));
    skills.push_back(skill_tool_test_skill("broken", "Out:\n!`exit 3`\n"));
    deny = {"secret"};
    allow = {"commit", "lint", "fork", "review", "shell", "broken"};
  }

  SkillTool tool() const {
    return SkillTool(dir.path.string(), SkillPermissionChecker(deny, allow, auto_approve),
                     std::make_shared<const std::vector<SkillMetadata>>(skills));
  }
};

TEST(SkillToolTest, ExecuteOutcomes) {
  SkillToolFixture fixture;
  const SkillTool tool = fixture.tool();
  struct Case {
    Json input;
    bool is_error;
    std::string content;  // exact, or a part when `partial`
    bool partial = false;
  };
  const std::vector<Case> cases = {
      {Json::object(), true, "Missing required parameter: skill"},
      {Json{{"skill", 3}}, true, "Missing required parameter: skill"},
      {Json{{"skill", "//nope"}}, true,
       "Skill '//nope' not found. Available skills: review, commit, lint, fork, secret, shell, broken"},
      {Json{{"skill", "secret"}}, true, "Skill 'secret' is denied by configuration."},
      {Json{{"skill", "fork"}}, true,
       "Skill 'fork' requires fork execution context, but no AgentSpawner is available. Fork support is "
       "enabled via SkillTool::with_spawner()."},
      {Json{{"skill", "//review"}, {"args", "the diff"}}, false, "Review this: the diff"},
      {Json{{"skill", "review"}, {"args", 7}}, false, "Review this: ", true},
      {Json{{"skill", "shell"}}, false, "listed-here", true},
      {Json{{"skill", "broken"}}, true, "Shell command failed", true},
  };
  for (const auto& c : cases) {
    const auto out = run_to_end(tool.execute(c.input));
    EXPECT_EQ(out.is_error, c.is_error) << c.input.dump() << " -> " << out.content;
    if (c.partial) {
      EXPECT_NE(out.content.find(c.content), std::string::npos) << c.input.dump() << " -> " << out.content;
    } else {
      EXPECT_EQ(out.content, c.content) << c.input.dump();
    }
  }
}

TEST(SkillToolTest, NoSkillsLoadedListsNothing) {
  const SkillTool tool("/tmp", SkillPermissionChecker({}, {}, false), nullptr);
  const auto out = run_to_end(tool.execute(Json{{"skill", "x"}}));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content, "Skill 'x' not found. Available skills: ");
}

TEST(SkillToolTest, AskIsAnErrorTellingToApprove) {
  SkillToolFixture fixture;
  fixture.allow.clear();
  const SkillTool tool = fixture.tool();
  const auto out = run_to_end(tool.execute(Json{{"skill", "commit"}}));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(
      out.content,
      "Skill 'commit' requires user approval before execution. Skill 'commit' declares allowed-tools "
      "(ExecCommand) which grant elevated tool access. Please ask the user to approve this skill in their "
      "configuration.");
  EXPECT_FALSE(tool.grants_tools(Json{{"skill", "commit"}}));
}

TEST(SkillToolTest, ModifierHooksCommandsAndGrants) {
  SkillToolFixture fixture;
  const SkillTool tool = fixture.tool();
  const auto commit = tool.context_modifier_for(Json{{"skill", "/commit"}});
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->allowed_tools, std::vector<std::string>{"ExecCommand"});
  EXPECT_EQ(commit->model, "m2");
  EXPECT_EQ(commit->plan_mode.kind, engine_types::PlanModeChange::Kind::None);
  EXPECT_TRUE(tool.grants_tools(Json{{"skill", "commit"}}));
  EXPECT_FALSE(tool.context_modifier_for(Json{{"skill", "fork"}}).has_value());
  EXPECT_FALSE(tool.grants_tools(Json{{"skill", "fork"}}));
  EXPECT_FALSE(tool.grants_tools(Json{{"skill", "secret"}}));
  EXPECT_FALSE(tool.context_modifier_for(Json{{"skill", "none"}}).has_value());

  const auto hooks = tool.skill_hooks_for(Json{{"skill", "lint"}});
  ASSERT_TRUE(hooks.has_value());
  ASSERT_EQ(hooks->pre_tool_use.size(), 1u);
  EXPECT_EQ(hooks->pre_tool_use[0].command, "true");
  EXPECT_FALSE(tool.skill_hooks_for(Json{{"skill", "review"}}).has_value());

  // Hooks alone count as running commands; so do embedded commands.
  EXPECT_TRUE(tool.runs_commands(Json{{"skill", "lint"}}));
  EXPECT_TRUE(tool.runs_commands(Json{{"skill", "shell"}}));
  EXPECT_FALSE(tool.runs_commands(Json{{"skill", "review"}}));
  EXPECT_FALSE(tool.runs_commands(Json{{"skill", "nope"}}));
  EXPECT_FALSE(tool.runs_commands(Json::object()));
}

TEST(SkillToolTest, DescribeAndSchema) {
  SkillToolFixture fixture;
  const SkillTool tool = fixture.tool();
  EXPECT_EQ(tool.describe(Json{{"skill", "/review"}, {"args", "a b"}}), "Skill /review a b");
  EXPECT_EQ(tool.describe(Json{{"skill", "review"}, {"args", ""}}), "Skill review");
  EXPECT_EQ(tool.describe(Json{{"args", "x"}}), "Skill ? x");
  const Json schema = tool.input_schema();
  EXPECT_EQ(schema["properties"]["skill"]["description"],
            "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\"");
  EXPECT_EQ(schema["required"], Json::array({"skill"}));
  EXPECT_FALSE(tool.is_deferred());
  EXPECT_EQ(tool.category(), engine_tools::ToolCategory::Info);
}

}  // namespace
}  // namespace mirbex::engine_agent
