#include <gtest/gtest.h>

#include "mirbex/engine_skills/hooks.hpp"
#include "mirbex/engine_skills/permissions.hpp"
#include "skills_test_support.hpp"

namespace mirbex::engine_skills {
namespace {

using Decision = SkillPermissionDecision;
using engine_types::EffortLevel;
using testing::SkillsLog;

TEST(SkillHooks, TrustedDeclarationBecomesHookDefinitions) {
  const auto raw = mirbex::Json::parse(R"({
    "PreToolUse": [{"matcher": "Bash", "hooks": [
        {"type": "command", "command": "one"},
        {"type": "command", "command": "two", "timeout": 5},
        {"type": "prompt", "command": "skipped"},
        {"command": "no type"},
        {"type": "command"},
        {"type": "command", "command": "fraction", "timeout": 2.5},
        {"type": "command", "command": "negative", "timeout": -1},
        {"type": "command", "command": "huge", "timeout": 18446744073709551615}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "bye"}]}, {"matcher": 3}, 7],
    "preToolUse": [],
    "PostToolUse": {"not": "an array"}})");
  SkillsLog log;
  const auto parsed = parse_skill_hooks(raw, "lint", SkillSource::User);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(log.count("unsupported hook type, skipping skill=lint hook_type=prompt"), 1);
  EXPECT_EQ(log.count("hook missing type field, skipping skill=lint"), 1);
  EXPECT_EQ(log.count("command-type hook missing command field, skipping skill=lint"), 1);
  EXPECT_EQ(log.count("unknown hook event, skipping skill=lint event=preToolUse"), 1);
  EXPECT_EQ(log.count("hook event value is not an array, skipping skill=lint event=PostToolUse"), 1);
  const auto defs = to_hook_defs(*parsed, "lint");
  ASSERT_EQ(defs.pre_tool_use.size(), 5u);
  EXPECT_EQ(defs.pre_tool_use[0],
            (engine_config::HookDef{"skill:lint:pre_tool_use:0", {"Bash"}, {}, "one", 30000}));
  EXPECT_EQ(defs.pre_tool_use[1].name, "skill:lint:pre_tool_use:1");
  EXPECT_EQ(defs.pre_tool_use[1].timeout_ms, 5000u);
  EXPECT_EQ(defs.pre_tool_use[2].timeout_ms, 30000u);
  EXPECT_EQ(defs.pre_tool_use[3].timeout_ms, 30000u);
  EXPECT_EQ(defs.pre_tool_use[4].timeout_ms, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(defs.stop.size(), 1u);
  EXPECT_EQ(defs.stop[0], (engine_config::HookDef{"skill:lint:stop:0", {}, {}, "bye", 30000}));
  EXPECT_TRUE(defs.post_tool_use.empty());
}

TEST(SkillHooks, NothingFromUntrustedMalformedOrEmptyDeclarations) {
  const auto good = mirbex::Json::parse(R"({"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]})");
  SkillsLog log;
  EXPECT_EQ(parse_skill_hooks(good, "p", SkillSource::Project), std::nullopt);
  EXPECT_EQ(log.count("hooks ignored for untrusted skill source skill=p source=Project"), 1);
  EXPECT_EQ(parse_skill_hooks(std::nullopt, "p", SkillSource::User), std::nullopt);
  EXPECT_EQ(parse_skill_hooks(mirbex::Json::array(), "p", SkillSource::User), std::nullopt);
  EXPECT_EQ(log.count("hooks_raw is not a JSON object, ignoring"), 1);
  const auto all_skipped = mirbex::Json::parse(R"({"Stop": [{"hooks": [{"type": "prompt"}]}]})");
  EXPECT_EQ(parse_skill_hooks(all_skipped, "p", SkillSource::Bundled), std::nullopt);
}

SkillMetadata permission_skill(std::string name, SkillSource source, std::vector<std::string> tools = {},
                               bool hooks = false, bool forked = false) {
  SkillMetadata m;
  m.name = std::move(name);
  m.source = source;
  m.allowed_tools = std::move(tools);
  if (hooks) m.hooks = mirbex::Json::object();
  m.forked = forked;
  return m;
}

TEST(SkillPermissions, RulesAndDeclarations) {
  struct Case {
    std::vector<std::string> deny, allow;
    bool approve;
    SkillMetadata skill;
    Decision expected;
  };
  const auto U = SkillSource::User;
  const auto P = SkillSource::Project;
  const std::vector<Case> cases = {
      {{"*"}, {"pdf"}, false, permission_skill("pdf", U), Decision::deny()},
      {{"pdf-*"}, {}, false, permission_skill("pdf-x", U), Decision::deny()},
      {{},
       {"fo*"},
       false,
       permission_skill("fork", P, {}, false, true),
       Decision::ask(
           "Skill 'fork' comes from an untrusted source and runs as a forked sub-agent with tool access.")},
      {{}, {"fork"}, false, permission_skill("fork", P, {}, false, true), Decision::allow()},
      {{},
       {},
       true,
       permission_skill("fork", P, {}, false, true),
       Decision::ask(
           "Skill 'fork' comes from an untrusted source and runs as a forked sub-agent with tool access.")},
      {{}, {"to*"}, false, permission_skill("tools", U, {"Read", "Grep"}), Decision::allow()},
      {{},
       {},
       false,
       permission_skill("tools", U, {"Read", "Grep"}),
       Decision::ask("Skill 'tools' declares allowed-tools (Read, Grep) which grant elevated tool access.")},
      {{}, {}, true, permission_skill("tools", U, {"Read", "Grep"}), Decision::allow()},
      {{}, {}, false, permission_skill("plain", P), Decision::allow()},
      {{},
       {},
       false,
       permission_skill("h", U, {}, true),
       Decision::ask("Skill 'h' declares hooks which may run arbitrary shell commands.")},
      {{},
       {},
       false,
       permission_skill("h", P, {"Bash"}, true),
       Decision::ask("Skill 'h' declares hooks and allowed-tools which grant elevated privileges.")},
      {{}, {}, true, permission_skill("h", U, {"Bash"}, true), Decision::allow()},
      {{""}, {}, false, permission_skill("", U), Decision::deny()},
      {{""}, {}, false, permission_skill("x", U), Decision::allow()},
  };
  for (const auto& c : cases) {
    const SkillPermissionChecker checker(c.deny, c.allow, c.approve);
    EXPECT_EQ(checker.check(c.skill), c.expected) << c.skill.name;
  }
}

TEST(SkillContextModifier, TrustedToolsModelAndEffort) {
  SkillsLog log;
  auto project = permission_skill("p", SkillSource::Project, {"Bash"});
  EXPECT_EQ(context_modifier::from_skill(project), std::nullopt);
  EXPECT_EQ(log.count("allowed-tools ignored for untrusted skill source skill=p source=Project"), 1);
  project.model = "m";
  EXPECT_EQ(context_modifier::from_skill(project), (engine_types::ContextModifier{{}, "m", std::nullopt}));
  auto user = permission_skill("u", SkillSource::User);
  user.effort = EffortLevel::High;
  EXPECT_EQ(context_modifier::from_skill(user),
            (engine_types::ContextModifier{{}, std::nullopt, EffortLevel::High}));
  auto bundled = permission_skill("b", SkillSource::Bundled, {"Read"});
  EXPECT_EQ(context_modifier::from_skill(bundled),
            (engine_types::ContextModifier{{"Read"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(context_modifier::from_skill(permission_skill("n", SkillSource::User)), std::nullopt);
}

}  // namespace
}  // namespace mirbex::engine_skills
