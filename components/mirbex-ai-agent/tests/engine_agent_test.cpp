// The built-in engine agent against the loopback stand-in LLM, driven as the
// server drives it: turns, tool confirmations, stop and kill, classified
// failures, the truncation tip, usage recording and saved sessions.

#include <gtest/gtest.h>

#include <fstream>

#include "db_fixture.hpp"
#include "engine_agent_harness.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;
using common::testing::wait_until;
using engine_config::ProviderKind;

// Each TEST_P below runs once per provider kind, with a new harness each time, so no files,
// sessions or queued replies carry over from one run to the next.
class EngineAgent : public ::testing::TestWithParam<ProviderKind> {
 protected:
  EngineAgentHarness h;
  std::shared_ptr<MirbexAgentManager> build(std::string id = "conv-1") { return h.build(id, GetParam()); }
  bool file_exists(const char* name) const { return std::filesystem::exists(h.workspace.path / name); }
};

TEST_P(EngineAgent, TextAndThinkingEndWithOneFinish) {
  auto agent = build();
  EXPECT_EQ(agent->status(), common::ConversationStatus::Pending);
  EXPECT_EQ(agent->agent_type(), common::AgentType::Mirbex);
  EventLog log(h.runtime, agent->subscribe());
  // The reply has two text pieces, "Hel" and "lo", which must arrive as two content events and not
  // as one joined text. The thinking is set last but is streamed first, so index 2 of the events
  // is "Hel".
  ScriptedReply reply = ScriptedReply::text_reply("Hel", {.input_tokens = 10, .output_tokens = 3});
  reply.text.push_back("lo");
  reply.thinking = "pondering";
  h.llm.push(reply);
  ASSERT_TRUE(h.run_turn(agent, "hi"));
  // The turn's result can be ready before the collector has stored the last event, so the log is
  // waited for before its contents are compared.
  ASSERT_TRUE(log.wait_for("finish"));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"start", "thinking", "content", "content", "finish"}));
  EXPECT_EQ(log.events()[2]["data"]["content"], "Hel");
  EXPECT_EQ(agent->status(), common::ConversationStatus::Finished);
}

TEST_P(EngineAgent, ToolCallsApprovedOnceAlwaysAndDenied) {
  auto agent = build();
  EventLog log(h.runtime, agent->subscribe());
  auto write = [](const char* id, const char* file) {
    return engine_agent::testing::ScriptedToolCall{id, "Write", {{"file_path", file}, {"content", "x"}}};
  };
  // These three tool replies and the closing text belong to one turn: after each tool result the
  // engine asks the LLM again. w1 is approved once, w2 for good, and w3 then runs without a
  // question.
  h.llm.push(ScriptedReply::tools({write("w1", "once.txt")}));
  h.llm.push(ScriptedReply::tools({write("w2", "always.txt")}));
  h.llm.push(ScriptedReply::tools({write("w3", "free.txt")}));
  h.llm.push(ScriptedReply::text_reply("done"));
  // Started without waiting, because the turn stops at each confirmation and this thread has to
  // answer it.
  auto first = h.start_turn(agent, "write");

  ASSERT_TRUE(wait_until([&] { return agent->get_confirmations().size() == 1; }));
  auto asked = agent->get_confirmations()[0];
  EXPECT_EQ(asked.call_id, "w1");
  EXPECT_EQ(asked.title, "edit wants to use: Write");
  EXPECT_EQ(agent->confirmation_args("w1"), (Json{{"file_path", "once.txt"}, {"content", "x"}}));
  EXPECT_FALSE(agent->check_approval("edit"));
  // "proceed_always" alone does not make the approval permanent.
  agent->confirm("w1", Json{{"value", "proceed_always"}}, false);
  // The answered call must be gone as soon as confirm() returns. If w1 stayed in the list, the
  // next wait for one confirmation would be met by w1 instead of w2.
  EXPECT_TRUE(agent->get_confirmations().empty());
  EXPECT_EQ(agent->confirmation_args("w1"), std::nullopt);

  ASSERT_TRUE(wait_until([&] { return agent->get_confirmations().size() == 1; }));
  EXPECT_EQ(agent->get_confirmations()[0].call_id, "w2");
  // The reverse pairing of w1: the value says once, but the true flag is what makes the approval
  // last for the whole "edit" category.
  agent->confirm("w2", Json{{"value", "proceed_once"}}, true);
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(agent->check_approval("edit"));
  EXPECT_EQ(agent->approvals()->auto_approved_categories(), std::vector<std::string>{"edit"});
  EXPECT_TRUE(file_exists("once.txt"));
  EXPECT_TRUE(file_exists("always.txt"));
  EXPECT_TRUE(file_exists("free.txt"));
  // Two questions for three writes: w1 and w2 asked, w3 was covered by the approval given with w2.
  EXPECT_EQ(log.count("acp_permission"), 2u);

  // Denied: an answer without a usable value never approves.
  agent->approvals()->remove_auto_approve("edit");
  // The approval was withdrawn just above, so this write has to ask again; with it in place, w4
  // would run like w3.
  h.llm.push(ScriptedReply::tools({write("w4", "denied.txt")}));
  h.llm.push(ScriptedReply::text_reply("ok"));
  auto second = h.start_turn(agent, "again");
  ASSERT_TRUE(wait_until([&] { return agent->get_confirmations().size() == 1; }));
  agent->confirm("w4", Json{{"other", 1}}, false);
  // A denial does not fail the turn. The call gets an error result and the LLM's next reply, "ok",
  // ends the turn normally.
  ASSERT_TRUE(second.get());
  EXPECT_FALSE(file_exists("denied.txt"));
  // The log still holds the first turn's finish, so the second one is the sign that this turn's
  // events are in.
  ASSERT_TRUE(log.wait_for("finish", 2));
  // One copy is kept for the search, because begin() and end() of two separate events() calls
  // would belong to different vectors.
  const auto events = log.events();
  // Stream events carry the call id with a "mirbex-" prefix, while confirmations use the bare id,
  // "w4".
  const auto denied = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e["type"] == "tool_call" && e["data"]["call_id"] == "mirbex-w4" && e["data"]["status"] == "error";
  });
  EXPECT_NE(denied, events.end());
}

INSTANTIATE_TEST_SUITE_P(Providers, EngineAgent,
                         ::testing::Values(ProviderKind::OpenAI, ProviderKind::Anthropic));

// These tests use the default provider kind of build(), OpenAI, and run once each.
class EngineAgentTurns : public ::testing::Test {
 protected:
  EngineAgentHarness h;
};

// A stop while a call waits for approval: the open calls are closed with an
// error result, the turn ends with one "finish", and the session records it.
TEST_F(EngineAgentTurns, StopMidTurnClosesOpenCallsWithOneTerminalEvent) {
  auto agent = h.build("c-stop");
  EventLog log(h.runtime, agent->subscribe());
  // Both calls come in a single reply, so the stop finds two open calls, although the wait below
  // needs only one of them to be asking.
  h.llm.push(ScriptedReply::tools(
      {{"b1", "ExecCommand", {{"cmd", "echo one"}}}, {"b2", "ExecCommand", {{"cmd", "echo two"}}}}));
  auto turn = h.start_turn(agent, "run both");
  ASSERT_TRUE(wait_until([&] { return !agent->get_confirmations().empty(); }));
  h.runtime.block_on(agent->cancel());
  // A stopped turn counts as a success: it returns no error and sends "finish" rather than
  // "error".
  ASSERT_TRUE(turn.get());
  EXPECT_TRUE(agent->get_confirmations().empty());
  ASSERT_TRUE(log.wait_for("finish"));
  const auto events = log.events();
  std::vector<std::string> closed;
  for (const auto& e : events) {
    if (e["type"] == "tool_call" && e["data"]["status"] == "error") {
      EXPECT_EQ(e["data"]["output"], "Tool execution canceled by user");
      closed.push_back(e["data"]["call_id"]);
    }
  }
  // The calls are closed in the order in which the LLM made them, and each of them once.
  EXPECT_EQ(closed, (std::vector<std::string>{"mirbex-b1", "mirbex-b2"}));
  EXPECT_EQ(log.count("finish"), 1u);
  EXPECT_EQ(log.count("error"), 0u);
  engine_agent::SessionManager store(h.sessions(), 1000);
  auto saved = store.load("c-stop");
  ASSERT_TRUE(saved) << saved.error().message;
  // Counts the tool results over all saved messages, adding 1 for each block of that type. Two
  // calls need two results, as a history with an unanswered tool call could be refused by a
  // provider on resume.
  std::size_t results = 0;
  for (const auto& m : saved->messages)
    for (const auto& b : m.content)
      results += std::holds_alternative<engine_types::content_block::ToolResult>(b);
  EXPECT_EQ(results, 2u);

  // Nothing is running now: a cancel only clears, sending nothing.
  const auto before = log.events().size();
  h.runtime.block_on(agent->cancel());
  EXPECT_EQ(log.events().size(), before);
}

TEST_F(EngineAgentTurns, KillDuringAToolRunEndsTheTurnPromptly) {
  // Yolo mode lets the command start without a confirmation, which nobody would answer in this
  // test.
  auto agent = h.build("c-kill");
  agent->approvals()->set_mode(engine_protocol::commands::SessionMode::Yolo);
  EventLog log(h.runtime, agent->subscribe());
  // A command that does not end by itself while the test runs: the kill
  // returning at all shows that it ended the command instead of waiting.
  h.llm.push(ScriptedReply::tools({{"s1", "ExecCommand", {{"cmd", "sleep 3600"}}}}));
  auto turn = h.start_turn(agent, "sleep");
  // Waits for the running state so that the kill lands during the command and not before it has
  // started.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : log.events())
      if (e["type"] == "tool_call" && e["data"]["status"] == "running") return true;
    return false;
  }));
  h.runtime.block_on(agent->kill_and_wait(AgentKillReason::ConversationDeleted));
  // The wait has a bound, so a turn that hangs is reported as a failure here; get() would block
  // for as long as the turn does.
  EXPECT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(agent->status(), common::ConversationStatus::Finished);
  ASSERT_TRUE(log.wait_for("finish"));
  // A finish has been seen already, so a sum of 1 means one finish and no error.
  EXPECT_EQ(log.count("finish") + log.count("error"), 1u);
  // An idle agent's kill_and_wait returns at once.
  h.runtime.block_on(agent->kill_and_wait(std::nullopt));
}

TEST_F(EngineAgentTurns, ProviderErrorIsOneClassifiedErrorAndLeavesTheSession) {
  auto agent = h.build("c-err");
  EventLog log(h.runtime, agent->subscribe());
  h.llm.push(ScriptedReply::text_reply("first"));
  ASSERT_TRUE(h.run_turn(agent, "one"));
  engine_agent::SessionManager store(h.sessions(), 1000);
  // The message count after one good turn is the mark that the failed turn must leave untouched.
  const auto before = store.load("c-err")->messages.size();
  h.llm.push(ScriptedReply::http_error(401, R"({"error":{"message":"invalid api key","type":"auth"}})"));
  auto failed = h.run_turn(agent, "two");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(log.wait_for("error"));
  EXPECT_EQ(log.count("error"), 1u);
  EXPECT_EQ(log.count("finish"), 1u);  // the first turn's
  // Being the last entry, the error is the turn's terminal event; its data must equal the error
  // that the caller got from the turn, so both sides see the same classification.
  const auto error = log.events().back();
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["data"], common::record::write_json(failed.error().stream_error));
  EXPECT_TRUE(error["data"].contains("code"));
  // An unchanged count shows that the failed turn left no trace in the saved session, not even its
  // user message "two".
  EXPECT_EQ(store.load("c-err")->messages.size(), before);
}

TEST_F(EngineAgentTurns, OutputTokenLimitAddsTheTipBeforeFinish) {
  auto agent = h.build("c-max");
  EventLog log(h.runtime, agent->subscribe());
  auto reply = ScriptedReply::text_reply("cut");
  // "length" is the OpenAI finish reason for reaching the token limit, and build() uses that
  // provider kind by default.
  reply.stop_reason = "length";
  h.llm.push(reply);
  ASSERT_TRUE(h.run_turn(agent, "long"));
  ASSERT_TRUE(log.wait_for("finish"));
  const auto events = log.events();
  // Checked before the subtraction below, which would wrap around on an unsigned size smaller than
  // 2. The second to last event is the one right before "finish".
  ASSERT_GE(events.size(), 2u);
  const auto& tip = events[events.size() - 2];
  EXPECT_EQ(tip["type"], "tips");
  EXPECT_EQ(tip["data"]["type"], "warning");
  EXPECT_EQ(tip["data"]["code"], "MIRBEX_TRUNCATED_MAX_TOKENS");
}

TEST_F(EngineAgentTurns, UsageIsRecordedPerTurnThatAddedTokens) {
  ai_agent::testing::TestDatabase db;
  auto repo = std::make_shared<db::SqliteTokenUsageRepository>(*db.database);
  auto recorder = std::make_shared<TokenUsageRecorder>(h.runtime.executor(), repo);
  auto agent = h.build("c-usage", ProviderKind::OpenAI,
                       AgentTokenUsage(recorder, "c-usage", "p1", "Stand-in", "stand-in-model"));
  h.llm.push(ScriptedReply::text_reply("a", {.input_tokens = 100, .output_tokens = 10}));
  h.llm.push(ScriptedReply::text_reply("b", {.input_tokens = 50, .output_tokens = 5}));
  ASSERT_TRUE(h.run_turn(agent, "one"));
  ASSERT_TRUE(h.run_turn(agent, "two"));
  // Packs the row count and both sums into one number, so a single query checks all three. With no
  // rows the sums are NULL and so is the whole result.
  auto totals = [&] {
    return db.database->query_scalar<std::int64_t>(
        "SELECT count(*) * 100000 + sum(input_tokens) * 10 + sum(output_tokens) FROM token_usage");
  };
  // Rows may be written after the turn has returned, hence the wait. Expected are 2 rows, 100 + 50
  // input and 10 + 5 output tokens: 200000 + 1500 + 15 = 201515. If the second row held running
  // totals (150 and 15), the result would be 202525.
  EXPECT_TRUE(wait_until([&] {
    auto n = totals();
    return n && *n && **n == 2 * 100000 + 150 * 10 + 15;
  })) << (totals() && *totals() ? **totals() : -1);
}

// Twenty turns at once over two conversations: each agent runs its turns one
// after the other and both sessions can be resumed afterwards.
TEST_F(EngineAgentTurns, ConcurrentTurnsLeaveBothSessionsResumable) {
  // The fallback answers every request here, so no replies have to be queued and it does not
  // matter which conversation asks first.
  h.llm.set_fallback(ScriptedReply::text_reply("ok", {.input_tokens = 5, .output_tokens = 1}));
  auto a = h.build("conv-a");
  auto b = h.build("conv-b");
  EventLog log_a(h.runtime, a->subscribe());
  std::vector<std::future<std::expected<void, AgentSendError>>> turns;
  // All twenty turns are started before any result is read, so turns of the same agent overlap in
  // their requests and have to be put in order by the agent.
  for (int i = 0; i < 10; ++i) {
    turns.push_back(h.start_turn(a, fmt::format("a{}", i)));
    turns.push_back(h.start_turn(b, fmt::format("b{}", i)));
  }
  for (auto& t : turns) EXPECT_TRUE(t.get());
  ASSERT_TRUE(log_a.wait_for("finish", 10)) << ::testing::PrintToString(log_a.types());
  // The wait accepts more than ten, so the exact counts are checked too: one start and one finish
  // per turn.
  EXPECT_EQ(log_a.count("finish"), 10u);
  EXPECT_EQ(log_a.count("start"), 10u);

  engine_agent::SessionManager store(h.sessions(), 1000);
  for (const char* id : {"conv-a", "conv-b"}) {
    auto saved = store.load(id);
    ASSERT_TRUE(saved) << id << ": " << saved.error().message;
    // Ten turns with one user message and one reply each make 20 messages; a lost or doubled turn
    // would change the number.
    EXPECT_EQ(saved->messages.size(), 20u) << id;
  }
  // The index has one entry per conversation, however many turns were saved.
  auto index = engine_agent::SessionManager::load_index(h.sessions());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->sessions.size(), 2u);
  // A new agent of conv-a resumes with the whole history.
  auto resumed = h.build("conv-a");
  ASSERT_TRUE(h.run_turn(resumed, "more"));
  // The 20 loaded messages plus one more user message and its reply.
  EXPECT_EQ(store.load("conv-a")->messages.size(), 22u);
}

}  // namespace
