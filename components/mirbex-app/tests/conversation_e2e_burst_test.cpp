// Replies that arrive in a burst, as a model service sends them after a
// network stall or from behind a buffering proxy: the real server, the
// engine against the loopback stand-in model service in both wire formats,
// and an ACP agent of our own that writes thousands of updates at once.
// What a "/ws" client assembles and what the server stores are the reply,
// byte for byte; many conversations bursting at once reach every client that
// reads whole, a client that never reads included among them.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace conversation_e2e_burst_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

// "u0 u1 ... u<n-1> ", the burst agent's reply.
std::string burst_text(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "u" + std::to_string(i) + " ";
  return text;
}

std::size_t resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class BurstConversation : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // A conversation with the burst agent, started with `args` after its
  // script; its id ("" when the agent or the conversation was refused).
  std::string burst_agent_conversation(const Json& args) {
    Json argv = Json::array({MIRBEX_E2E_FIXTURES "/burst_acp_agent.py"});
    for (const auto& arg : args) argv.push_back(arg);
    const Json agent = {
        {"name", "Burst agent"}, {"command", "/usr/bin/python3"}, {"args", argv}, {"env", Json::array()}};
    const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string agent_id = json_of(made.body)["data"].value("id", "");
    if (agent_id.empty()) return {};
    return server.create_conversation(
        Json{{"type", "acp"}, {"name", "burst"}, {"extra", {{"agent_id", agent_id}}}}.dump());
  }

  mirbex::common::testing::TempDir tmp{"mirbex-e2e-burst"};
  CoreServer server{tmp.path};
};

TEST_F(BurstConversation, AnEngineReplySentAllAtOnceIsStoredAndShownWhole) {
  StandInLlm llm;
  llm.set_recording(false);
  ASSERT_NO_FATAL_FAILURE(server.start());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  struct Case {
    const char* platform;  // "anthropic": the Messages API; "openai": Chat Completions
    int tokens;
  };
  for (const Case c :
       {Case{"anthropic", 200}, Case{"anthropic", 2000}, Case{"openai", 200}, Case{"openai", 2000}}) {
    SCOPED_TRACE(std::string(c.platform) + " " + std::to_string(c.tokens));
    const auto provider = server.add_provider(c.platform, llm.base_url());
    const auto id = server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "burst"},
        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
    ASSERT_FALSE(id.empty());
    ScriptedReply reply;
    std::string expected;
    for (int i = 0; i < c.tokens; ++i) {
      // Multi-byte characters too, so that no piece is cut or joined wrongly.
      reply.text.push_back("t" + std::to_string(i) + (i % 7 == 0 ? "é " : " "));
      expected += reply.text.back();
    }
    llm.push(reply);
    const auto sent = server.send_message(id, R"({"content":"burst please"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
    const auto done = events.wait_for("turn.completed", id, 120s);
    ASSERT_TRUE(done.is_object()) << "no turn.completed";
    EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
    EXPECT_EQ(streamed_text(events, id), expected);
    EXPECT_EQ(stored_reply_text(server, id), expected);
    for (const auto& m : events.of("message.stream", id))
      EXPECT_NE(m["data"].value("type", ""), "tips") << m.dump();
  }
}

TEST_F(BurstConversation, AnAcpAgentsBurstOfUpdatesIsStoredAndShownWhole) {
  ASSERT_NO_FATAL_FAILURE(server.start());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  const auto id = burst_agent_conversation(Json::array({"2000"}));
  ASSERT_FALSE(id.empty());
  for (int turn = 1; turn <= 2; ++turn) {
    const auto sent = server.send_message(id, R"({"content":"burst please"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
    const auto done = events.wait_for("turn.completed", id, 120s, turn);
    ASSERT_TRUE(done.is_object()) << "no turn.completed";
    EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  }
  // Two turns of the same reply, each stored as its own row.
  EXPECT_EQ(streamed_text(events, id), burst_text(2000) + burst_text(2000));
  EXPECT_EQ(stored_reply_text(server, id), burst_text(2000) + burst_text(2000));
}

// A cancel that reaches the agent mid-burst: the agent answers it with the
// rest of its output and its answer in one write. The turn ends cancelled,
// once, after all of that text, which is stored and shown whole.
TEST_F(BurstConversation, AnAcpAgentsOutputAfterTheCancelIsStoredAndShownWholeBeforeTheCancelledEnd) {
  ASSERT_NO_FATAL_FAILURE(server.start());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  const auto id = burst_agent_conversation(Json::array({"2000", "cancel"}));
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, R"({"content":"burst please"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  const auto turn_id = json_of(sent.body)["data"].value("turn_id", "");
  ASSERT_TRUE(events.wait_for("message.stream", id, 60s).is_object());
  const auto cancelled = server.cancel(id, turn_id);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  const auto done = events.wait_for("turn.completed", id, 60s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "cancelled") << done.dump();
  EXPECT_EQ(streamed_text(events, id), burst_text(2000));
  EXPECT_EQ(stored_reply_text(server, id), burst_text(2000));
  EXPECT_EQ(events.of("turn.completed", id).size(), 1U);
}

TEST_F(BurstConversation, TwentyConversationsBurstingReachFiveReadingClientsWholeBesideOneThatNeverReads) {
  ASSERT_NO_FATAL_FAILURE(server.start());
  constexpr int kConversations = 20;
  constexpr int kUpdates = 1000;
  const Json agent = {
      {"name", "Burst agent"},
      {"command", "/usr/bin/python3"},
      {"args", Json::array({MIRBEX_E2E_FIXTURES "/burst_acp_agent.py", std::to_string(kUpdates)})},
      {"env", Json::array()}};
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent_id = json_of(made.body)["data"].value("id", "");
  std::vector<std::string> ids;
  for (int i = 0; i < kConversations; ++i) {
    ids.push_back(server.create_conversation(Json{
        {"type", "acp"},
        {"name", "burst " + std::to_string(i)},
        {"extra", {{"agent_id", agent_id}}}}.dump()));
    ASSERT_FALSE(ids.back().empty());
  }
  std::vector<std::unique_ptr<EventSocket>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<EventSocket>(server.port(), CoreServer::token_of()));
    ASSERT_TRUE(clients.back()->upgraded());
  }
  SilentSocket silent(server.port(), CoreServer::token_of());
  const std::size_t before_kb = resident_kb(server.pid());
  for (const auto& id : ids) {
    const auto sent = server.send_message(id, R"({"content":"burst please"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
  }
  const auto expected = burst_text(kUpdates);
  for (std::size_t c = 0; c < clients.size(); ++c) {
    for (const auto& id : ids) {
      SCOPED_TRACE("client " + std::to_string(c) + " conversation " + id);
      const auto done = clients[c]->wait_for("turn.completed", id, 180s);
      ASSERT_TRUE(done.is_object()) << "no turn.completed";
      EXPECT_EQ(done["data"]["outcome"], "ok");
      EXPECT_EQ(streamed_text(*clients[c], id), expected);
    }
  }
  for (const auto& id : ids) EXPECT_EQ(stored_reply_text(server, id), expected) << id;
  // The client that never reads holds at most its queue's cap (16 MiB) and
  // the socket's buffers; the server stays well within that.
  const std::size_t after_kb = resident_kb(server.pid());
  EXPECT_LT(after_kb, before_kb + 64 * 1024) << "resident before " << before_kb << " kB";
}

}  // namespace conversation_e2e_burst_tests
