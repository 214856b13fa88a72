/*
 * Drives an AgentEngine through whole runs with a scripted provider, fake tools and a recording
 * sink. A test queues the provider's replies first, runs the engine, then compares the result with
 * the sink's events, the requests the provider received, and the engine's history and counters,
 * which `internals` exposes. Tests with a session also load it back and compare it with the
 * history. Most runs go to their end; some are raced against a stop condition and dropped, after
 * which `abort_current_turn` may close the calls left open.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <ostream>

#include "engine_loop_fakes.hpp"
#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/compaction.hpp"
#include "mirbex/engine_agent/system_prompt.hpp"
#include "mirbex/engine_agent/testing/engine_internals.hpp"
#include "mirbex/engine_protocol/protocol_event.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"

using mirbex::engine_agent::testing::internals;

namespace mirbex::engine_agent {
namespace turn_loop_testing {

using common::testing::run_to_end;
using engine_tools::ToolCategory;
using engine_types::Message;
using engine_types::Role;
using engine_types::StopReason;
using namespace loop_testing;
namespace block = engine_types::content_block;

// One engine of the parts, driven by the test.
struct LoopFixture : EngineParts {
  // Built by the base class's make functions. Bases are initialised before members, so the
  // provider, the sink and the tools exist by the time the engine is made from them.
  AgentEngine engine;

  explicit LoopFixture(engine_config::Config config = test_config()) : engine(make(std::move(config))) {}
  // Also installs an approval scope, which the tests of quit and dropped runs read through
  // `internals`.
  LoopFixture(const std::filesystem::path& sessions, engine_config::Config config)
      : engine(make_with_session(sessions, std::move(config))) {
    internals(engine).approval_scope = std::make_shared<ApprovalScope>();
  }

  // With a session "s1" stored in `dir`.
  static std::unique_ptr<LoopFixture> with_session(const common::testing::TempDir& dir,
                                                   engine_config::Config config = test_config()) {
    // Only the path is passed on, so callers declare the TempDir before the fixture and it is
    // destroyed after it.
    return std::make_unique<LoopFixture>(dir.path, std::move(config));
  }

  // Blocks until the run has ended, so a test can inspect the engine and the sink right
  // afterwards. Tests that need to stop a run midway use run_until_dropped instead.
  RunResult run(std::string input, std::string msg_id = "m1") {
    return run_to_end(engine.run(std::move(input), std::move(msg_id)));
  }
};

// Copies the tool results out of a message in their stored order and skips other content, so the
// returned list stays valid when the history changes.
std::vector<block::ToolResult> results_of(const Message& message) {
  std::vector<block::ToolResult> results;
  for (const auto& content : message.content) {
    if (const auto* result = std::get_if<block::ToolResult>(&content)) results.push_back(*result);
  }
  return results;
}

TEST(TurnLoopTest, TextAnswerEndsTheRun) {
  LoopFixture f;
  // The two pieces are shown separately but joined in the result and in the history.
  f.provider->push(reply_of({text_event("Hel"), text_event("lo"), done_event(120, 7)}));
  const auto result = f.run("hi there");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(result->turns, 1u);
  EXPECT_EQ(result->stop_reason, StopReason::EndTurn);
  EXPECT_EQ(result->usage.input_tokens, 120u);
  EXPECT_EQ(result->usage.output_tokens, 7u);
  EXPECT_EQ(f.sink->events(), (std::vector<std::string>{"start:m1", "text:Hel", "text:lo"}));
  ASSERT_EQ(internals(f.engine).messages.size(), 2u);
  EXPECT_EQ(internals(f.engine).messages[0].content,
            (std::vector<engine_types::ContentBlock>{block::Text{"hi there"}}));
  EXPECT_EQ(internals(f.engine).messages[1].role, Role::Assistant);
  EXPECT_EQ(internals(f.engine).messages[1].content,
            (std::vector<engine_types::ContentBlock>{block::Text{"Hello"}}));
  EXPECT_EQ(internals(f.engine).msg_id, "m1");
  // The watermark is the larger of the provider's count and the local estimate. The estimate
  // covers messages[0] alone because the answer was not yet part of the request.
  EXPECT_EQ(internals(f.engine).last_input_tokens,
            std::max<std::uint64_t>(120, estimate_tokens_from_messages({internals(f.engine).messages[0]})));

  const auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "test-model");
  EXPECT_EQ(requests[0].system, "You are a test.");
  EXPECT_EQ(requests[0].max_tokens, 8192u);
  // The request holds one message while the history now has two: the answer was recorded after the
  // request was sent.
  ASSERT_EQ(requests[0].messages.size(), 1u);
}

TEST(TurnLoopTest, ToolCallsThenFinalAnswer) {
  LoopFixture f;
  f.provider->push(
      reply_of({text_event("Looking."), call_event("c1", "Read", {{"file_path", "a"}}),
                call_event("c2", "Write", {{"file_path", "b"}}), done_event(100, 10, StopReason::ToolUse)}));
  // Ends the run, as this answer holds no further call.
  f.provider->push(reply_of({text_event("Done."), done_event(300, 5)}));

  const auto result = f.run("do it");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The text of the last turn alone; "Looking." stays in the history but not in the result. Usage,
  // in contrast, is summed over both turns: 100 + 300 input and 10 + 5 output tokens.
  EXPECT_EQ(result->text, "Done.");
  EXPECT_EQ(result->turns, 2u);
  EXPECT_EQ(result->usage.input_tokens, 400u);
  EXPECT_EQ(result->usage.output_tokens, 15u);

  // User message, answer with calls, results, final answer. Both results share one user message.
  ASSERT_EQ(internals(f.engine).messages.size(), 4u);
  const auto& assistant = internals(f.engine).messages[1].content;
  ASSERT_EQ(assistant.size(), 3u);
  EXPECT_EQ(std::get<block::Text>(assistant[0]).text, "Looking.");
  EXPECT_EQ(std::get<block::ToolUse>(assistant[1]).id, "c1");
  EXPECT_EQ(std::get<block::ToolUse>(assistant[2]).id, "c2");
  EXPECT_EQ(internals(f.engine).messages[2].role, Role::User);
  const auto results = results_of(internals(f.engine).messages[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].tool_use_id, "c1");
  EXPECT_EQ(results[0].content, R"(ran Read {"file_path":"a"})");
  EXPECT_EQ(results[1].tool_use_id, "c2");

  // Both calls are shown before the first result, and the results follow in the order of the
  // calls.
  EXPECT_EQ(f.sink->events(),
            (std::vector<std::string>{"start:m1", "text:Looking.", R"(call:c1:Read:{"file_path":"a"})",
                                      R"(call:c2:Write:{"file_path":"b"})",
                                      R"(result:c1:Read:ok:ran Read {"file_path":"a"})",
                                      R"(result:c2:Write:ok:ran Write {"file_path":"b"})", "text:Done."}));
  const auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.size(), 3u);  // the results went back to the model
}

TEST(TurnLoopTest, TurnLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t requests;
    std::size_t messages;
  };
  // Each turn adds an answer and a message of results to the user message, so a limit of 2 gives 1
  // + 2 * 2 = 5 messages. A limit of 0 sends no request but still records the user message.
  for (const Case c : {Case{0, 0, 1}, Case{1, 1, 3}, Case{2, 2, 5}}) {
    auto config = test_config();
    config.max_turns = c.limit;
    LoopFixture f(std::move(config));
    // The model asks for a tool in each reply, so nothing but the limit can end this run.
    f.provider->repeat(reply_of({call_event("c", "Read"), done_event(10, 1, StopReason::ToolUse)}));
    const auto result = f.run("loop");
    // Reaching the limit is a normal end with its own stop reason, not an error.
    ASSERT_TRUE(result.has_value()) << c.limit;
    EXPECT_EQ(result->stop_reason, StopReason::MaxTurns);
    EXPECT_EQ(result->turns, c.limit);
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->usage.input_tokens, 10 * c.limit);
    EXPECT_EQ(f.provider->requests().size(), c.requests);
    EXPECT_EQ(internals(f.engine).messages.size(), c.messages);
  }
}

TEST(TurnLoopTest, ProviderRefusalAndStreamErrorLeaveNothingBehind) {
  // The failure comes either before the stream starts or in the middle of it, after some text has
  // been shown. The two give different error kinds but must leave the same state.
  for (const bool refuse : {true, false}) {
    common::testing::TempDir dir;
    auto fixture = LoopFixture::with_session(dir);
    auto& f = *fixture;
    // A first turn with a tool call succeeds and is saved; the second fails.
    f.provider->push(reply_of({call_event("c1", "Read"), done_event(50, 5, StopReason::ToolUse)}));
    if (refuse) {
      FakeReply failing;
      failing.refuse = ProviderError::api(529, "overloaded");
      f.provider->push(failing);
    } else {
      f.provider->push(reply_of({text_event("partial"), LlmEvent{llm_event::Error{"stream broke"}}}));
    }
    const auto result = f.run("go");
    ASSERT_FALSE(result.has_value());
    if (refuse) {
      EXPECT_EQ(result.error().kind, AgentError::Kind::Provider);
      EXPECT_EQ(result.error().display(), "Provider error: API error 529: overloaded");
    } else {
      EXPECT_EQ(result.error().kind, AgentError::Kind::ApiError);
      EXPECT_EQ(result.error().message, "stream broke");
      // The partial text has reached the user and can't be taken back, yet the history below must
      // not hold it.
      EXPECT_EQ(f.sink->with_prefix("text:"), std::vector<std::string>{"text:partial"});
    }
    // Only the first turn's tokens count: the failed request reported none.
    EXPECT_EQ(internals(f.engine).total_usage.input_tokens, 50u);
    ASSERT_EQ(internals(f.engine).messages.size(), 3u);  // user, answer with the call, results
    // The file must match memory after the failure, so a resumed session starts from the last
    // complete turn.
    const auto saved = internals(f.engine).session_manager->load("s1");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->messages, internals(f.engine).messages);
  }
}

TEST(TurnLoopTest, FailedFirstTurnKeepsTheUserMessageOutOfTheSession) {
  common::testing::TempDir dir;
  auto fixture = LoopFixture::with_session(dir);
  auto& f = *fixture;
  f.provider->push(reply_of({LlmEvent{llm_event::Error{"nope"}}}));
  ASSERT_FALSE(f.run("hello").has_value());
  // Memory and file differ on purpose here: the message is in the history, but no save has
  // happened because no turn completed.
  EXPECT_EQ(internals(f.engine).messages.size(), 1u);
  EXPECT_TRUE(internals(f.engine).session_manager->load("s1")->messages.empty());
}

TEST(TurnLoopTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::vector<LlmEvent> events;
    std::vector<engine_types::ContentBlock> content;
    engine_types::TokenUsage totals;
    StopReason stop;
  };
  // Thinking pieces are joined, "hm" + "m" = "hmm", while a later signature replaces the earlier
  // one. A signature without thinking still makes a thinking block, placed before the text. Of two
  // end events the last one wins whole: the totals are 7 and 2, not the sums 12 and 3. Without an
  // end event the usage is zero and the stop reason is EndTurn.
  const Case cases[] = {
      {"thinking only",
       {LlmEvent{llm_event::ThinkingDelta{"hm"}}, LlmEvent{llm_event::ThinkingDelta{"m"}}, done_event(5, 1)},
       {block::Thinking{"hmm", std::nullopt}},
       {5, 1, 0, 0},
       StopReason::EndTurn},
      {"signature only",
       {LlmEvent{llm_event::Signature{"s1"}}, LlmEvent{llm_event::Signature{"s2"}}, text_event("x")},
       {block::Thinking{"", "s2"}, block::Text{"x"}},
       {},
       StopReason::EndTurn},
      {"two end events",
       {text_event("a"), done_event(5, 1), done_event(7, 2, StopReason::MaxTokens)},
       {block::Text{"a"}},
       {7, 2, 0, 0},
       StopReason::MaxTokens},
      {"empty", {}, {}, {}, StopReason::EndTurn},
  };
  for (const auto& c : cases) {
    LoopFixture f;
    f.provider->push(reply_of(c.events));
    const auto result = f.run("q");
    ASSERT_TRUE(result.has_value()) << c.name;
    // Even the empty stream adds an assistant message, with no content, so the user message does
    // not stay unanswered in the history.
    ASSERT_EQ(internals(f.engine).messages.size(), 2u) << c.name;
    EXPECT_EQ(internals(f.engine).messages[1].content, c.content) << c.name;
    EXPECT_EQ(internals(f.engine).total_usage, c.totals) << c.name;
    EXPECT_EQ(result->stop_reason, c.stop) << c.name;
  }
}

// A sink that hands each item of output to its consumers as the server's
// agent runtime does: through a broadcast, whose waiting receiver is woken
// on its own executor behind whatever the engine runs at the time.
class BroadcastSink final : public OutputSink {
 public:
  void emit_text_delta(std::string_view text, std::string_view) override { add("text:" + std::string(text)); }
  void emit_thinking(std::string_view text, std::string_view) override {
    add("thinking:" + std::string(text));
  }
  void emit_tool_call(std::string_view id, std::string_view name, std::string_view) override {
    add("call:" + std::string(id) + ":" + std::string(name));
  }
  void emit_tool_result(std::string_view id, std::string_view, bool, std::string_view) override {
    add("result:" + std::string(id));
  }
  // These four record nothing, so `emitted` counts just the items a consumer can take.
  void emit_stream_start(std::string_view) override {}
  void emit_stream_end() override {}
  void emit_error(std::string_view) override {}
  void emit_info(std::string_view) override {}

  common::async::Broadcast<std::string> items{64};
  // Read by the consumer to tell how far the engine had got when an item was taken.
  std::atomic<std::size_t> emitted{0};

 private:
  void add(std::string item) {
    // Counted before sending, so a consumer woken by the item finds it already included in the
    // count.
    ++emitted;
    items.send(std::move(item));
  }
};

// An item of output as its consumer took it: the item, how many items the
// engine had emitted by then and how many messages its history held.
struct TakenItem {
  std::string item;
  std::size_t emitted = 0;
  std::size_t history = 0;
  // Compares all three fields, so an item taken at the wrong moment fails the test just as a wrong
  // item does.
  bool operator==(const TakenItem&) const = default;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TakenItem. Without it a failure would print raw bytes.
void PrintTo(const TakenItem& taken, std::ostream* out) {
  *out << "{" << taken.item << ", emitted " << taken.emitted << ", history " << taken.history << "}";
}

// Takes `count` items, each as soon as its wake lets it run.
boost::asio::awaitable<void> take_items(common::async::Broadcast<std::string>::Receiver receiver,
                                        const BroadcastSink& sink, AgentEngine& engine, std::size_t count,
                                        std::vector<TakenItem>& taken) {
  // Stops by count because the sink lives on after the run and does not close the broadcast.
  // Waiting for one item more would keep run_beside from ending.
  while (taken.size() < count) {
    auto item = co_await receiver.recv();
    if (!item) co_return;
    // Both numbers are read straight after the wake, with no suspension in between, so they show
    // the engine's progress at the moment of taking.
    taken.push_back({std::move(*item), sink.emitted.load(), internals(engine).messages.size()});
  }
}

// Runs the engine and the consumer on the same executor and finishes when both are done. The
// consumer yields no value, so the combined result is the engine's alone.
boost::asio::awaitable<RunResult> run_beside(AgentEngine& engine, boost::asio::awaitable<void> consumer) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string input = "go";
  std::string msg_id = "m1";
  co_return co_await (engine.run(std::move(input), std::move(msg_id)) && std::move(consumer));
}

// The whole answer is there at once, as when the service's reply comes in
// one read: its first item still reaches a consumer before the engine goes
// on to the next, and the rest of it before the engine records the answer
// (and saves the session, runs the tools).
TEST(TurnLoopTest, AnAnswerThatCameAtOnceReachesItsConsumerBeforeTheEngineGoesOn) {
  struct Case {
    const char* name;
    std::vector<LlmEvent> events;
    std::vector<TakenItem> taken;  // of the first answer
  };
  // In "text" the consumer gets "a" while just 1 item is out. The engine then emits "b" and "c"
  // before it yields again, so both are taken at a count of 3. The history count stays 1
  // throughout: the user message is there, the answer is not yet recorded.
  const Case cases[] = {
      {"text",
       {text_event("a"), text_event("b"), text_event("c"), done_event(5, 1)},
       {{"text:a", 1, 1}, {"text:b", 3, 1}, {"text:c", 3, 1}}},
      {"one piece", {text_event("a"), done_event(5, 1)}, {{"text:a", 1, 1}}},
      {"thinking, then text",
       {LlmEvent{llm_event::ThinkingDelta{"t"}}, text_event("a"), done_event(5, 1)},
       {{"thinking:t", 1, 1}, {"text:a", 2, 1}}},
      {"text, then a tool call",
       {text_event("a"), call_event("c1", "Read"), done_event(5, 1, StopReason::ToolUse)},
       {{"text:a", 1, 1}, {"call:c1:Read", 2, 1}}},
  };
  for (const auto& c : cases) {
    // Uses the parts directly, since LoopFixture would build the engine with the recording sink
    // instead of the broadcast.
    EngineParts parts;
    auto sink = std::make_shared<BroadcastSink>();
    engine_tools::ToolRegistry registry;
    registry.register_tool(parts.read);
    auto engine =
        AgentEngine::new_with_provider(parts.provider, test_config(), std::move(registry), sink, "/tmp");
    // Answers the confirmation for the tool call, so that case does not wait for a terminal.
    internals(engine).confirmer->confirmer.set_terminal(std::make_shared<AnswersYes>());
    parts.provider->push(reply_of(c.events));
    // Needed by the case with the tool call, which asks the model a second time; in the other
    // cases it stays unused.
    parts.provider->push(reply_of({text_event("done"), done_event(5, 1)}));
    std::vector<TakenItem> taken;
    // The receiver is subscribed here, before the run starts, although the coroutine's body runs
    // later. Items emitted before its first wait are therefore not missed.
    auto consumer = take_items(sink->items.subscribe_lossless(), *sink, engine, c.taken.size(), taken);
    const auto result = run_to_end(run_beside(engine, std::move(consumer)));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

TEST(TurnLoopTest, WatermarkTakesTheLargerCountAndReportsAnOverride) {
  {
    LoopFixture f;
    // Far above the estimate for "q": the provider's count is taken as it is, without a notice.
    f.provider->push(reply_of({done_event(80000, 1)}));
    ASSERT_TRUE(f.run("q").has_value());
    EXPECT_EQ(internals(f.engine).last_input_tokens, 80000u);
    EXPECT_TRUE(f.sink->with_prefix("info:").empty());
  }
  // The provider reports less than the local estimate: by exactly the margin
  // (no notice), then by one more.
  const std::string big(400000, 'x');
  // Also keeps `estimate - under` below from wrapping around, since both are unsigned and `under`
  // goes up to 10001.
  ASSERT_GT(estimate_tokens_from_messages({Message{Role::User, {block::Text{big}}, {}}}), 20000u)
      << "the token estimate counts the text";
  // A gap of 10000 is tolerated silently and 10001 is reported, so the comparison must be strictly
  // greater. The estimate is used as the watermark in both cases.
  for (const std::uint64_t under : {10000u, 10001u}) {
    LoopFixture f;
    FakeReply reply;
    std::uint64_t estimate = 0;
    // The reply is worked out from the request itself, so the estimate covers exactly the messages
    // the engine sent. The captured locals have to live until the run below has ended.
    reply.make = [&](const LlmRequest& request) {
      estimate = estimate_tokens_from_messages(request.messages);
      return std::vector<LlmEvent>{done_event(estimate - under, 1)};
    };
    f.provider->push(reply);
    ASSERT_TRUE(f.run(big).has_value());
    EXPECT_EQ(internals(f.engine).last_input_tokens, estimate);
    const auto infos = f.sink->with_prefix("info:Token watermark override");
    if (under == 10000) {
      EXPECT_TRUE(infos.empty());
    } else {
      EXPECT_EQ(infos, std::vector<std::string>{fmt::format(
                           "info:Token watermark override: provider={}, local_estimate={}, using={}",
                           estimate - under, estimate, estimate)});
    }
  }
}

// The names of the tools a request offers, in its order.
std::vector<std::string> offered_tool_names(const LlmRequest& request) {
  std::vector<std::string> list;
  for (const auto& def : request.tools) list.push_back(def.name);
  return list;
}

TEST(TurnLoopTest, PlanModeShapesToolsAndSystemPrompt) {
  LoopFixture f;
  engine_tools::ToolRegistry registry;
  // One tool of each kind that the filter must tell apart. EnterPlanMode and ExitPlanMode have the
  // same category as Read, so category alone can't decide whether they are offered.
  for (const auto& [name, category] :
       std::vector<std::pair<std::string, ToolCategory>>{{"Read", ToolCategory::Info},
                                                         {"Write", ToolCategory::Edit},
                                                         {"ExecCommand", ToolCategory::Exec},
                                                         {"EnterPlanMode", ToolCategory::Info},
                                                         {"ExitPlanMode", ToolCategory::Info},
                                                         {"remote", ToolCategory::Mcp}}) {
    registry.register_tool(std::make_shared<FakeTool>(name, category));
  }
  // Replaces the fixture's tools before the first request, so the expected lists below are
  // complete.
  internals(f.engine).tools = std::move(registry);
  f.provider->repeat(reply_of({text_event("ok")}));

  ASSERT_TRUE(f.run("a").has_value());
  // Applied between runs, so the next request is the first one to show the change.
  f.engine.apply_context_modifiers(
      {engine_types::ContextModifier{{}, {}, {}, engine_types::PlanModeChange::enter()}});
  ASSERT_TRUE(f.run("b").has_value());
  f.engine.apply_context_modifiers(
      {engine_types::ContextModifier{{}, {}, {}, engine_types::PlanModeChange::exit("the plan")}});
  ASSERT_TRUE(f.run("c").has_value());

  const auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Outside plan mode ExitPlanMode is held back; the rest keep the order of registration.
  EXPECT_EQ(offered_tool_names(requests[0]),
            (std::vector<std::string>{"Read", "Write", "ExecCommand", "EnterPlanMode", "remote"}));
  EXPECT_EQ(requests[0].system, "You are a test.");
  // In plan mode the edit, exec and MCP tools go, and so does EnterPlanMode, as the mode is
  // already on.
  EXPECT_EQ(offered_tool_names(requests[1]), (std::vector<std::string>{"Read", "ExitPlanMode"}));
  EXPECT_EQ(requests[1].system, "You are a test.\n\n" + std::string(plan_mode_text()));
  EXPECT_TRUE(plan_mode_text().starts_with("# Plan Mode"));
  // Leaving the mode restores the first list and the plain prompt; the plan given on exit does not
  // enter the system prompt.
  EXPECT_EQ(offered_tool_names(requests[2]), offered_tool_names(requests[0]));
  EXPECT_EQ(requests[2].system, "You are a test.");
  for (const auto& message : internals(f.engine).messages) {  // the reminder is never stored
    for (const auto& content : message.content) {
      if (const auto* text = std::get_if<block::Text>(&content)) {
        EXPECT_EQ(text->text.find("# Plan Mode"), std::string::npos);
      }
    }
  }
}

TEST(TurnLoopTest, EachRequestOffersTheToolsTheRegistryHoldsThen) {
  LoopFixture f;
  f.provider->repeat(reply_of({text_event("ok")}));
  ASSERT_TRUE(f.run("a").has_value());
  // Registered between two runs of the same engine: the next request must offer it, at the end of
  // the list.
  internals(f.engine).tools.register_tool(std::make_shared<FakeTool>("Grep", ToolCategory::Info));
  ASSERT_TRUE(f.run("b").has_value());
  // A registry of the same size with other tools.
  engine_tools::ToolRegistry other;
  // A list remembered by the registry's size alone would pass the Grep step and fail here.
  other.register_tool(std::make_shared<FakeTool>("Glob", ToolCategory::Info));
  other.register_tool(std::make_shared<FakeTool>("Edit", ToolCategory::Edit));
  other.register_tool(std::make_shared<FakeTool>("ExecCommand", ToolCategory::Exec));
  internals(f.engine).tools = std::move(other);
  ASSERT_TRUE(f.run("c").has_value());
  // Nothing changed since the previous run, so names and schemas must come out the same again.
  ASSERT_TRUE(f.run("d").has_value());

  const auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto first = offered_tool_names(requests[0]);
  auto with_grep = first;
  with_grep.push_back("Grep");
  EXPECT_EQ(offered_tool_names(requests[1]), with_grep);
  EXPECT_EQ(offered_tool_names(requests[2]), (std::vector<std::string>{"Glob", "Edit", "ExecCommand"}));
  EXPECT_EQ(offered_tool_names(requests[3]), offered_tool_names(requests[2]));
  EXPECT_EQ(requests[3].tools.at(0).input_schema, requests[2].tools.at(0).input_schema);
}

TEST(TurnLoopTest, SlashCommandDispatch) {
  struct Case {
    const char* input;
    bool reaches_model;
    std::optional<AgentError::Kind> error;
  };
  // Spaces around a command and words after it are accepted, but the name is case-sensitive.
  // Whatever is not a known command, even a lone slash or blank input, goes to the model as
  // ordinary text.
  const Case cases[] = {
      {"/help", false, std::nullopt},
      {"  /clear   ", false, std::nullopt},
      {"/quit", false, AgentError::Kind::UserAborted},
      {"/exit now", false, AgentError::Kind::UserAborted},
      {"/Clear", true, std::nullopt},
      {"/", true, std::nullopt},
      {"   ", true, std::nullopt},
      {"/nosuch x", true, std::nullopt},
  };
  for (const auto& c : cases) {
    LoopFixture f;
    // A nonzero total shows that a command's result reports its own zero usage and not the
    // engine's running total.
    internals(f.engine).total_usage.input_tokens = 9;
    f.provider->repeat(reply_of({text_event("model")}));
    common::testing::LogCapture log("mirbex_engine_agent");
    const auto result = f.run(c.input);
    EXPECT_EQ(f.provider->requests().size(), c.reaches_model ? 1u : 0u) << c.input;
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error().kind, *c.error);
      // Both /quit and /exit are logged under the one name "exit".
      EXPECT_TRUE(log.contains("Slash command executed: exit")) << c.input;
      // An aborted run has no result, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.input;
    if (c.reaches_model) {
      EXPECT_EQ(result->text, "model");
      ASSERT_FALSE(internals(f.engine).messages.empty());
      // The input reaches the history exactly as typed, with blanks untrimmed.
      EXPECT_EQ(std::get<block::Text>(internals(f.engine).messages.front().content[0]).text, c.input);
    } else {
      EXPECT_EQ(result->text, "");
      EXPECT_EQ(result->usage, engine_types::TokenUsage{});
      EXPECT_EQ(result->turns, 0u);
      // A command handled locally opens no stream and leaves the engine's message id unset,
      // although one was passed to the run.
      EXPECT_TRUE(f.sink->with_prefix("start:").empty()) << c.input;
      EXPECT_EQ(internals(f.engine).msg_id, "");
      EXPECT_EQ(log.count("Slash command executed command=/"), 1) << c.input;
    }
  }
}

TEST(TurnLoopTest, AutomaticCompactionTrigger) {
  struct Case {
    const char* name;
    // Written straight into the engine's last token count, which avoids having to build a history
    // of that size.
    std::uint64_t watermark;
    std::optional<std::uint8_t> pct;
    bool enabled;
    std::uint32_t failures;
    std::uint64_t emergency_buffer;
    std::vector<std::string> notices;  // info and error events before the answer
    // The input tokens and the limit expected in the ContextTooLong error; empty when the run
    // should succeed.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> too_long;
    // Entering is not the same as summarizing: with the breaker open the procedure is entered,
    // reports that it was skipped, and the run goes on.
    bool triggers = false;  // the compaction procedure is entered
  };
  const std::string failed = "error:Autocompact failed: ";
  // The default threshold is 167000, and reaching it is enough. A percentage replaces it: 80% of
  // 200000 is 160000. The hard limit is 200000 less the emergency buffer, so 197000 with 3000, and
  // it also rejects at equality. A buffer of 200000 leaves a limit of 0, which even a count of 0
  // reaches.
  const Case cases[] = {
      {"below the threshold", 166999, {}, true, 0, 3000, {}, {}},
      {"at the threshold", 167000, {}, true, 0, 3000, {"compaction ran"}, {}, true},
      {"percentage",
       160000,
       80,
       true,
       0,
       3000,
       {"info:Autocompact threshold: 160000 tokens (80% of 200000)", "compaction ran"},
       {},
       true},
      {"breaker open",
       170000,
       {},
       true,
       3,
       3000,
       {"info:Autocompact: skipped (circuit breaker tripped after 3 consecutive failures, "
        "last_input_tokens=170000)"},
       {},
       true},
      {"disabled at the limit",
       197000,
       {},
       false,
       0,
       3000,
       {"info:Autocompact: disabled (compact.enabled=false, last_input_tokens=197000, threshold=167000)"},
       std::pair<std::uint64_t, std::uint64_t>{197000, 197000}},
      {"limit zero", 0, {}, true, 0, 200000, {}, std::pair<std::uint64_t, std::uint64_t>{0, 0}},
  };
  for (const auto& c : cases) {
    auto config = test_config();
    config.compact.autocompact_threshold_pct = c.pct;
    config.compact.enabled = c.enabled;
    config.compact.emergency_buffer = c.emergency_buffer;
    LoopFixture f(std::move(config));
    internals(f.engine).last_input_tokens = c.watermark;
    internals(f.engine).compaction_failures = c.failures;
    // Repeated, because a case that compacts may ask the model for a summary before it asks for
    // the answer.
    f.provider->repeat(reply_of({text_event("ok")}));
    common::testing::LogCapture log("mirbex_engine_agent");
    const auto result = f.run("q");

    std::vector<std::string> notices;
    for (const auto& event : f.sink->events()) {
      if (event.starts_with("info:Autocompact") || event.starts_with("error:Autocompact")) {
        // Whether the summary succeeds is not the point here, so both outcomes are folded into one
        // marker. Other notices are compared word for word.
        notices.push_back(event.starts_with(failed) || event.starts_with("info:Autocompact: summarized")
                              ? "compaction ran"
                              : event);
      }
    }
    EXPECT_EQ(notices, c.notices) << c.name;
    EXPECT_EQ(log.contains("context compaction triggered"), c.triggers) << c.name;
    // The error comes before any answer, so the user message is all the history holds.
    if (c.too_long) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, AgentError::Kind::ContextTooLong);
      EXPECT_EQ(result.error().input_tokens, c.too_long->first);
      EXPECT_EQ(result.error().limit, c.too_long->second);
      EXPECT_EQ(internals(f.engine).messages.size(), 1u);
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(TurnLoopTest, CallWithEmptyIdStillRunsAndIsReported) {
  LoopFixture f;
  // There is no end event, hence no ToolUse stop reason: the presence of a call is enough to make
  // the engine run it and ask again.
  f.provider->push(reply_of({call_event(" ", "Read")}));
  f.provider->push(reply_of({text_event("end")}));
  common::testing::LogCapture log("mirbex_engine_agent", spdlog::level::debug);
  ASSERT_TRUE(f.run("go").has_value());
  // An id made of blanks counts as empty. It is logged once for the call and once for its result,
  // but neither is dropped.
  EXPECT_EQ(log.count("provider emitted tool call with empty tool_use_id tool=Read"), 1);
  EXPECT_EQ(log.count("tool result has empty tool_use_id tool=Read status=completed"), 1);
  EXPECT_EQ(f.sink->with_prefix("result:"), std::vector<std::string>{"result: :Read:ok:ran Read {}"});
  ASSERT_EQ(internals(f.engine).messages.size(), 4u);
  EXPECT_EQ(results_of(internals(f.engine).messages[2]).size(), 1u);
}

TEST(TurnLoopTest, SuccessfulCompactionReplacesTheHistoryAndSkipsTheOverflowGuard) {
  LoopFixture f;
  // Two stored messages plus the new "next" make the 3 that the notice reports as summarized.
  internals(f.engine).messages = {Message::now(Role::User, {block::Text{"old question"}}),
                                  Message::now(Role::Assistant, {block::Text{"old answer"}})};
  internals(f.engine).last_input_tokens = 199000;  // above both the threshold and the overflow limit
  // One below the three failures that open the breaker, so compaction is still tried, and its
  // success must reset the count.
  internals(f.engine).compaction_failures = 2;
  // The same reply serves first as the summary and then as the answer, which accounts for the two
  // requests.
  f.provider->repeat(reply_of({text_event("<summary>all so far</summary>"), done_event(100, 10)}));
  const auto result = f.run("next");

  // With the guard still comparing 199000 against the limit, this run would end in ContextTooLong.
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(
      f.sink->with_prefix("info:Autocompact: summarized"),
      std::vector<std::string>{"info:Autocompact: summarized 3 messages (199000 tokens \u2192 compact)"});
  EXPECT_EQ(internals(f.engine).compaction_failures, 0u);
  const auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request after compaction carries the replacement history, not the old one.
  for (const auto& message : requests[1].messages) {
    for (const auto& content : message.content) {
      if (const auto* text = std::get_if<block::Text>(&content)) {
        EXPECT_NE(text->text, "old question");
      }
    }
  }
}

// A protocol writer that accepts everything.
class SilentEmitter final : public engine_protocol::ProtocolEmitter {
 public:
  // A default error_code means success.
  std::error_code emit(const engine_protocol::ProtocolEvent&) override { return {}; }
};

TEST(TurnLoopTest, EngineWithApprovalManagerRunsTheApprovalPath) {
  LoopFixture f;
  auto manager = std::make_shared<engine_protocol::ToolApprovalManager>();
  // No one answers approval requests in this test, so the mode has to let the calls through by
  // itself.
  manager->set_mode(engine_protocol::commands::SessionMode::Yolo);
  auto writer = std::make_shared<SilentEmitter>();
  // Replaces the fixture's engine by one made from the same parts, so the provider and the sink
  // set up here still apply.
  f.engine = f.make(test_config(), {.protocol_writer = writer, .approval_manager = manager});
  // Several batches in a row, so a handle kept by each of them would add up in the counts below.
  for (int turn = 0; turn < 3; ++turn) {
    f.provider->push(reply_of({call_event("c" + std::to_string(turn), "Read")}));
  }
  f.provider->push(reply_of({text_event("end")}));
  const auto result = f.run("go");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->turns, 4u);
  EXPECT_EQ(f.sink->with_prefix("result:").size(), 3u);
  // The batches took no share of the handles with them.
  EXPECT_EQ(manager.use_count(), 2);
  EXPECT_EQ(writer.use_count(), 2);
}

TEST(TurnLoopTest, ApprovalManagerWithoutWriterStopsTheRun) {
  LoopFixture f;
  f.engine =
      f.make(test_config(), {.approval_manager = std::make_shared<engine_protocol::ToolApprovalManager>()});
  f.provider->push(reply_of({call_event("c1", "Read")}));
  const auto result = f.run("go");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "protocol writer required for approval");
}

TEST(TurnLoopTest, ToolsSeeTheApprovalScopeOfTheirBatch) {
  LoopFixture f;
  internals(f.engine).approval_scope = std::make_shared<ApprovalScope>();
  internals(f.engine).granted_tools = {"Read", "Extra"};
  std::optional<ParentApproval> seen;
  // Runs while the tool executes, the time at which the scope is expected to be filled. The copy
  // outlives the batch and can be checked after the run.
  f.read->on_execute = [&] { seen = internals(f.engine).approval_scope->current(); };
  f.provider->push(reply_of({call_event("c1", "Read")}));
  f.provider->push(reply_of({text_event("end")}));
  // An id other than the default, which shows that the scope carries the id of this very run.
  ASSERT_TRUE(f.run("go", "m7").has_value());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->msg_id, "m7");
  EXPECT_EQ(seen->granted_tools, internals(f.engine).granted_tools);
  // Compares pointers: tools get the engine's own confirmer, not a second one with separate state.
  EXPECT_EQ(seen->confirmer, internals(f.engine).confirmer);
  EXPECT_FALSE(seen->quit_flag->load());
  EXPECT_FALSE(internals(f.engine).approval_scope->current().has_value());  // left after the batch
}

TEST(TurnLoopTest, SubAgentQuitDuringTheBatchEndsTheRun) {
  common::testing::TempDir dir;
  auto fixture = LoopFixture::with_session(dir);
  auto& f = *fixture;
  // Kept outside the engine to show that a quit inside the batch also reaches whoever shares this
  // flag.
  const SharedFlag own_quit = std::make_shared<std::atomic<bool>>(false);
  internals(f.engine).quit_flag = own_quit;  // as a sub-agent's engine holds its parent's flag
  // The first call stands in for a sub-agent whose user quit: it sets the
  // batch's flag.
  f.read->on_execute = [&] { internals(f.engine).approval_scope->current()->quit_flag->store(true); };
  f.provider->push(reply_of({call_event("c1", "Read"), call_event("c2", "Write")}));
  f.provider->push(reply_of({text_event("never")}));

  const auto result = f.run("go");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AgentError::Kind::UserAborted);
  EXPECT_TRUE(own_quit->load());
  // The queued second reply stays unused: the results are not sent back after a quit.
  EXPECT_EQ(f.provider->requests().size(), 1u);
  ASSERT_EQ(internals(f.engine).messages.size(), 3u);
  const auto results = results_of(internals(f.engine).messages[2]);
  ASSERT_EQ(results.size(), 2u);
  // Both calls are answered with the stop text, the first included, although it was its tool that
  // ran and set the flag. No call is left without a result.
  for (const auto& r : results) {
    EXPECT_EQ(r.content, "Tool execution stopped: the user quit");
    EXPECT_TRUE(r.is_error);
  }
  EXPECT_EQ(f.sink->with_prefix("result:"),
            (std::vector<std::string>{"result:c1:Read:error:Tool execution stopped: the user quit",
                                      "result:c2:Write:error:Tool execution stopped: the user quit"}));
  // The aborted run is still saved, with its closing results.
  EXPECT_EQ(internals(f.engine).session_manager->load("s1")->messages, internals(f.engine).messages);
}

// Runs `work` until `ready` holds, then drops it: the race the agent manager
// runs between a turn and its stop signal.
RunResult run_until_dropped(AgentEngine& engine, std::string input, std::function<bool()> ready) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  // Takes `ready` as a parameter instead of capturing it: parameters are kept in the coroutine's
  // frame, captures would stay in the lambda object.
  auto stop_signal = [](std::function<bool()> ready) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Bounds the wait. If `ready` never holds, the run is dropped anyway and the caller's checks
    // fail instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      // Each wait hands the thread back to the engine, which runs on the same io_context.
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto race = [](AgentEngine& engine, std::string input,
                 boost::asio::awaitable<void> stop) -> boost::asio::awaitable<RunResult> {
    std::string msg_id = "m1";
    // The first side to finish cancels the other. Index 0 is the engine's own result; otherwise
    // the stop signal won and the run was cancelled at its current suspension point.
    auto outcome = co_await (engine.run(std::move(input), std::move(msg_id)) || std::move(stop));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    // The text "dropped" lets callers tell this end from an error of the engine.
    co_return std::unexpected(AgentError::api("dropped"));
  };
  auto future = boost::asio::co_spawn(io, race(engine, std::move(input), stop_signal(std::move(ready))),
                                      boost::asio::use_future);
  // Returns once no work is left, so the cancelled run has fully unwound before the caller looks
  // at the engine.
  io.run();
  return future.get();
}

TEST(TurnLoopTest, DroppedDuringToolBatchThenAbortClosesEveryCall) {
  common::testing::TempDir dir;
  auto fixture = LoopFixture::with_session(dir);
  auto& f = *fixture;
  f.read->block_until = std::make_shared<common::async::Event>();  // never set: the call hangs
  // Set from inside the tool, so the run is dropped only when the batch is under way.
  std::atomic<bool> started{false};
  f.read->on_execute = [&] { started = true; };
  f.provider->push(reply_of({call_event("c1", "Read"), call_event("c2", "Write")}));

  const auto dropped = run_until_dropped(f.engine, "go", [&] { return started.load(); });
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message, "dropped");
  // The scope is left even though the batch was cancelled and did not return normally.
  EXPECT_FALSE(internals(f.engine).approval_scope->current().has_value());
  ASSERT_EQ(internals(f.engine).messages.size(), 2u);  // the calls have no results yet
  EXPECT_TRUE(internals(f.engine).session_manager->load("s1")->messages.empty());  // nothing saved by the run

  // Adds one message with a result for each open call, in call order, and saves the session. The
  // dropped run itself could do neither.
  f.engine.abort_current_turn("Tool execution canceled by user");
  ASSERT_EQ(internals(f.engine).messages.size(), 3u);
  const auto results = results_of(internals(f.engine).messages[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].tool_use_id, "c1");
  EXPECT_EQ(results[1].tool_use_id, "c2");
  EXPECT_EQ(results[1].content, "Tool execution canceled by user");
  EXPECT_EQ(internals(f.engine).session_manager->load("s1")->messages, internals(f.engine).messages);

  // The engine stays usable.
  f.provider->push(reply_of({text_event("again")}));
  const auto next = f.run("next");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->text, "again");
}

// A turn stopped while a pre-tool-use hook runs ends there: the hook is
// killed with what it started, and neither a hook outcome ("Blocked by
// hook: ...") nor anything else reaches the output, the history or the
// session file.
TEST(TurnLoopTest, DroppedWhileAHookRunsAddsNothingAndKillsTheHook) {
  common::testing::TempDir dir;
  const auto pids = dir.path / "hook-pids";
  engine_config::Config config = test_config();
  // The shell writes the pid of its background sleep, then its own, and then stays busy in a
  // second sleep. Two numbers in the file therefore mean that the hook is running and has a child
  // of its own.
  config.hooks.pre_tool_use = {
      {"slow",
       {},
       {},
       "sleep 30 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; sleep 30",
       30000}};
  auto fixture = LoopFixture::with_session(dir, std::move(config));
  auto& f = *fixture;
  f.provider->push(reply_of({call_event("c1", "Read")}));
  f.provider->push(reply_of({text_event("never asked")}));
  // Gives an empty list while the file does not exist yet, so it can be polled from the start of
  // the run.
  const auto noted = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> out;
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  };

  // Dropping any earlier could stop the hook before its child is known, and the check below would
  // have less to look for.
  const auto dropped = run_until_dropped(f.engine, "go", [&] { return noted().size() == 2; });
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message, "dropped");
  const auto started = noted();
  ASSERT_EQ(started.size(), 2u);
  // Covers the background child as well: killing the shell alone would leave that sleep running.
  for (const pid_t p : started) EXPECT_TRUE(common::testing::wait_process_gone(p)) << p;
  ASSERT_EQ(internals(f.engine).messages.size(), 2u);  // the user message and the call, which has no result
  EXPECT_TRUE(f.sink->with_prefix("result:").empty());
  // The second reply is not asked for, so the drop did not let the turn continue past the hook.
  EXPECT_EQ(f.provider->requests().size(), 1u);
  EXPECT_TRUE(internals(f.engine).session_manager->load("s1")->messages.empty());  // nothing saved by the run
}

// A call already shown to the user stays in the history when the run is
// dropped mid-stream, so that closing the turn answers it.
TEST(TurnLoopTest, DroppedMidStreamKeepsTheShownCallsForTheirClosing) {
  LoopFixture f;
  FakeReply hanging = reply_of({text_event("par"), call_event("c1", "Read")});
  // The stream stays open after its two events, so the answer is never complete when the run is
  // dropped.
  hanging.hold_open = true;
  f.provider->push(hanging);
  const auto dropped =
      run_until_dropped(f.engine, "go", [&] { return f.sink->with_prefix("call:").size() == 1; });
  ASSERT_FALSE(dropped.has_value());
  ASSERT_EQ(internals(f.engine).messages.size(), 2u);
  EXPECT_EQ(internals(f.engine).messages[1].role, Role::Assistant);
  // The text that came before the call is kept with it, so the history matches what the user saw.
  EXPECT_EQ(internals(f.engine).messages[1].content,
            (std::vector<engine_types::ContentBlock>{
                block::Text{"par"}, block::ToolUse{"c1", "Read", Json::object(), std::nullopt}}));
  f.engine.abort_current_turn("Tool execution canceled by user");
  ASSERT_EQ(internals(f.engine).messages.size(), 3u);
  // The closing result is marked as an error and, as the last check shows, also goes to the sink.
  const std::vector<engine_types::ContentBlock> closing{
      block::ToolResult{"c1", "Tool execution canceled by user", true}};
  EXPECT_EQ(internals(f.engine).messages[2].content, closing);
  EXPECT_EQ(f.sink->with_prefix("result:").size(), 1u);
}

// Text alone adds nothing: no call waits for an answer.
TEST(TurnLoopTest, DroppedMidStreamBeforeAnyCallLeavesOnlyTheUserMessage) {
  LoopFixture f;
  FakeReply hanging = reply_of({text_event("par")});
  hanging.hold_open = true;
  f.provider->push(hanging);
  const auto dropped =
      run_until_dropped(f.engine, "go", [&] { return f.sink->with_prefix("text:").size() == 1; });
  ASSERT_FALSE(dropped.has_value());
  // "par" was shown to the user but is not recorded, in contrast to the test above, where a call
  // followed it.
  ASSERT_EQ(internals(f.engine).messages.size(), 1u);
}

}  // namespace turn_loop_testing
}  // namespace mirbex::engine_agent
