/*
 * Checks how a tool call gets leave to run: the question put to the user, the category a call is
 * given, and the refusals of plan mode. Scripted terminals hand out prepared answers and record
 * the prompts, so both the decision and the number of questions can be compared. A confirmer
 * remembers names allowed by an "always" answer, which makes the order of calls within a test
 * matter. The gate tests share a fixture with four scripted tools in one registry, and batch rules
 * carry the plan state and the quit flags into each gate function. One test replaces the process's
 * standard input with a pipe and puts it back afterwards.
 */
#include "mirbex/engine_agent/confirm.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/engine_agent/tool_calls.hpp"
#include "tool_call_fakes.hpp"

namespace mirbex::engine_agent {
namespace {

using namespace tool_call_fakes;

TEST(ToolConfirmer, AnswersAtTheTerminal) {
  // Answers are trimmed, Unicode white space included, and compared without regard to case. An
  // empty line means yes. Just the listed words or their first letters count, so "nope" is not
  // read as a quit or a yes, and the end of input, given here as nullopt, denies.
  struct Case {
    std::optional<std::string> line;
    ConfirmAnswer answer;
    bool always;
  } cases[] = {
      {"y\n", ConfirmAnswer::Allow, false},       {"YES\n", ConfirmAnswer::Allow, false},
      {"\n", ConfirmAnswer::Allow, false},        {"  \t\r\n", ConfirmAnswer::Allow, false},
      {" Always \n", ConfirmAnswer::Allow, true}, {"A", ConfirmAnswer::Allow, true},
      {"q\n", ConfirmAnswer::Quit, false},        {"\xE2\x80\x83QUIT\n", ConfirmAnswer::Quit, false},
      {"n\n", ConfirmAnswer::Deny, false},        {"nope\n", ConfirmAnswer::Deny, false},
      {std::nullopt, ConfirmAnswer::Deny, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own terminal and confirmer, so a name allowed by "always" in one case
    // cannot answer for the next.
    auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{c.line});
    ToolConfirmer confirmer(false, {"Read"});
    confirmer.set_terminal(terminal);
    EXPECT_EQ(confirmer.check_labeled("", "Write", "{}"), c.answer) << c.line.value_or("<eof>");
    // A plain yes covers this one call; only an "always" answer puts the name on the allowed list.
    EXPECT_EQ(confirmer.is_allowed("Write"), c.always) << c.line.value_or("<eof>");
    EXPECT_EQ(terminal->prompts.size(), 1u);
  }
}

TEST(ToolConfirmer, ShowsThePromptWithLabelAndAsksNothingForAllowedNames) {
  // One answer is scripted, and it is used up by the labeled Write. The second Write is covered by
  // the stored name, while "write" is a different name, prompts again and finds no answer left.
  // That makes two prompts for four calls.
  auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"always\n"});
  ToolConfirmer confirmer(false, {"Read", "Grep", "Read"});
  confirmer.set_terminal(terminal);
  EXPECT_EQ(confirmer.check_labeled("", "Read", "{}"), ConfirmAnswer::Allow);
  EXPECT_EQ(confirmer.check_labeled("[sub-agent 2] ", "Write", R"({"a":1})"), ConfirmAnswer::Allow);
  EXPECT_EQ(confirmer.check_labeled("", "Write", "{}"), ConfirmAnswer::Allow);
  EXPECT_EQ(confirmer.check_labeled("", "write", "{}"), ConfirmAnswer::Deny);  // names are case-sensitive
  ASSERT_EQ(terminal->prompts.size(), 2u);
  EXPECT_EQ(terminal->prompts[0],
            "\n[sub-agent 2] [tool] Write({\"a\":1})\nAllow? [y]es / [n]o / [a]lways / [q]uit > ");

  // With the first argument true nothing is asked, even with an empty list of names; the shared
  // terminal's prompt count therefore stays at 2.
  ToolConfirmer everything(true, {});
  everything.set_terminal(terminal);
  EXPECT_EQ(everything.check_labeled("", "ExecCommand", "{}"), ConfirmAnswer::Allow);
  EXPECT_EQ(terminal->prompts.size(), 2u);
}

TEST(ToolConfirmer, APromptThatCannotBeShownDenies) {
  auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"y\n"});
  // The waiting answer is a yes, so the denial can only come from the failed prompt: a user who
  // could not see the question has not agreed to it.
  terminal->writable = false;
  ToolConfirmer confirmer(false, {});
  confirmer.set_terminal(terminal);
  EXPECT_EQ(confirmer.check_labeled("", "Write", "{}"), ConfirmAnswer::Deny);
}

// The process's own terminal: the answer comes from standard input, here a
// pipe put in its place for the test.
TEST(ToolConfirmer, ReadsTheProcessStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The duplicate keeps the real standard input open while descriptor 0 points at the pipe, so
  // that it can be restored at the end.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[0], STDIN_FILENO), 0);
  ::close(fds[0]);
  // Two lines for three questions. Once the write end is closed, the third read meets the end of
  // the input. The first read must take no more than its own line, or "q" would be lost to the
  // second.
  const std::string answers = "Always\nq\n";
  ASSERT_EQ(::write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ::close(fds[1]);
  // The C stream keeps its end-of-file and error marks across a change of descriptor, so marks
  // left by earlier reads are cleared before the pipe is used.
  std::clearerr(stdin);

  ToolConfirmer confirmer(false, {});
  const auto first = confirmer.check_labeled("", "Write", "{}");
  const auto second = confirmer.check_labeled("", "Edit", "{}");
  const auto at_end = confirmer.check_labeled("", "ExecCommand", "{}");

  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // The third question ran into the end of the pipe; the mark is cleared so later readers of
  // standard input do not see it.
  std::clearerr(stdin);
  EXPECT_EQ(first, ConfirmAnswer::Allow);
  EXPECT_TRUE(confirmer.is_allowed("Write"));
  EXPECT_EQ(second, ConfirmAnswer::Quit);
  EXPECT_EQ(at_end, ConfirmAnswer::Deny);
}

// Members are initialized in the order they are declared. add() uses the call log and the
// registry, so both must stand above the tools.
struct ToolGateFixture : ::testing::Test {
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  engine_tools::ToolRegistry registry;
  std::shared_ptr<ScriptedTool> read = add("Read", ToolCategory::Info);
  std::shared_ptr<ScriptedTool> write = add("Write", ToolCategory::Edit);
  std::shared_ptr<ScriptedTool> skill = add("Skill", ToolCategory::Info);
  std::shared_ptr<ScriptedTool> shell_read = add("ShellRead", ToolCategory::Info);
  common::testing::LogCapture log{logger.name()};

  // These changes come after registration and still take effect, because the registry and the
  // fixture share the same tool objects. Skill now returns a modifier that allows Write, and
  // ShellRead reports that it runs commands; both keep the Info category of their own.
  ToolGateFixture() {
    skill->modifier = engine_types::ContextModifier{{"Write"}, std::nullopt, std::nullopt, {}};
    shell_read->commands = true;
  }
  std::shared_ptr<ScriptedTool> add(std::string name, ToolCategory category) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), calls);
    tool->own_category = category;
    registry.register_tool(tool);
    return tool;
  }
  static BatchRules plan(bool grants_refused = false) {
    BatchRules rules;
    rules.plan_active = true;
    rules.grants_refused = grants_refused;
    return rules;
  }
};

// An unknown tool gets the strictest category. Skill is Info by itself but rises to Exec because
// its modifier grants Write, and falls back to Info when the rules refuse grants. ShellRead stays
// Exec even then, since it runs commands.
TEST_F(ToolGateFixture, EffectiveCategory) {
  BatchRules refused;
  refused.grants_refused = true;
  EXPECT_EQ(effective_category(nullptr, Json::object(), BatchRules{}), ToolCategory::Exec);
  EXPECT_EQ(effective_category(read.get(), Json::object(), BatchRules{}), ToolCategory::Info);
  EXPECT_EQ(effective_category(write.get(), Json::object(), BatchRules{}), ToolCategory::Edit);
  EXPECT_EQ(effective_category(shell_read.get(), Json::object(), refused), ToolCategory::Exec);
  EXPECT_EQ(effective_category(skill.get(), Json::object(), BatchRules{}), ToolCategory::Exec);
  EXPECT_EQ(effective_category(skill.get(), Json::object(), refused), ToolCategory::Info);
  EXPECT_TRUE(allowed_in_plan(*read));
  EXPECT_FALSE(allowed_in_plan(*write));
}

TEST_F(ToolGateFixture, PlanModeRefusals) {
  // Outside plan mode nothing is refused here, not even an unknown name. In plan mode the reason
  // depends on the call: an editing tool, an unknown tool, or an Info tool that would run commands
  // or grant others. Skill passes once grants are refused; ShellRead does not.
  struct Case {
    std::string name;
    BatchRules rules;
    std::optional<std::string> refusal;
  } cases[] = {
      {"Write", BatchRules{}, std::nullopt},
      {"Nope", BatchRules{}, std::nullopt},
      {"Read", plan(), std::nullopt},
      {"Skill", plan(true), std::nullopt},
      {"Write", plan(),
       "Write is not available in plan mode: only read-only tools run until the plan is done. Call "
       "ExitPlanMode "
       "first, then use Write."},
      {"Nope", plan(),
       "Nope is not a tool. In plan mode only the read-only tools in your tool list are available; use one "
       "of "
       "those."},
      {"Skill", plan(),
       "Skill: {\"x\":1} would run shell commands (embedded in it, or as hooks it installs) or let tools run "
       "unasked (its allowed-tools), which plan mode does not allow. Call ExitPlanMode first, then use it."},
      {"ShellRead", plan(true),
       "ShellRead: {\"x\":1} would run shell commands (embedded in it, or as hooks it installs) or let tools "
       "run "
       "unasked (its allowed-tools), which plan mode does not allow. Call ExitPlanMode first, then use it."},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of one below belongs to this refusal alone.
    log.clear();
    const auto refusal = plan_mode_refusal(registry, tool_use("c9", c.name, {{"x", 1}}), c.rules);
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << c.name;
    if (!refusal) continue;
    EXPECT_EQ(result_of(*refusal), (engine_types::content_block::ToolResult{"c9", *c.refusal, true}));
    EXPECT_EQ(log.count("tool call refused in plan mode tool=" + c.name), 1);
  }
  // A block that is not a tool call is never refused, even when its text happens to be a tool's
  // name.
  EXPECT_FALSE(plan_mode_refusal(registry, engine_types::content_block::Text{"Write"}, plan()));
}

TEST_F(ToolGateFixture, ConfirmCallOutcomes) {
  auto terminal =
      std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"y", "n", "q", "q"});
  auto confirmer = make_confirmer(false, {}, terminal);
  BatchRules rules;
  rules.batch_quit_flag = std::make_shared<std::atomic<bool>>(false);
  rules.quit_flag = std::make_shared<std::atomic<bool>>(false);

  EXPECT_EQ(confirm_call(confirmer, tool_use("c1", "Write"), "", rules).kind, GateOutcome::Kind::Proceed);
  const auto denied = confirm_call(confirmer, tool_use("c2", "Write"), "", rules);
  ASSERT_EQ(denied.kind, GateOutcome::Kind::Refuse);
  EXPECT_EQ(result_of(*denied.refusal),
            (engine_types::content_block::ToolResult{"c2", "Tool execution denied by user", true}));
  // A quit answer stops this call and also sets the shared flag, which is how later calls learn of
  // it.
  EXPECT_EQ(confirm_call(confirmer, tool_use("c3", "Write"), "", rules).kind, GateOutcome::Kind::Stop);
  EXPECT_TRUE(rules.quit_flag->load());
  // Once a quit flag is set, nobody is asked any more.
  EXPECT_EQ(confirm_call(confirmer, tool_use("c4", "Write"), "", rules).kind, GateOutcome::Kind::Stop);
  // Four answers were scripted but only three questions asked: the call after the quit stopped
  // without a prompt, leaving the last "q" unused. The text block below proceeds even with the
  // flag set.
  EXPECT_EQ(terminal->prompts.size(), 3u);
  EXPECT_EQ(confirm_call(confirmer, engine_types::content_block::Text{"x"}, "", rules).kind,
            GateOutcome::Kind::Proceed);
}

TEST_F(ToolGateFixture, PreviewCutsLongInputsAtTwoHundredCharacters) {
  auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"y", "y", "y"});
  auto confirmer = make_confirmer(false, {}, terminal);
  // The frame around the value takes 8 bytes, 6 before it and 2 after, which leaves 242 for the
  // padding.
  const std::string padding(250 - 8, 'a');  // {"k":"…"} is 250 bytes
  confirm_call(confirmer, tool_use("c1", "Write", {{"k", padding}}), "", BatchRules{});
  const std::string json = "{\"k\":\"" + padding + "\"}";
  ASSERT_EQ(json.size(), 250u);
  EXPECT_NE(terminal->prompts[0].find("Write(" + json.substr(0, 200) + "...)"), std::string::npos);

  // 100 two-byte characters: 208 bytes, but not over 200 characters.
  std::string wide;
  // The dots depend on the byte length, 200 + 8 = 208, while the cut counts characters, and there
  // are only 108. So the whole text is shown and the dots still follow it. No two-byte character
  // is split.
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  confirm_call(confirmer, tool_use("c2", "Write", {{"k", wide}}), "", BatchRules{});
  EXPECT_NE(terminal->prompts[1].find("Write({\"k\":\"" + wide + "\"}...)"), std::string::npos);

  // Keys are printed in sorted order whatever order the call gave them, so the prompt's text is
  // predictable.
  confirm_call(confirmer, tool_use("c3", "Write", {{"b", 2}, {"a", 1}}), "", BatchRules{});
  EXPECT_NE(terminal->prompts[2].find("Write({\"a\":1,\"b\":2})"), std::string::npos);
}

}  // namespace
}  // namespace mirbex::engine_agent
