// The relay of a turn of the built-in engine agent against the loopback
// stand-in LLM: a tool call raised for approval, answered in the engine and
// withdrawn from the registry by the call's own events, then a reply with a
// scheduled-job command.

#include <gtest/gtest.h>

#include "../../mirbex-ai-agent/tests/engine_agent_harness.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "relay_fixture.hpp"

namespace relay_testing {
namespace {

using mirbex::common::MessageStatus;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::ScriptedToolCall;

class RelayEngineTest : public RelayTest {
 protected:
  mirbex::ai_agent::testing::EngineAgentHarness h;
};

TEST_F(RelayEngineTest, EngineTurnWithApprovalAndCommand) {
  auto agent = h.build(kConversation);
  const mirbex::ai_agent::AgentInstance instance(agent);
  h.llm.push(
      ScriptedReply::tools({ScriptedToolCall{"w1", "Write", {{"file_path", "f.txt"}, {"content", "x"}}}}));
  ScriptedReply reply = ScriptedReply::text_reply("Done. ");
  reply.text.push_back("[CRON_");
  reply.text.push_back("LIST]");
  h.llm.push(reply);
  auto cron = std::make_shared<StandInCron>();
  auto rx = instance.subscribe();
  auto relayed = start(relay(cron).with_tool_context(conv::tool_context_of(instance)), std::move(rx));
  auto turn = h.start_turn(agent, "write it");

  ASSERT_TRUE(wait_until([&] { return state->approvals().is_pending(kConversation, "w1"); }));
  agent->confirm("w1", Json{{"value", "proceed_once"}}, false);
  ASSERT_TRUE(turn.get());
  ASSERT_EQ(relayed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto outcome = relayed.get();

  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  ASSERT_EQ(outcome.command_results.size(), 1u);
  EXPECT_EQ(outcome.command_results[0], "[System: No cron jobs found for conversation 'c-relay'.]");
  // The approval raised under "w1" was withdrawn by the events of "mirbex-w1".
  EXPECT_FALSE(state->approvals().is_pending(kConversation, "w1"));
  const auto removed = ws_out->named("confirmation.remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["call_id"], "w1");
  const auto calls = rows_of_type("tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msg_id, "mirbex-w1");
  EXPECT_EQ(calls[0].status, MessageStatus::Finish);
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].content, R"({"content":"Done."})");
  // Every content piece reached the clients in order before the rewrite.
  std::string streamed;
  for (const auto& p : ws_out->stream()) {
    if (p["type"] == "content" && !p.contains("replace")) streamed += p["data"]["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Done. [CRON_LIST]");
  EXPECT_EQ(ws_out->stream().back()["type"], "system");
}

}  // namespace
}  // namespace relay_testing
