/*
 * Tests the two ways of running the tool calls of an answer: the batch path, which asks at a
 * terminal, and the approval path, which sends protocol events and waits for a manager to be
 * answered. Scripted tools share one call log, so a test can tell which calls really ran and in
 * what order, apart from the results they gave. Single calls and batches run to their end in one
 * go. The approval fixture instead drives its own io_context step by step, because the path
 * suspends at each question until the test replies. Hooks are real shell commands run through a
 * hook engine.
 */
#include "mirbex/engine_agent/tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>

#include "log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/tool_result.hpp"
#include "mirbex/engine_compact/compact.hpp"
#include "tool_call_fakes.hpp"

namespace mirbex::engine_agent {
namespace {

using namespace tool_call_fakes;
using common::testing::run_to_end;
using engine_config::CompactionLevel;
using engine_config::HookDef;
using engine_types::ContentBlock;
using engine_types::ContextModifier;
using engine_types::content_block::ToolResult;
namespace event = engine_protocol::protocol_event;

using ToolUseBlocks = std::vector<ContentBlock>;

// A registry of scripted tools sharing one call log.
struct ToolCallsFixture : ::testing::Test {
  // Shared between the fixture and each tool made by add(). A refused or blocked call leaves no
  // entry here, which is how the tests prove that a tool did not run.
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  engine_tools::ToolRegistry registry;
  common::testing::TempDir dir{"mirbex-tool-calls"};
  // Captures what goes to this component's logger, so the tests can check the started, completed
  // and hook output lines.
  common::testing::LogCapture log{logger.name()};

  // Returns the very object that was registered, so a test can change its output, limit or hooks
  // afterwards and the next call sees the change.
  std::shared_ptr<ScriptedTool> add(std::string name, ToolCategory category, bool safe = false) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), calls);
    tool->own_category = category;
    tool->safe = safe;
    registry.register_tool(tool);
    return tool;
  }

  // A Skill tool whose skill brings a pre-tool-use hook that blocks Write,
  // and the Write tool.
  std::shared_ptr<ScriptedTool> add_skill_with_write_guard();

  engine_config::HookEngine hooks(std::vector<HookDef> pre, std::vector<HookDef> post) const {
    return engine_config::HookEngine(engine_config::HooksConfig{std::move(pre), std::move(post), {}},
                                     dir.path.string());
  }

  // Goes straight to execute_single, past every confirmation and plan mode rule. With no engine
  // given, no hooks run.
  std::pair<ContentBlock, std::optional<ContextModifier>> single(
      const ContentBlock& block, const engine_config::HookEngine* engine = nullptr,
      CompactionLevel level = CompactionLevel::Off, bool toon = false) {
    return run_to_end(execute_single(block, registry, engine, level, toon));
  }

  // The tag is a local that the batch borrows. That is sound here because run_to_end returns only
  // after the coroutine has finished.
  ToolCallsResult batch(const ToolUseBlocks& blocks, ConfirmerHandle confirmer, BatchRules rules = {},
                        engine_config::HookEngine* engine = nullptr, std::string label = "") {
    const SubAgentTag tag{"", std::move(label)};
    return run_to_end(execute_tool_calls_tagged(blocks, engine, registry, std::move(confirmer), tag,
                                                std::move(rules), CompactionLevel::Off, false));
  }
};

// An empty tools list makes the hook apply to calls of every tool, as the audit hook for an
// unknown tool shows; a list of names limits it to those tools.
HookDef tool_calls_hook(std::string name, std::vector<std::string> tools, std::string command) {
  return HookDef{std::move(name), std::move(tools), {}, std::move(command), 30000};
}

std::shared_ptr<ScriptedTool> ToolCallsFixture::add_skill_with_write_guard() {
  auto skill = add("Skill", ToolCategory::Info);
  add("Write", ToolCategory::Edit);
  engine_config::HooksConfig brought;
  // The non-zero exit is what blocks the call, and the printed text becomes the reason given in
  // the tool result. The hook is only carried by the Skill tool at this point; it takes effect
  // when a Skill call succeeds and its hooks are merged into the engine.
  brought.pre_tool_use.push_back(tool_calls_hook("skill-guard", {"Write"}, "printf 'skill says no'; exit 1"));
  skill->hooks = brought;
  return skill;
}

// ---- one call

TEST_F(ToolCallsFixture, ARunningCallGivesTheToolsResultAndModifierAndLogsItsEvents) {
  auto plan = add("EnterPlanMode", ToolCategory::Info);
  plan->output = ToolOutput::success("planning");
  // The modifier is what the call asks the agent to change, here entering plan mode.
  // execute_single only hands it back; applying it is up to the caller.
  plan->modifier = ContextModifier{{}, std::nullopt, std::nullopt, engine_types::PlanModeChange::enter()};
  const auto [block, modifier] = single(tool_use("c1", "EnterPlanMode"));
  EXPECT_EQ(result_of(block), (ToolResult{"c1", "planning", false}));
  EXPECT_EQ(modifier, plan->modifier);
  EXPECT_EQ(log.count("tool execution started tool=EnterPlanMode call_id=c1"), 1);
  EXPECT_EQ(log.count("tool execution completed duration_ms="), 1);
  EXPECT_EQ(log.count("success=true"), 1);
}

TEST_F(ToolCallsFixture, AFailedCallHasNoModifierAndADeferredOneGetsTheHint) {
  auto failing = add("Failing", ToolCategory::Info);
  failing->output = ToolOutput::failure("bad input");
  // The tool offers a modifier, yet none may come back: a failed call must not change the agent's
  // state.
  failing->modifier = ContextModifier{{"Write"}, std::nullopt, std::nullopt, {}};
  // This builds the object {"required": ["pattern"]}. The hint needs both a deferred tool and a
  // missing required field: c1 is not deferred, c2 is deferred with an empty input and gets the
  // hint, c3 supplies "pattern" and does not.
  failing->schema = {{"required", {"pattern"}}};
  auto [plain, no_modifier] = single(tool_use("c1", "Failing"));
  EXPECT_EQ(result_of(plain), (ToolResult{"c1", "bad input", true}));
  EXPECT_FALSE(no_modifier);

  failing->deferred = true;
  EXPECT_EQ(result_of(single(tool_use("c2", "Failing")).first).content,
            "bad input" + std::string(kDeferredToolHint));
  EXPECT_EQ(result_of(single(tool_use("c3", "Failing", {{"pattern", "x"}})).first).content, "bad input");
  EXPECT_EQ(log.count("success=false"), 3);
}

TEST_F(ToolCallsFixture, UnknownToolStillRunsThePostHooks) {
  // The hook finds the result text in TOOL_OUTPUT. Echoing it back shows that a call without any
  // tool still passes its error text through the post hooks.
  const auto engine = hooks({}, {tool_calls_hook("audit", {}, "printf 'saw %s' \"$TOOL_OUTPUT\"")});
  const auto [block, modifier] = single(tool_use("c1", "Nope"), &engine);
  EXPECT_EQ(result_of(block), (ToolResult{"c1", "Unknown tool: Nope", true}));
  EXPECT_EQ(log.count("post-tool-use hook output hook_message=[hook:audit] saw Unknown tool: Nope"), 1);
  EXPECT_EQ(log.count("success=false"), 1);
}

TEST_F(ToolCallsFixture, ABlockingPreHookStopsTheCallBeforeTheTool) {
  add("Write", ToolCategory::Edit);
  // This file would be created by the second pre hook, so its absence shows that the hooks after a
  // blocking one are not run.
  const auto marker = (dir.path / "second-ran").string();
  const auto engine = hooks({tool_calls_hook("guard", {"Write"}, "printf 'no writes here'; exit 1"),
                             tool_calls_hook("second", {}, "touch '" + marker + "'")},
                            {tool_calls_hook("audit", {}, "echo after")});
  const auto [block, modifier] = single(tool_use("c1", "Write", {{"file_path", "a.txt"}}), &engine);
  EXPECT_EQ(result_of(block),
            (ToolResult{"c1", "Blocked by hook: Hook 'guard' blocked execution: no writes here", true}));
  EXPECT_FALSE(modifier);
  EXPECT_TRUE(calls->started.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The start is logged before the pre hooks run, so a blocked call leaves a started line with no
  // completed line to match.
  EXPECT_EQ(log.count("tool execution started tool=Write call_id=c1"), 1);
  EXPECT_EQ(log.count("tool execution completed"), 0);
  EXPECT_EQ(log.count("post-tool-use hook output"), 0);

  // A hook for another tool leaves the call alone.
  add("Read", ToolCategory::Info);
  // The engine is the same, but "guard" names only Write. The unfiltered "second" hook does run
  // for this call and creates the marker file, so the check for its absence has to stay above.
  EXPECT_FALSE(result_of(single(tool_use("c2", "Read"), &engine).first).is_error);
}

TEST_F(ToolCallsFixture, PostHookMessagesAreOnlyLogged) {
  auto read = add("Read", ToolCategory::Info);
  read->output = ToolOutput::success("contents");
  // The three post hooks differ in what they print: only spaces, nothing at all, and text with a
  // failing exit code. Hooks that print something are logged, so "blank" counts and "quiet" does
  // not. The exit code 3 neither fails the call nor changes its result.
  const auto engine =
      hooks({tool_calls_hook("pass", {}, "exit 0")},
            {tool_calls_hook("blank", {}, "printf '  '"), tool_calls_hook("quiet", {}, "true"),
             tool_calls_hook("loud", {}, "printf ' out:%s \\n' \"$TOOL_OUTPUT\"; exit 3")});
  const auto [block, modifier] = single(tool_use("c1", "Read"), &engine);
  EXPECT_EQ(result_of(block), (ToolResult{"c1", "contents", false}));
  const auto lines = log.lines();
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    if (line.find("post-tool-use hook output") != std::string::npos) messages.push_back(line);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("hook_message=[hook:blank] "), std::string::npos);
  // The hook prints a space before "out:". Finding just one space after the bracket shows that the
  // message is trimmed before it is logged.
  EXPECT_NE(messages[1].find("hook_message=[hook:loud] out:contents"), std::string::npos);
}

TEST_F(ToolCallsFixture, ResultsAreTruncatedThenCompacted) {
  auto shell = add("ExecCommand", ToolCategory::Exec);
  shell->limit = 40;
  // The text is 72 characters long: 5 and 4 for the two escape sequences, 3 for "red" and 60 for
  // the x's. A limit of 40 keeps 20 at each end and cuts 32. The first 20 are the 12 characters up
  // to the second sequence plus 8 x's, so removing the sequences afterwards leaves "red" and 8 x's
  // at the front. Cleaning first would leave 63 characters and another cut.
  shell->output = ToolOutput::success("\x1b[31mred\x1b[0m" + std::string(60, 'x'));
  const auto cut = result_of(single(tool_use("c1", "ExecCommand")).first).content;
  // With compaction off the result is exactly the truncated text, escape sequences included.
  EXPECT_EQ(cut, truncate_result(shell->output.content, 40));
  const auto cleaned =
      result_of(single(tool_use("c2", "ExecCommand"), nullptr, CompactionLevel::Safe).first).content;
  // The escape sequences count towards the limit: truncation comes first.
  EXPECT_EQ(cleaned,
            "red" + std::string(8, 'x') + "\n\n... [truncated 32 chars] ...\n\n" + std::string(20, 'x'));

  // The large limit keeps truncation out of the way, so only the table form is under test.
  shell->limit = 50000;
  shell->output = ToolOutput::success(R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])");
  const auto table =
      result_of(single(tool_use("c3", "ExecCommand"), nullptr, CompactionLevel::Off, true).first);
  EXPECT_EQ(table.content, engine_compact::compact_output_toon(shell->output.content));
  // Guards against a converter that returns its input unchanged, which would satisfy the line
  // above without showing anything.
  EXPECT_NE(table.content, shell->output.content);
  // Text that is not JSON passes through as it is, even with the switch on.
  shell->output = ToolOutput::success("plain text");
  EXPECT_EQ(
      result_of(single(tool_use("c4", "ExecCommand"), nullptr, CompactionLevel::Off, true).first).content,
      "plain text");
}

// ---- batches

TEST_F(ToolCallsFixture, PartitionGroupsConsecutiveSafeCalls) {
  add("Read", ToolCategory::Info, true);
  add("Grep", ToolCategory::Info, true);
  add("Edit", ToolCategory::Edit);
  // Neighbouring safe calls share one concurrent batch, while each unsafe call gets a batch of its
  // own. A lone safe call is still marked concurrent. An unknown tool counts as unsafe and splits
  // its neighbours: Read, Nope, Read, Read gives sizes 1, 1 and 2.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::pair<int, bool>> batches;  // size, concurrent
  } cases[] = {
      {{}, {}},
      {{"Read", "Grep", "Edit", "Read"}, {{2, true}, {1, false}, {1, true}}},
      {{"Edit", "Edit"}, {{1, false}, {1, false}}},
      {{"Read", "Nope", "Read", "Read"}, {{1, true}, {1, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    // The leading text block must be skipped and must not open a batch. It is also why next starts
    // at 1.
    ToolUseBlocks blocks{engine_types::content_block::Text{"thinking aloud"}};
    for (std::size_t i = 0; i < c.names.size(); ++i)
      blocks.push_back(tool_use("c" + std::to_string(i), c.names[i]));
    const auto batches = partition(registry, blocks);
    ASSERT_EQ(batches.size(), c.batches.size());
    std::size_t next = 1;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].calls.size(), static_cast<std::size_t>(c.batches[i].first));
      EXPECT_EQ(batches[i].concurrent, c.batches[i].second);
      // The batches hold pointers into blocks, so blocks must outlive them. Because next runs on
      // across the batches, this also proves that no call is lost, repeated or moved.
      for (const auto* call : batches[i].calls) EXPECT_EQ(call, &blocks[next++]);
    }
  }
}

TEST_F(ToolCallsFixture, ASafeBatchRunsAtOnceAndKeepsCallOrder) {
  auto state = std::make_shared<OverlapTool::State>();
  // Calls 1 and 2 wait on timers until a third is in flight. Call 3 does not wait: it wakes the
  // others in the order they came and ends first, which gives 3, 1, 2. Run one after another, the
  // calls would never reach three in flight.
  state->expected = 3;
  registry.register_tool(std::make_shared<OverlapTool>("Read", state));
  auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{});
  const ToolUseBlocks blocks{tool_use("c1", "Read", {{"n", "1"}}), tool_use("c2", "Read", {{"n", "2"}}),
                             tool_use("c3", "Read", {{"n", "3"}})};
  // Read is on the allowed list, so the terminal with its empty script is never asked.
  auto result = batch(blocks, make_confirmer(false, {"Read"}, terminal));
  EXPECT_EQ(state->most_in_flight, 3);
  EXPECT_EQ(state->finished, (std::vector<std::string>{"3", "1", "2"}));  // the last to start ended first
  const auto& outcome = std::get<ToolCallOutcome>(result);
  ASSERT_EQ(outcome.results.size(), 3u);
  // The results follow the order of the calls, not the finishing order checked above.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result_of(outcome.results[i]),
              (ToolResult{"c" + std::to_string(i + 1), "result " + std::to_string(i + 1), false}));
  }
  EXPECT_TRUE(terminal->prompts.empty());
}

TEST_F(ToolCallsFixture, ADroppedBatchCancelsItsRunningCalls) {
  auto slow = add("Read", ToolCategory::Info, true);
  // Far longer than a test may take, so cancellation is the only way these calls end soon.
  slow->delay = std::chrono::minutes(5);
  const ToolUseBlocks blocks{tool_use("c1", "Read"), tool_use("c2", "Read")};
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // The outer optional tells "not ended yet" from "ended without an error", which a null
  // exception_ptr alone could not.
  std::optional<std::exception_ptr> ended;
  auto done = [&ended](std::exception_ptr error, ToolCallsResult) { ended = error; };
  const SubAgentTag tag;  // borrowed by the batch for its whole run
  // The slot is bound to the completion handler, which is how Asio passes a cancellation on to the
  // spawned coroutine. The signal must outlive the operation.
  boost::asio::co_spawn(
      io,
      execute_tool_calls_tagged(blocks, nullptr, registry, make_confirmer(true, {}, nullptr), tag,
                                BatchRules{}, CompactionLevel::Off, false),
      boost::asio::bind_cancellation_slot(cancel.slot(), std::move(done)));
  // Runs whatever is ready without waiting for timers, which takes both calls up to their delays.
  io.poll();
  ASSERT_EQ(calls->started.size(), 2u);  // both calls are waiting
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();  // returns once the calls are gone, long before their timers
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(*ended);
  try {
    // Rethrowing gives access to the error code. An exception of another type is not caught here
    // and fails the test.
    std::rethrow_exception(*ended);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
  }
}

TEST_F(ToolCallsFixture, EveryCallOfABatchIsGatedBeforeAnyRuns) {
  add("Read", ToolCategory::Info, true);
  add("Edit", ToolCategory::Edit);
  // The answers are used in the order of the calls: c1 yes, c2 no, c3 yes, c4 yes. The three reads
  // form one batch and the edit another.
  auto terminal =
      std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"y", "n", "y", "y"});
  const ToolUseBlocks blocks{tool_use("c1", "Read", {{"n", 1}}), tool_use("c2", "Read", {{"n", 2}}),
                             tool_use("c3", "Read", {{"n", 3}}), tool_use("c4", "Edit")};
  auto confirmer = make_confirmer(false, {}, terminal);
  auto result = batch(blocks, confirmer, {}, nullptr, "[sub-agent 1] ");
  const auto& outcome = std::get<ToolCallOutcome>(result);
  ASSERT_EQ(outcome.results.size(), 4u);
  // There is one modifier slot for each call, the denied one included, so both lists can be read
  // by the same index.
  ASSERT_EQ(outcome.context_modifiers.size(), 4u);
  EXPECT_EQ(result_of(outcome.results[1]), (ToolResult{"c2", "Tool execution denied by user", true}));
  EXPECT_EQ(result_of(outcome.results[0]).tool_use_id, "c1");
  EXPECT_EQ(result_of(outcome.results[2]).tool_use_id, "c3");
  // The log holds no entry for c2: the denial took one call out of its batch and left the others
  // running.
  EXPECT_EQ(calls->started, (std::vector<std::string>{"Read:{\"n\":1}", "Read:{\"n\":3}", "Edit:{}"}));
  ASSERT_EQ(terminal->prompts.size(), 4u);
  // rfind with position 0 matches only at the very start, so this checks the prefix with the
  // sub-agent label and leaves the rest of the prompt open.
  EXPECT_EQ(terminal->prompts[3].rfind("\n[sub-agent 1] [tool] Edit({})", 0), 0u);
}

TEST_F(ToolCallsFixture, QuitDropsEverythingOfTheAnswer) {
  add("Read", ToolCategory::Info, true);
  add("Edit", ToolCategory::Edit);
  // The edit is a batch of its own and runs after the first "y". In the next batch c2 is approved,
  // but the "q" for c3 comes before any call of that batch has started, so the approved c2 does
  // not run either.
  auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"y", "y", "q"});
  const ToolUseBlocks blocks{tool_use("c1", "Edit"), tool_use("c2", "Read"), tool_use("c3", "Read")};
  // The rules are copied into the batch, but the flags are shared pointers, so a quit inside the
  // batch can be seen here afterwards.
  BatchRules rules;
  rules.batch_quit_flag = std::make_shared<std::atomic<bool>>(false);
  rules.quit_flag = std::make_shared<std::atomic<bool>>(false);
  auto result = batch(blocks, make_confirmer(false, {}, terminal), rules);
  // A quit replaces the whole outcome: even the result of the edit that did run is not returned.
  EXPECT_TRUE(std::holds_alternative<ExecutionControl>(result));
  EXPECT_EQ(calls->started, (std::vector<std::string>{"Edit:{}"}));  // no call of the quitting batch ran
  EXPECT_TRUE(rules.quit_flag->load());

  // A flag set elsewhere stops the next gate without a prompt.
  calls->started.clear();
  terminal->prompts.clear();
  BatchRules stopped;
  // Only the batch flag is set, and the confirmer approves everything. The path must still stop,
  // so the flag outweighs automatic approval.
  stopped.batch_quit_flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(
      std::holds_alternative<ExecutionControl>(batch(blocks, make_confirmer(true, {}, terminal), stopped)));
  EXPECT_TRUE(calls->started.empty());
  EXPECT_TRUE(terminal->prompts.empty());
}

TEST_F(ToolCallsFixture, PlanModeRefusesWithoutAskingAndNonToolBlocksGetNoResult) {
  add("Read", ToolCategory::Info, true);
  add("Write", ToolCategory::Edit);
  // There is one answer only. If the refused Write were asked as well, it would use up the "y" and
  // the Read would be left without one.
  auto terminal = std::make_shared<ScriptedTerminal>(std::deque<std::optional<std::string>>{"y"});
  BatchRules plan;
  plan.plan_active = true;
  const ToolUseBlocks blocks{engine_types::content_block::Text{"x"}, tool_use("c1", "Write"),
                             tool_use("c2", "Read")};
  auto result = batch(blocks, make_confirmer(false, {}, terminal), plan);
  const auto& outcome = std::get<ToolCallOutcome>(result);
  // Three blocks give two results, so index 0 belongs to the Write and not to the text block.
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_TRUE(result_of(outcome.results[0]).content.starts_with("Write is not available in plan mode"));
  EXPECT_FALSE(result_of(outcome.results[1]).is_error);
  ASSERT_EQ(terminal->prompts.size(), 1u);  // the read was still confirmed
  EXPECT_NE(terminal->prompts[0].find("Read("), std::string::npos);

  // A message without calls is a normal outcome with no results, not a quit.
  auto empty = batch({}, make_confirmer(false, {}, terminal));
  EXPECT_TRUE(std::get<ToolCallOutcome>(empty).results.empty());
}

TEST_F(ToolCallsFixture, SkillHooksApplyToLaterCallsOnlyAfterASuccessfulSkillCall) {
  auto skill = add_skill_with_write_guard();
  auto confirmer = make_confirmer(true, {}, nullptr);
  // The same tool is called before and after the skill, so one run shows both that a hook does not
  // reach back and that it applies to later calls.
  const ToolUseBlocks blocks{tool_use("c1", "Write"), tool_use("c2", "Skill"), tool_use("c3", "Write")};

  skill->output = ToolOutput::failure("no such skill");
  // All three rounds share this engine, and a merge changes it for good. The round that merges
  // must therefore come last, or the checks for an empty hook list in the others would fail.
  auto engine = hooks({}, {});
  auto failed = batch(blocks, confirmer, {}, &engine);
  EXPECT_TRUE(engine.hooks().pre_tool_use.empty());
  EXPECT_FALSE(result_of(std::get<ToolCallOutcome>(failed).results[2]).is_error);

  BatchRules refused;
  // Here the skill call succeeds but the rules refuse what it brings, so the engine stays as it
  // was and the later Write runs.
  refused.grants_refused = true;
  skill->output = ToolOutput::success("skill loaded");
  auto dropped = batch(blocks, confirmer, refused, &engine);
  EXPECT_TRUE(engine.hooks().pre_tool_use.empty());
  EXPECT_FALSE(result_of(std::get<ToolCallOutcome>(dropped).results[2]).is_error);

  auto merged = batch(blocks, confirmer, {}, &engine);
  const auto& outcome = std::get<ToolCallOutcome>(merged);
  // The first Write ran before the skill call had finished, so the guard did not touch it.
  EXPECT_FALSE(result_of(outcome.results[0]).is_error);
  EXPECT_EQ(result_of(outcome.results[2]).content,
            "Blocked by hook: Hook 'skill-guard' blocked execution: skill says no");
  EXPECT_EQ(engine.hooks().pre_tool_use.size(), 1u);
}

// ---- the approval path

struct ApprovalPathFixture : ToolCallsFixture {
  // These fields are what start() hands to the path, so a test changes them before calling it. The
  // manager is also the test's means of answering, and the emitter shows what the user would have
  // been told.
  std::shared_ptr<engine_protocol::ToolApprovalManager> manager =
      std::make_shared<engine_protocol::ToolApprovalManager>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::string msg_id = "m1";
  SubAgentTag tag;
  std::vector<std::string> granted;
  BatchRules rules;
  bool auto_approve = false;
  std::optional<engine_config::HookEngine> hook_engine;

  boost::asio::io_context io;
  // Stays empty while the path waits for an answer, so an empty value after a drive() means that a
  // question is open.
  std::optional<ToolCallsResult> result;
  std::deque<ToolUseBlocks> answers;  // the path borrows its blocks until it ends

  // Starts the path; drive() runs it as far as it gets without waiting.
  void start(ToolUseBlocks blocks) {
    // A deque does not move its elements when it grows at the end, so the blocks of an earlier
    // path stay valid when another one is started.
    const ToolUseBlocks& kept = answers.emplace_back(std::move(blocks));
    ApprovalPathInputs inputs{kept,
                              registry,
                              hook_engine ? &*hook_engine : nullptr,
                              manager,
                              emitter,
                              msg_id,
                              tag,
                              granted,
                              rules,
                              auto_approve,
                              CompactionLevel::Off,
                              false};
    auto done = [this](std::exception_ptr error, ToolCallsResult value) {
      // Throwing from the completion handler carries the error out of poll() or run() and into the
      // test, where it counts as a failure.
      if (error) std::rethrow_exception(error);
      result = std::move(value);
    };
    boost::asio::co_spawn(io, execute_tool_calls_with_approval(std::move(inputs)), std::move(done));
    drive();
  }
  void drive() {
    // An io_context that has run out of work is stopped, and poll() would then return at once. The
    // restart lets work posted by an approval run.
    io.restart();
    io.poll();
  }
  // Runs the path to its end (hook commands included).
  ToolCallsResult run_all(ToolUseBlocks blocks) {
    // Fit for calls that need no answer from the user: run() blocks until the path ends, so the
    // test would have no chance to give one.
    start(std::move(blocks));
    io.restart();
    io.run();
    EXPECT_TRUE(result.has_value());
    // The value is moved out but the optional still counts as set. A test that starts another path
    // must reset it first.
    return std::move(*result);
  }
};

TEST_F(ApprovalPathFixture, AskedAndAnsweredEachWay) {
  add("Write", ToolCategory::Edit);
  add("ExecCommand", ToolCategory::Exec);
  // The first part goes in front of the call id in protocol events and approvals, the second in
  // front of the description shown to the user. The tool results keep the bare id, "c1" and not
  // "sub-3-c1".
  tag = SubAgentTag{"sub-3-", "[sub-agent 3] "};
  const ToolUseBlocks blocks{tool_use("c1", "Write", {{"file_path", "a"}}), tool_use("c2", "ExecCommand"),
                             tool_use("c3", "Nope")};
  start(blocks);
  ASSERT_FALSE(result);
  auto requests = emitter->of<event::ToolApprovalRequest>();
  // Just one request is out although three calls are pending: the next question is sent only when
  // the one before has been answered.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (event::ToolApprovalRequest{"m1",
                                                     "sub-3-c1",
                                                     "Write",
                                                     "[sub-agent 3] Write: {\"file_path\":\"a\"}",
                                                     {{"file_path", "a"}},
                                                     ToolCategory::Edit}));
  manager->approve("sub-3-c1", false);
  drive();
  ASSERT_EQ(emitter->of<event::ToolApprovalRequest>().size(), 2u);
  manager->resolve("sub-3-c2", engine_protocol::approval::Denied{"not now"});
  drive();
  ASSERT_EQ(emitter->of<event::ToolApprovalRequest>().size(), 3u);
  // An unknown tool has no category of its own and is asked about as Exec.
  EXPECT_EQ(emitter->of<event::ToolApprovalRequest>()[2].category, ToolCategory::Exec);
  manager->approve("sub-3-c3", false);
  drive();
  ASSERT_TRUE(result);

  const auto& outcome = std::get<ToolCallOutcome>(*result);
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_EQ(result_of(outcome.results[0]), (ToolResult{"c1", "ok", false}));
  EXPECT_EQ(result_of(outcome.results[1]), (ToolResult{"c2", "Tool denied: not now", true}));
  // Approval does not make the tool exist: the call is reported as started and finished, and its
  // result is an error.
  EXPECT_EQ(result_of(outcome.results[2]), (ToolResult{"c3", "Unknown tool: Nope", true}));
  EXPECT_EQ(calls->started, (std::vector<std::string>{"Write:{\"file_path\":\"a\"}"}));
  // The denied call shows up here alone. It has no started and no finished event, while the two
  // approved calls have both.
  EXPECT_EQ(emitter->of<event::ToolRejected>(),
            (std::vector<event::ToolRejected>{{"m1", "sub-3-c2", "not now"}}));
  EXPECT_EQ(emitter->of<event::ToolStarted>(),
            (std::vector<event::ToolStarted>{{"m1", "sub-3-c1", "Write"}, {"m1", "sub-3-c3", "Nope"}}));
  EXPECT_EQ(emitter->of<event::ToolFinished>(),
            (std::vector<event::ToolFinished>{
                {"m1", "sub-3-c1", "Write", "ok", false, std::nullopt},
                {"m1", "sub-3-c3", "Nope", "Unknown tool: Nope", true, std::nullopt}}));
}

TEST_F(ApprovalPathFixture, AutomaticPermissionInItsOrder) {
  add("Read", ToolCategory::Info);
  add("Write", ToolCategory::Edit);
  add("ExecCommand", ToolCategory::Exec);
  auto skill = add("Skill", ToolCategory::Info);
  // A skill that would grant another tool is not treated as a plain info call. Auto-edit lets Read
  // and Write through but asks about c4, and approving "exec" covers c4 together with ExecCommand.
  // With grants refused there is nothing to grant, so approving "info" is enough for it.
  skill->modifier = ContextModifier{{"Write"}, std::nullopt, std::nullopt, {}};
  const ToolUseBlocks blocks{tool_use("c1", "Read"), tool_use("c2", "Write"), tool_use("c3", "ExecCommand"),
                             tool_use("c4", "Skill")};
  // Each case switches on one source of permission and lists the calls that must still be asked
  // about, in order.
  struct Case {
    std::string name;
    std::function<void(ApprovalPathFixture&)> setup;
    std::vector<std::string> asked;
  } cases[] = {
      {"switch", [](ApprovalPathFixture& f) { f.auto_approve = true; }, {}},
      {"granted",
       [](ApprovalPathFixture& f) {
         f.granted = {"ExecCommand", "Skill"};
       },
       {"c1", "c2"}},
      {"yolo",
       [](ApprovalPathFixture& f) { f.manager->set_mode(engine_protocol::commands::SessionMode::Yolo); },
       {}},
      {"auto_edit",
       [](ApprovalPathFixture& f) { f.manager->set_mode(engine_protocol::commands::SessionMode::AutoEdit); },
       {"c3", "c4"}},
      {"always exec", [](ApprovalPathFixture& f) { f.manager->add_auto_approve("exec"); }, {"c1", "c2"}},
      {"grants refused",
       [](ApprovalPathFixture& f) {
         f.manager->add_auto_approve("info");
         f.rules.grants_refused = true;
       },
       {"c2", "c3"}},
  };
  for (const auto& c : cases) {
    // Modes and category approvals live in the manager, so each case needs a new one or it would
    // inherit those of the case before.
    manager = std::make_shared<engine_protocol::ToolApprovalManager>();
    emitter = std::make_shared<RecordingEmitter>();
    granted.clear();
    rules = {};
    auto_approve = false;
    result.reset();
    c.setup(*this);
    start(blocks);
    std::vector<std::string> asked;
    // Approves one question per round until the path ends; the bound stops a path that would ask
    // forever. For auto_edit the first round answers c3, the second c4, and then the result is
    // there.
    for (std::size_t seen = 0; !result && seen < 10; ++seen) {
      const auto requests = emitter->of<event::ToolApprovalRequest>();
      ASSERT_EQ(requests.size(), asked.size() + 1) << c.name;
      asked.push_back(requests.back().call_id);
      manager->approve(requests.back().call_id, false);
      drive();
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    // All four calls run in every case; the permissions change only who gets asked, not what is
    // reported.
    EXPECT_EQ(emitter->of<event::ToolStarted>().size(), 4u) << c.name;
    EXPECT_EQ(emitter->of<event::ToolFinished>().size(), 4u) << c.name;
  }
}

TEST_F(ApprovalPathFixture, ADuplicatePendingCallIdIsRefusedWithoutAnEvent) {
  add("Write", ToolCategory::Edit);
  // The returned receiver is kept alive because the request counts as pending only as long as
  // someone holds it.
  auto earlier = manager->try_request_approval("c1", ToolCategory::Edit);
  ASSERT_TRUE(earlier);
  const auto outcome = std::get<ToolCallOutcome>(run_all({tool_use("c1", "Write")}));
  const std::string text =
      "Tool denied: an approval request under the same call id is already waiting for the user, so this call "
      "was not run.";
  EXPECT_EQ(text.size(), 114u);
  EXPECT_EQ(result_of(outcome.results[0]), (ToolResult{"c1", text, true}));
  // Not even a rejected event is sent: it would carry the id of the request that is still open on
  // the user's side.
  EXPECT_TRUE(emitter->events().empty());
  manager->approve("c1", false);  // still answers the earlier request
  EXPECT_TRUE(earlier->try_receive().has_value());

  // Once the earlier caller has gone, the call is asked normally.
  auto gone = manager->try_request_approval("c2", ToolCategory::Edit);
  gone.reset();
  // run_all left result set, and start() does not clear it.
  result.reset();
  start({tool_use("c2", "Write")});
  EXPECT_EQ(emitter->of<event::ToolApprovalRequest>().size(), 1u);
}

TEST_F(ApprovalPathFixture, AClosedReplyChannelOrAQuitEndsThePath) {
  add("Write", ToolCategory::Edit);
  // The path holds the manager without owning it, so the test can drop it,
  // and with it the sending end of the pending request.
  auto owned = std::make_unique<engine_protocol::ToolApprovalManager>();
  // The aliasing constructor with an empty owner gives a pointer that keeps nothing alive.
  // Resetting owned therefore really destroys the manager, and this pointer must not be used from
  // then until it is replaced below.
  manager = std::shared_ptr<engine_protocol::ToolApprovalManager>(std::shared_ptr<void>(), owned.get());
  auto_approve = false;
  start({tool_use("c0", "Write"), tool_use("c1", "Write")});
  ASSERT_EQ(emitter->of<event::ToolApprovalRequest>().size(), 1u);
  // Answering the first call shows that the path works through this borrowed manager before it is
  // taken away.
  owned->approve("c0", false);
  drive();
  ASSERT_EQ(emitter->of<event::ToolApprovalRequest>().size(), 2u);
  // Destroys the manager while c1 is still waiting. The wait must end, and the path must treat
  // that as a quit, not as a denial of the one call.
  owned.reset();
  drive();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<ExecutionControl>(*result));

  manager = std::make_shared<engine_protocol::ToolApprovalManager>();
  // The flag is up before the path starts, so it has to end without a question; a question here
  // would leave run_all waiting for an answer.
  rules.quit_flag = std::make_shared<std::atomic<bool>>(true);
  result.reset();
  EXPECT_TRUE(std::holds_alternative<ExecutionControl>(run_all({tool_use("c2", "Write")})));
}

TEST_F(ApprovalPathFixture, PlanModeRefusalIsReportedAsRejected) {
  add("Write", ToolCategory::Edit);
  rules.plan_active = true;
  const auto outcome = std::get<ToolCallOutcome>(run_all({tool_use("c1", "Write")}));
  EXPECT_TRUE(result_of(outcome.results[0]).content.starts_with("Write is not available in plan mode"));
  // The event carries a short reason, while the tool result holds the longer text meant for the
  // model.
  EXPECT_EQ(emitter->of<event::ToolRejected>(),
            (std::vector<event::ToolRejected>{{"m1", "c1", "not available in plan mode"}}));
  EXPECT_TRUE(emitter->of<event::ToolApprovalRequest>().empty());
}

TEST_F(ApprovalPathFixture, SkillHooksJoinForTheLaterCallsOfTheSameMessage) {
  auto skill = add_skill_with_write_guard();
  // Must be set before the path starts, since start() passes the engine's address or null. The
  // skill's hooks are merged into this same object.
  hook_engine = hooks({}, {});
  // Without this, both calls would wait for an answer that run_all cannot give.
  auto_approve = true;
  const auto outcome = std::get<ToolCallOutcome>(run_all({tool_use("c1", "Skill"), tool_use("c2", "Write")}));
  EXPECT_EQ(result_of(outcome.results[1]).content,
            "Blocked by hook: Hook 'skill-guard' blocked execution: skill says no");
}

TEST_F(ApprovalPathFixture, AMissingProtocolWriterIsAnError) {
  emitter.reset();
  const ToolUseBlocks blocks{tool_use("c1", "Write")};
  // The manager is valid and only the writer is null, so the error can be put down to the writer.
  // The fields after rules keep their defaults.
  ApprovalPathInputs inputs{blocks, registry, nullptr, manager, nullptr, msg_id, tag, granted, rules};
  try {
    // Both the call and the run stay inside the try block, so the test does not depend on whether
    // the error is thrown before or during the coroutine.
    run_to_end(execute_tool_calls_with_approval(std::move(inputs)));
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "protocol writer required for approval");
  }
}

}  // namespace
}  // namespace mirbex::engine_agent
