// What agents and users hear back from a team on the real server, over
// loopback HTTP and "/ws" with its SQLite file, the built-in engine agent
// answering from the engine's stand-in model service:
// - a solo conversation's agent creates a team through the guide tools
//   (its own "mcp-guide-stdio" relay, the guide server of the running
//   server) and reads the success and its next step, not a failure;
// - a team's session status events reach its owner's sockets only.

#include <gtest/gtest.h>

#include "conversation_e2e.hpp"
#include "engine_server_fixture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace team_tool_answers_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;

// The tool result a request hands the model for the call `call_id` (null
// when it holds none).
Json tool_result_of(const mirbex::engine_agent::testing::StandInRequest& request,
                    const std::string& call_id) {
  if (!request.body.is_object() || !request.body.contains("messages")) return Json();
  for (const auto& message : request.body["messages"]) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"])
      if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == call_id) return block;
  }
  return Json();
}

// The text of a tool result block, its text parts joined.
std::string text_of(const Json& block) {
  if (!block.is_object() || !block.contains("content")) return {};
  const Json& content = block["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content) out += part.value("text", "");
  return out;
}

// Allows the tool call the conversation's agent puts to the user next;
// false when no card came.
bool allow_next_card(const CoreServer& server, const EventSocket& events, const std::string& conversation,
                     const std::string& action, std::size_t from) {
  Json card;
  const bool asked = wait_until(
      [&] {
        for (const auto& m : events.messages(from))
          if (m.value("name", "") == "message.stream" &&
              m["data"].value("conversation_id", "") == conversation &&
              m["data"].value("type", "") == "acp_permission" &&
              m["data"]["data"].value("action", "") == action)
            card = m["data"];
        return card.is_object();
      },
      60s);
  if (!asked) return false;
  const auto allowed =
      server.send(RequestBuilder::post("/api/conversations/" + conversation + "/confirmations/" +
                                       card["data"]["call_id"].get<std::string>() + "/confirm")
                      .json(Json{{"msg_id", card["msg_id"]}, {"data", {{"value", "proceed_once"}}}}.dump()));
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  return allowed.status == 200;
}

class TeamToolAnswers : public EngineServerTest {
 protected:
  TeamToolAnswers() : EngineServerTest("mirbex-e2e-team-answers") {}
  void SetUp() override {
    llm.set_fallback(ScriptedReply::text_reply("Noted."));
    ASSERT_NO_FATAL_FAILURE(start_with_engine_provider());
  }
};

TEST_F(TeamToolAnswers, ASoloAgentCreatesATeamThroughTheGuideAndReadsItsNextStep) {
  const EventSocket& events = *this->events;

  llm.push(
      ScriptedReply::tools({{"create_1", "mirbex_create_team", {{"summary", "Ship the spring release"}}}}));
  llm.push(ScriptedReply::text_reply("The team is ready."));
  const auto solo = server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "solo"},
      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
      {"extra", Json::object()}}.dump());
  ASSERT_FALSE(solo.empty());
  ASSERT_EQ(server.send_message(solo, R"({"content":"Make a team for the release","msg_id":"m1"})").status,
            202);
  ASSERT_TRUE(allow_next_card(server, events, solo, "mirbex_create_team", 0))
      << "the create-team call was never put to the user";
  const auto done = events.wait_for("turn.completed", solo, 60s);
  ASSERT_TRUE(done.is_object()) << "the turn never completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();

  // The model read a success whose text is the answer object.
  ASSERT_EQ(llm.request_count(), 2u);
  const Json result = tool_result_of(llm.requests().back(), "create_1");
  ASSERT_TRUE(result.is_object()) << llm.requests().back().body.dump().substr(0, 3000);
  EXPECT_NE(result.value("is_error", false), true) << result.dump();
  const auto answer = mirbex::common::json::parse(text_of(result));
  ASSERT_TRUE(answer && answer->is_object()) << result.dump();
  EXPECT_EQ((*answer)["status"], "team_created");
  EXPECT_EQ((*answer)["name"], "Ship the spring release");
  const std::string team_id = (*answer).value("teamId", "");
  ASSERT_FALSE(team_id.empty()) << answer->dump();
  EXPECT_EQ((*answer)["route"], "/team/" + team_id);
  EXPECT_EQ(
      (*answer)["next_step"],
      "You are now the team Leader. Your team tools (team_spawn_agent, team_send_message, etc.) are now "
      "active. Immediately proceed to spawn teammates as planned. Task summary: Ship the spring release");

  // The team is the user's, led by the calling conversation.
  const auto team = server.send(RequestBuilder::get("/api/teams/" + team_id));
  ASSERT_EQ(team.status, 200) << team.body;
  const auto agents = json_of(team.body)["data"]["agents"];
  ASSERT_EQ(agents.size(), 1u) << team.body;
  EXPECT_EQ(agents[0]["conversation_id"], solo);
  EXPECT_EQ(agents[0]["role"], "lead");

  server.stop();
}

// The "team.mcpStatus" events of a team whose session starts, as each of two
// users' sockets received them.
std::vector<Json> statuses_of(const EventSocket& events, const std::string& team_id) {
  std::vector<Json> found;
  for (const auto& m : events.messages())
    if (m.value("name", "") == "team.mcpStatus" && m["data"].value("team_id", "") == team_id)
      found.push_back(m);
  return found;
}

bool session_ready(const EventSocket& events, const std::string& team_id) {
  for (const auto& m : statuses_of(events, team_id))
    if (m["data"].value("phase", "") == "session_ready") return true;
  return false;
}

TEST_F(TeamToolAnswers, TeamStatusEventsReachTheOwnersSocketsOnly) {
  const EventSocket& mine = *events;
  const std::string other = server.add_user("second-user");
  ASSERT_FALSE(other.empty());
  const auto other_token = CoreServer::token_of(other);
  EventSocket theirs(server.port(), other_token);
  ASSERT_TRUE(theirs.upgraded());

  const std::string body =
      R"({"name":"Alpha","agents":[{"name":"Lead","role":"lead","backend":"mirbex","model":"stand-in-model"}]})";
  const auto first = server.send(RequestBuilder::post("/api/teams").json(body));
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string my_team = json_of(first.body)["data"]["id"];
  ASSERT_TRUE(wait_until([&] { return session_ready(mine, my_team); }, 60s))
      << "the owner never heard that the session is ready";
  // The second user's own team: once their socket heard of it, it would have
  // heard of the first team before.
  const auto second = server.send(RequestBuilder::post("/api/teams").json(body), other_token);
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string their_team = json_of(second.body)["data"]["id"];
  ASSERT_TRUE(wait_until([&] { return session_ready(theirs, their_team); }, 60s))
      << "the second owner never heard that their session is ready";

  EXPECT_FALSE(statuses_of(mine, my_team).empty());
  EXPECT_TRUE(statuses_of(theirs, my_team).empty()) << statuses_of(theirs, my_team).front().dump();
  EXPECT_TRUE(statuses_of(mine, their_team).empty()) << statuses_of(mine, their_team).front().dump();
  for (const auto& m : theirs.messages())
    EXPECT_EQ(m.dump().find(my_team), std::string::npos) << "the second user saw " << m.dump();
  server.stop();
}

}  // namespace team_tool_answers_tests
