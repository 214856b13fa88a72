/*
 * Checks three helpers around a tool call: cutting an over-long result, adding a hint to a failure
 * text, and merging a skill's hooks into the hook engine. The first two are checked against tables
 * of inputs and expected texts. The hook tests share a fixture with a registered tool, an empty
 * hook engine and a log capture, because a merge shows in the engine's hook lists and a refusal in
 * the log.
 */
#include "mirbex/engine_agent/tool_result.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "tool_call_fakes.hpp"

namespace mirbex::engine_agent {
namespace {

using namespace tool_call_fakes;

std::string truncation_marker(std::size_t n) {
  return "\n\n... [truncated " + std::to_string(n) + " chars] ...\n\n";
}

TEST(TruncateResult, KeepsBothEndsAroundACountOfTheBytesAboveTheLimit) {
  const std::string digits = "0123456789";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abc" + truncation_marker(1) + "efg"},
      {"", 0, ""},
      {"abc", 0, truncation_marker(3)},
      // An odd limit keeps limit/2 at each end and still counts from the limit.
      {"abcdefghij", 5, "ab" + truncation_marker(5) + "ij"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_result(c.text, c.limit), c.expected) << c.text << " " << c.limit;

  const std::string big(80000, 'x');
  EXPECT_EQ(truncate_result(big, 50000),
            std::string(25000, 'x') + truncation_marker(30000) + std::string(25000, 'x'));
  std::string counted;
  for (int i = 0; i < 2000; ++i) counted += digits;
  // 20000 bytes against an odd limit: 10001 / 2 keeps 5000 at each end, so 10000 bytes go, while
  // the marker counts 20000 - 10001 = 9999.
  EXPECT_EQ(truncate_result(counted, 10001),
            counted.substr(0, 5000) + truncation_marker(10000 - 1) + counted.substr(15000));
}

TEST(TruncateResult, NeverCutsACharacterApart) {
  // "é" is two bytes: a cut inside one leaves the whole character out.
  const std::string text = "a\xC3\xA9\xC3\xA9\xC3\xA9z";  // 8 bytes
  // Half of 4 is 2 bytes, which would end inside the first "é" and begin inside the last, so each
  // end shrinks to one byte. The marker still says 8 - 4 = 4, although 6 bytes are gone.
  const auto cut = truncate_result(text, 4);
  EXPECT_EQ(cut, "a" + truncation_marker(4) + "z");
  // Half of 6 is 3 bytes, a character boundary at both ends, so exactly the 2 counted bytes are
  // left out.
  const auto wider = truncate_result(text, 6);
  EXPECT_EQ(wider, "a\xC3\xA9" + truncation_marker(2) + "\xC3\xA9z");
}

TEST(DeferredHint, AppendedOnlyWhenARequiredKeyIsMissing) {
  const std::string hint = std::string(kDeferredToolHint);
  // A key present with a null value counts as given. A `required` that is absent, empty or not a
  // list of strings asks for nothing, while an input that is no object lacks every required key.
  const Json required = {{"required", {"pattern", "path"}}};
  struct Case {
    Json schema;
    Json input;
    bool hinted;
  } cases[] = {
      {required, {{"pattern", "x"}}, true},
      {required, {{"pattern", "x"}, {"path", nullptr}}, false},
      {Json::object(), Json::object(), false},
      {{{"required", Json::array()}}, Json::object(), false},
      {{{"required", "pattern"}}, Json::object(), false},
      {{{"required", {1, 2}}}, Json::object(), false},
      {{{"required", {"pattern"}}}, "not an object", true},
      {Json::array(), Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maybe_append_deferred_hint("failed", c.schema, c.input), c.hinted ? "failed" + hint : "failed")
        << c.schema.dump() << " " << c.input.dump();
  }
  // The bytes of a multi-byte character are spelled out, so the check does not depend on the
  // encoding of this source.
  EXPECT_NE(hint.find("\xE2\x80\x94"), std::string::npos);
}

struct SkillHookMergeFixture : ::testing::Test {
  engine_tools::ToolRegistry registry;
  // Kept as a member besides being registered, so that a test can change the hooks of the tool the
  // registry holds.
  std::shared_ptr<ScriptedTool> skill = std::make_shared<ScriptedTool>("Skill", nullptr);
  engine_config::HookEngine hooks{engine_config::HooksConfig{}, "/tmp"};
  common::testing::LogCapture log{logger.name(), spdlog::level::debug};

  SkillHookMergeFixture() {
    engine_config::HooksConfig brought;
    brought.pre_tool_use.push_back(engine_config::HookDef{"lint", {"Write"}, {}, "true", 30000});
    brought.post_tool_use.push_back(engine_config::HookDef{"audit", {}, {}, "true", 30000});
    skill->hooks = brought;
    registry.register_tool(skill);
  }
};

TEST_F(SkillHookMergeFixture, MergedOnceIntoTheHookEngine) {
  maybe_merge_skill_hooks(registry, tool_use("c1", "Skill"), &hooks, BatchRules{});
  // A new call id does not make the hooks new: both lists must stay at one entry.
  maybe_merge_skill_hooks(registry, tool_use("c2", "Skill"), &hooks, BatchRules{});
  ASSERT_EQ(hooks.hooks().pre_tool_use.size(), 1u);
  EXPECT_EQ(hooks.hooks().pre_tool_use[0].name, "lint");
  EXPECT_EQ(hooks.hooks().post_tool_use.size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SkillHookMergeFixture, DroppedWithALogLineWhenGrantsAreRefused) {
  BatchRules refused;
  refused.grants_refused = true;
  maybe_merge_skill_hooks(registry, tool_use("c1", "Skill"), &hooks, refused);
  EXPECT_TRUE(hooks.hooks().pre_tool_use.empty());
  EXPECT_EQ(log.count("skill hooks skipped for this task"), 1);
  // The refusal is logged even without a hook engine to merge into.
  maybe_merge_skill_hooks(registry, tool_use("c2", "Skill"), nullptr, refused);
  EXPECT_EQ(log.count("skill hooks skipped for this task"), 2);
}

TEST_F(SkillHookMergeFixture, OnlyTheSkillToolWithHooksCounts) {
  // Differs from the real name by case alone and carries the same hooks, so only the name can keep
  // them out.
  auto lower = std::make_shared<ScriptedTool>("skill", nullptr);
  lower->hooks = skill->hooks;
  registry.register_tool(lower);
  BatchRules refused;
  refused.grants_refused = true;
  maybe_merge_skill_hooks(registry, tool_use("c1", "skill"), &hooks, BatchRules{});
  maybe_merge_skill_hooks(registry, tool_use("c1", "skill"), &hooks, refused);
  maybe_merge_skill_hooks(registry, engine_types::content_block::Text{"Skill"}, &hooks, BatchRules{});
  EXPECT_TRUE(hooks.hooks().pre_tool_use.empty());

  // With no hooks to lose, a refusal has nothing to report, hence the empty log below.
  skill->hooks.reset();
  maybe_merge_skill_hooks(registry, tool_use("c2", "Skill"), &hooks, refused);
  maybe_merge_skill_hooks(registry, tool_use("c2", "Skill"), &hooks, BatchRules{});
  EXPECT_TRUE(hooks.hooks().pre_tool_use.empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace mirbex::engine_agent
