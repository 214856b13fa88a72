// A team as a client has it with the real server: a built-in engine lead
// created over loopback HTTP, a message to the lead answered by its turn
// against the stand-in model service (events on "/ws", the reply stored in
// the lead's conversation), the team read back, renamed, found stopped and
// startable after a restart, and removed; teammates added to the idle team
// and messaged the moment their add is answered each answer that message;
// the first message to each of ten teammates right after a start, all sent
// at once, answered by one turn each.

#include <gtest/gtest.h>

#include <thread>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "team_e2e_support.hpp"

namespace team_e2e_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

// The `n`-th event named `name` whose data carries `team_id`.
Json team_event(const EventSocket& events, const std::string& name, const std::string& team_id, int n = 1) {
  Json found;
  mirbex::common::testing::wait_until(
      [&] {
        int seen = 0;
        for (const auto& m : events.messages())
          if (m.value("name", "") == name && m["data"].is_object() &&
              m["data"].value("team_id", "") == team_id && ++seen == n) {
            found = m;
            return true;
          }
        return false;
      },
      std::chrono::seconds(60));
  return found;
}

// POST /api/teams of team "Alpha" with one built-in engine lead; the team.
Json create_team(const CoreServer& server) {
  const auto created = server.send(
      RequestBuilder::post("/api/teams")
          .json(
              R"({"name":"Alpha","agents":[{"name":"Lead","role":"lead","backend":"mirbex","model":"stand-in-model"}]})"));
  EXPECT_EQ(created.status, 201) << created.body;
  return json_of(created.body)["data"];
}

TEST(TeamE2e, AMessageToTheLeadIsAnsweredAndTheTeamOutlivesARestart) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-e2e-team"};
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("The lead is on it."));
  CoreServer server{tmp.path};
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_provider("anthropic", llm.base_url());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());

  const Json team = create_team(server);
  ASSERT_TRUE(team.is_object() && team.contains("id")) << team.dump();
  const std::string team_id = team["id"];
  const std::string lead_conversation = team["agents"][0]["conversation_id"];
  EXPECT_TRUE(team_event(events, "team.created", team_id).is_object());
  EXPECT_TRUE(team_event(events, "team.listChanged", team_id).is_object());

  const auto sent = server.send(
      RequestBuilder::post("/api/teams/" + team_id + "/messages").json(R"({"content":"Plan the launch"})"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto ack = json_of(sent.body)["data"];
  EXPECT_EQ(ack["status"], "accepted");
  EXPECT_TRUE(team_event(events, "team.runAccepted", team_id).is_object());
  auto completed = team_event(events, "team.runCompleted", team_id);
  ASSERT_TRUE(completed.is_object()) << "the run never completed";
  EXPECT_EQ(completed["data"]["team_run_id"], ack["team_run_id"]);
  EXPECT_NE(stored_reply_text(server, lead_conversation).find("The lead is on it."), std::string::npos)
      << stored_reply_text(server, lead_conversation);

  // A settled run cannot be cancelled.
  const auto cancel = server.send(RequestBuilder::post("/api/teams/" + team_id + "/runs/" +
                                                       ack["team_run_id"].get<std::string>() + "/cancel")
                                      .json("{}"));
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(json_of(cancel.body)["error"], "no active team run to cancel");

  EXPECT_EQ(
      server.send(RequestBuilder::patch("/api/teams/" + team_id + "/name").json(R"({"name":"Beta"})")).status,
      200);
  EXPECT_EQ(
      server.send(RequestBuilder::post("/api/teams/" + team_id + "/session-mode").json(R"({"mode":"yolo"})"))
          .status,
      200);

  // After a restart the team is listed, not running, and a message starts it.
  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start());
  const auto listed = server.send(RequestBuilder::get("/api/teams"));
  ASSERT_EQ(listed.status, 200);
  const auto teams = json_of(listed.body)["data"];
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0]["name"], "Beta");
  const auto again = server.send(
      RequestBuilder::post("/api/teams/" + team_id + "/messages").json(R"({"content":"And now?"})"));
  EXPECT_EQ(again.status, 200) << again.body;

  EXPECT_EQ(server.send(RequestBuilder::del("/api/teams/" + team_id)).status, 200);
  EXPECT_EQ(server.send(RequestBuilder::get("/api/teams/" + team_id)).status, 404);
}

// The stored team bridge token of a conversation ("" while none is stored).
std::string stored_team_token(const CoreServer& server, const std::string& conversation_id) {
  auto text = server.database().query_scalar<std::string>("SELECT extra FROM conversations WHERE id = ?",
                                                          conversation_id);
  if (!text || !*text) return {};
  const Json extra = json_of(**text);
  const auto config = extra.find("team_mcp_stdio_config");
  if (config == extra.end() || !config->is_object()) return {};
  return config->value("token", "");
}

TEST(TeamE2e, ASlotsBridgeTokenStaysOutOfConversationReplies) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-e2e-team-token"};
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  CoreServer server{tmp.path};
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_provider("anthropic", llm.base_url());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());

  const Json team = create_team(server);
  ASSERT_TRUE(team.is_object() && team.contains("id")) << team.dump();
  const std::string team_id = team["id"];
  const std::string lead = team["agents"][0]["conversation_id"];
  ASSERT_EQ(
      server.send(RequestBuilder::post("/api/teams/" + team_id + "/messages").json(R"({"content":"Go"})"))
          .status,
      200);
  ASSERT_TRUE(team_event(events, "team.runCompleted", team_id).is_object()) << "the run never completed";
  // The relay's copy is stored with the slot's conversation.
  const std::string token = stored_team_token(server, lead);
  ASSERT_FALSE(token.empty()) << "no bridge token was stored";

  const char* routes[] = {"/api/conversations", "/api/conversations/", "/api/conversations/?/associated"};
  for (std::string route : routes) {
    if (const auto at = route.find('?'); at != std::string::npos) route.replace(at, 1, lead);
    if (route.back() == '/') route += lead;
    const auto reply = server.send(RequestBuilder::get(route));
    ASSERT_EQ(reply.status, 200) << route << ": " << reply.body;
    EXPECT_EQ(reply.body.find(token), std::string::npos) << route << ": " << reply.body;
  }
  // The rest of the slot's settings still reach the client.
  const auto one = json_of(server.send(RequestBuilder::get("/api/conversations/" + lead)).body);
  const Json& config = one.contains("data") ? one["data"]["extra"]["team_mcp_stdio_config"]
                                            : one["extra"]["team_mcp_stdio_config"];
  ASSERT_TRUE(config.is_object()) << one.dump();
  EXPECT_EQ(config.value("team_id", ""), team_id);
  EXPECT_FALSE(config.contains("token"));
  // Settings echoed back without the token keep the stored one.
  const auto renamed = server.send(
      RequestBuilder::patch("/api/conversations/" + lead)
          .json(Json{{"name", "Lead renamed"}, {"extra", {{"team_mcp_stdio_config", config}}}}.dump()));
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body.find(token), std::string::npos) << renamed.body;
  EXPECT_EQ(stored_team_token(server, lead), token);
}

// A teammate added to an idle team with POST /api/teams/{id}/agents and
// messaged at once, before its agent has attached: the message's turn runs.
// Twenty teammates over two teams, each team idle again (its run completed)
// before the next add.
TEST(TeamE2e, TheFirstMessageToATeammateAddedJustNowIsAnswered) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-e2e-team-added"};
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("On it."));
  CoreServer server{tmp.path};
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_provider("anthropic", llm.base_url());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());

  constexpr int kTeams = 2;
  constexpr int kPerTeam = 10;
  int answered = 0;
  for (int t = 0; t < kTeams; ++t) {
    const Json team = create_team(server);
    ASSERT_TRUE(team.is_object() && team.contains("id")) << team.dump();
    const std::string team_id = team["id"];
    for (int i = 0; i < kPerTeam; ++i) {
      SCOPED_TRACE("team " + std::to_string(t) + " teammate " + std::to_string(i));
      const std::string name = "Mate " + std::to_string(i);
      const auto added = server.send(
          RequestBuilder::post("/api/teams/" + team_id + "/agents")
              .json(Json{
                  {"name", name}, {"role", "teammate"}, {"backend", "mirbex"}, {"model", "stand-in-model"}}
                        .dump()));
      ASSERT_EQ(added.status, 201) << added.body;
      const std::string slot = json_of(added.body)["data"]["slot_id"];
      const std::string text = "First words for teammate " + std::to_string(t) + "-" + std::to_string(i);
      const auto sent =
          server.send(RequestBuilder::post("/api/teams/" + team_id + "/agents/" + slot + "/messages")
                          .json(Json{{"content", text}}.dump()));
      ASSERT_EQ(sent.status, 200) << sent.body;
      EXPECT_EQ(json_of(sent.body)["data"]["status"], "accepted");
      const bool asked = mirbex::common::testing::wait_until(
          [&] { return mirbex::app::testing::e2e::engine_asked_with(llm, text); }, std::chrono::seconds(60));
      if (asked) ++answered;
      EXPECT_TRUE(asked) << "the teammate's first message was never answered";
      // Idle again before the next add: this round's run has completed.
      ASSERT_TRUE(team_event(events, "team.runCompleted", team_id, i + 1).is_object())
          << "the run never completed";
    }
  }
  EXPECT_EQ(answered, kTeams * kPerTeam);
}

// The replies stored on the left of a conversation (one per turn).
int stored_reply_count(const CoreServer& server, const std::string& conversation_id) {
  int replies = 0;
  for (const auto& item : server.messages(conversation_id))
    if (item.value("type", "") == "text" && item.value("position", "") != "right") ++replies;
  return replies;
}

// Ten teammates added to a team, the server started again, and each sent
// its first message at once: the start's look at the mail left unread (the
// welcome of each add) and the message's own wake meet in one turn, which
// holds the message. Over several starts, each the first since its team's
// teammates were added.
TEST(TeamE2e, EachTeammatesFirstMessageRightAfterAStartIsAnsweredOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-e2e-team-once"};
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("On it."));
  CoreServer server{tmp.path};
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_provider("anthropic", llm.base_url());

  constexpr int kStarts = 15;
  constexpr int kMates = 10;
  for (int round = 0; round < kStarts; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    const Json team = create_team(server);
    ASSERT_TRUE(team.is_object() && team.contains("id")) << team.dump();
    const std::string team_id = team["id"];
    std::vector<std::string> slots;
    std::vector<std::string> conversations;
    for (int i = 0; i < kMates; ++i) {
      const auto added = server.send(RequestBuilder::post("/api/teams/" + team_id + "/agents")
                                         .json(Json{{"name", "Mate " + std::to_string(i)},
                                                    {"role", "teammate"},
                                                    {"backend", "mirbex"},
                                                    {"model", "stand-in-model"}}
                                                   .dump()));
      ASSERT_EQ(added.status, 201) << added.body;
      const Json agent = json_of(added.body)["data"];
      slots.push_back(agent["slot_id"]);
      conversations.push_back(agent["conversation_id"]);
    }
    server.stop();
    ASSERT_NO_FATAL_FAILURE(server.start());
    EventSocket events(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events.upgraded());

    std::vector<std::string> texts;
    for (int i = 0; i < kMates; ++i)
      texts.push_back("First words after start " + std::to_string(round) + " for mate " + std::to_string(i));
    std::vector<int> statuses(kMates, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kMates; ++i) {
      senders.emplace_back([&, i] {
        statuses[i] =
            server
                .send(RequestBuilder::post("/api/teams/" + team_id + "/agents/" + slots[i] + "/messages")
                          .json(Json{{"content", texts[i]}}.dump()))
                .status;
      });
    }
    for (auto& sender : senders) sender.join();
    for (int i = 0; i < kMates; ++i) ASSERT_EQ(statuses[i], 200) << "mate " << i;
    for (int i = 0; i < kMates; ++i) {
      EXPECT_TRUE(mirbex::common::testing::wait_until(
          [&] { return mirbex::app::testing::e2e::engine_asked_with(llm, texts[i]); },
          std::chrono::seconds(60)))
          << "mate " << i << "'s first message was never answered";
    }
    // Every turn of the round has ended once each run accepted has completed
    // and each teammate's reply is stored.
    const auto count = [&](const std::string& name) {
      int seen = 0;
      for (const auto& m : events.messages())
        if (m.value("name", "") == name && m["data"].is_object() && m["data"].value("team_id", "") == team_id)
          ++seen;
      return seen;
    };
    ASSERT_TRUE(mirbex::common::testing::wait_until(
        [&] {
          if (count("team.runCompleted") < count("team.runAccepted")) return false;
          for (const auto& conversation : conversations)
            if (stored_reply_count(server, conversation) == 0) return false;
          return true;
        },
        std::chrono::seconds(60)))
        << "the round's runs never completed: " << [&] {
             std::string seen;
             for (const auto& m : events.messages())
               if (m["data"].is_object() && m["data"].value("team_id", "") == team_id)
                 seen += m.value("name", "") + " ";
             for (const auto& conversation : conversations)
               seen += std::to_string(stored_reply_count(server, conversation)) + " ";
             return seen;
           }();
    for (int i = 0; i < kMates; ++i)
      EXPECT_EQ(stored_reply_count(server, conversations[i]), 1) << "mate " << i << " of team " << team_id;
  }
}

}  // namespace team_e2e_tests
