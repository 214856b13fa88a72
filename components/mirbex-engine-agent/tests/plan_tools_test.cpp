/*
 * Covers the two plan mode tools and the tool registry built for sub-agents. The plan tools share
 * one atomic flag that decides whether a call succeeds, but executing them leaves it unchanged;
 * the switch is described by a context modifier that the caller has to apply. Tool calls are
 * coroutines, so run_to_end drives each one to its result inside the test. The registry tests
 * check which names an allow list lets through and that file tools resolve relative paths in the
 * given folder.
 */
#include "mirbex/engine_agent/plan_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/sub_agent_tools.hpp"

namespace mirbex::engine_agent {
namespace {

using common::testing::run_to_end;
using engine_types::PlanModeChange;

TEST(PlanToolsTest, EnterAndExitAnswerByTheFlagWithoutChangingIt) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EnterPlanModeTool enter(flag);
  ExitPlanModeTool exit(flag);
  // Any input, listed or not, gives the same results.
  for (const Json& input : {Json::object(), Json{{"plan", "x"}, {"n", 3}}, Json()}) {
    const auto not_in = run_to_end(exit.execute(input));
    EXPECT_TRUE(not_in.is_error);
    EXPECT_EQ(not_in.content, "Not in plan mode. Use EnterPlanMode to enter plan mode first.");
    const auto entered = run_to_end(enter.execute(input));
    EXPECT_FALSE(entered.is_error);
    EXPECT_EQ(
        entered.content,
        "Entered plan mode. You can now only use read-only tools to explore the codebase and create your "
        "implementation plan. When your plan is ready, use ExitPlanMode to exit plan mode and begin "
        "implementation.");
    // Still false after a successful enter, which is why the exit at the top of the next round
    // fails again.
    EXPECT_FALSE(flag->load());
  }
  // The test stands in for the caller that applies the mode change; from here on the two answers
  // swap, with enter refused and exit accepted.
  flag->store(true);
  const auto again = run_to_end(enter.execute(Json::object()));
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.content, "Already in plan mode. Use ExitPlanMode to exit first.");
  const auto exited = run_to_end(exit.execute(Json::object()));
  EXPECT_FALSE(exited.is_error);
  EXPECT_EQ(exited.content,
            "Exited plan mode. Full tool access has been restored. You can now proceed with implementing the "
            "plan.");
  EXPECT_TRUE(flag->load());
}

TEST(PlanToolsTest, ModifiersAndToolTraits) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EnterPlanModeTool enter(flag);
  ExitPlanModeTool exit(flag);
  const auto enter_mod = enter.context_modifier_for(Json{{"anything", 1}});
  ASSERT_TRUE(enter_mod.has_value());
  EXPECT_EQ(enter_mod->plan_mode, PlanModeChange::enter());
  // Entering changes the plan mode and nothing else: no extra tools, model or effort come with it.
  EXPECT_TRUE(enter_mod->allowed_tools.empty());
  EXPECT_FALSE(enter_mod->model.has_value());
  EXPECT_FALSE(enter_mod->effort.has_value());
  const auto exit_mod = exit.context_modifier_for(Json::object());
  ASSERT_TRUE(exit_mod.has_value());
  EXPECT_EQ(exit_mod->plan_mode, PlanModeChange::exit(std::nullopt));

  const Json schema{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  // The casts give both pointers one type; a braced list of two different pointer types would not
  // compile here.
  for (const engine_tools::Tool* tool :
       {static_cast<const engine_tools::Tool*>(&enter), static_cast<const engine_tools::Tool*>(&exit)}) {
    EXPECT_EQ(tool->input_schema(), schema);
    EXPECT_TRUE(tool->is_concurrency_safe(Json::object()));
    EXPECT_TRUE(tool->is_deferred());
    EXPECT_FALSE(tool->grants_tools(Json::object()));
    EXPECT_FALSE(tool->runs_commands(Json::object()));
    EXPECT_EQ(tool->category(), engine_tools::ToolCategory::Info);
    EXPECT_EQ(tool->max_result_size(), 50000u);
  }
  EXPECT_EQ(enter.describe(Json::object()), "Enter plan mode");
  EXPECT_EQ(exit.describe(Json::object()), "Exit plan mode");
}

struct SubAgentRegistryCase {
  std::vector<std::string> allow;
  std::vector<std::string> expected;
};

// An empty list means all six tools, but a list that matches nothing, such as {"Spawn"}, gives an
// empty registry and not the full set. The order comes from the registry: {"Glob", "Read"} yields
// Read, then Glob. Duplicates collapse, unknown names are dropped, and matching is case-sensitive,
// so "read" finds nothing.
TEST(SubAgentToolRegistryTest, AllowListSelectsInFixedOrder) {
  const std::vector<SubAgentRegistryCase> cases = {
      {{}, {"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob"}},
      {{"Glob", "Read"}, {"Read", "Glob"}},
      {{"Glob", "Glob", "Nope"}, {"Glob"}},
      {{"Spawn"}, {}},
      {{"read"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_tool_registry(c.allow, "/tmp").tool_names(), c.expected);
  }
}

// The sub-agent's file tools work in its folder and keep no file-state cache:
// an Edit needs no earlier Read.
TEST(SubAgentToolRegistryTest, FileToolsWorkInTheFolderWithoutCache) {
  common::testing::TempDir dir;
  { std::ofstream(dir.path / "notes.txt") << "alpha beta\n"; }
  const auto registry = build_tool_registry({}, dir.path.string());
  // The path is relative, so the edit can succeed only if the tool resolves it against the folder
  // given to the registry.
  const auto edited = run_to_end(registry.get("Edit")->execute(
      Json{{"file_path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}}));
  EXPECT_FALSE(edited.is_error) << edited.content;
  const auto read = run_to_end(registry.get("Read")->execute(Json{{"file_path", "notes.txt"}}));
  EXPECT_FALSE(read.is_error) << read.content;
  // Looks for the edited text anywhere in the output, so the check does not depend on how Read
  // formats its lines.
  EXPECT_NE(read.content.find("alpha gamma"), std::string::npos) << read.content;
}

}  // namespace
}  // namespace mirbex::engine_agent
