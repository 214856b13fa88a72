// The road a user takes with a team whose agents use the team tools, on the
// real server over loopback HTTP and "/ws": a team of two built-in engine
// agents created through the team routes, each against a stand-in model
// service of its own so that each agent's script is its own. The user's
// message makes the lead message its teammate; the teammate's agent starts
// this server's "mcp-team-stdio" relay itself, is offered the team tools
// through it, messages the lead and completes a task. A solo conversation
// then lists and calls a guide tool through "mcp-guide-stdio". Stopping the
// session, deleting the team and the conversation leaves no relay running.

#include <gtest/gtest.h>

#include "conversation_e2e.hpp"
#include "team_e2e_support.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace team_relay_road_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

// The relay subcommands running below the server, one per process found.
std::vector<std::string> running_relays(const CoreServer& server) {
  std::vector<std::string> relays;
  for (const pid_t pid : CoreServer::descendants(server.pid())) {
    // "" for a process that ended meanwhile.
    const std::string line =
        mirbex::common::process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (const char* relay : {"mcp-team-stdio", "mcp-guide-stdio"})
      if (line.find(relay) != std::string::npos) relays.emplace_back(relay);
  }
  return relays;
}

bool relay_running(const CoreServer& server, const std::string& relay) {
  const auto relays = running_relays(server);
  return std::find(relays.begin(), relays.end(), relay) != relays.end();
}

// Whether a request offered the model the tool `name`.
bool offered_tool(const StandInLlm& llm, const std::string& name) {
  for (const auto& request : llm.requests()) {
    if (!request.body.is_object() || !request.body.contains("tools")) continue;
    for (const auto& tool : request.body["tools"])
      if (tool.value("name", "") == name) return true;
  }
  return false;
}

// The events named `name` whose data carries `team_id`.
std::vector<Json> team_events_named(const EventSocket& events, const std::string& name,
                                    const std::string& team_id) {
  std::vector<Json> found;
  for (const auto& m : events.messages())
    if (m.value("name", "") == name && m["data"].is_object() && m["data"].value("team_id", "") == team_id)
      found.push_back(m);
  return found;
}

TEST(TeamRelayRoad, TheTeammatesAgentUsesTheTeamToolsThroughItsOwnRelay) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-e2e-relay-road"};
  StandInLlm lead_llm, mate_llm, solo_llm;
  lead_llm.set_fallback(ScriptedReply::text_reply("Noted."));
  mate_llm.set_fallback(ScriptedReply::text_reply("Done."));
  solo_llm.set_fallback(ScriptedReply::text_reply("Anything else?"));
  CoreServer server{tmp.path};
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_provider("anthropic", lead_llm.base_url(), R"(["lead-model"])");
  server.add_provider("anthropic", mate_llm.base_url(), R"(["mate-model"])");
  const auto solo_provider = server.add_provider("anthropic", solo_llm.base_url(), R"(["solo-model"])");
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());

  const auto created = server.send(
      RequestBuilder::post("/api/teams")
          .json(R"({"name":"Alpha","agents":[)"
                R"({"name":"Lead","role":"lead","backend":"mirbex","model":"lead-model"},)"
                R"({"name":"Mate","role":"teammate","backend":"mirbex","model":"mate-model"}]})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto team = json_of(created.body)["data"];
  const std::string team_id = team["id"];
  ASSERT_EQ(team["agents"].size(), 2u) << team.dump();
  std::string lead_conversation, mate_slot, mate_conversation;
  for (const auto& agent : team["agents"]) {
    if (agent["role"] == "lead") lead_conversation = agent["conversation_id"];
    if (agent["role"] == "teammate") {
      mate_slot = agent["slot_id"];
      mate_conversation = agent["conversation_id"];
    }
  }
  ASSERT_FALSE(lead_conversation.empty());
  ASSERT_FALSE(mate_slot.empty());

  const std::string task_id = "task-changelog";
  ASSERT_TRUE(put_pending_task(server, team_id, task_id, "Changelog", mate_slot));

  lead_llm.push(ScriptedReply::tools(
      {{"lead_1", "team_send_message", {{"to", "Mate"}, {"message", "Please draft the changelog"}}}}));
  mate_llm.push(ScriptedReply::tools(
      {{"mate_1", "team_send_message", {{"to", "lead"}, {"message", "Changelog drafted"}}},
       {"mate_2", "team_task_update", {{"task_id", task_id}, {"status", "completed"}}}}));

  const auto sent = server.send(
      RequestBuilder::post("/api/teams/" + team_id + "/messages").json(R"({"content":"Plan the launch"})"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string run_id = json_of(sent.body)["data"]["team_run_id"];

  // The teammate read the lead's message, was offered the team tools by its
  // relay and heard back from both of its calls.
  ASSERT_TRUE(wait_until([&] { return engine_asked_with(mate_llm, "Please draft the changelog"); }, 60s))
      << "the teammate never read the lead's message";
  EXPECT_TRUE(offered_tool(mate_llm, "team_send_message"));
  EXPECT_TRUE(offered_tool(mate_llm, "team_task_update"));
  EXPECT_TRUE(relay_running(server, "mcp-team-stdio"));
  ASSERT_TRUE(wait_until([&] { return engine_asked_with(mate_llm, "Task 'task-changelog' updated"); }, 60s))
      << "the task update never answered";
  // The lead read the teammate's message.
  ASSERT_TRUE(wait_until([&] { return engine_asked_with(lead_llm, "Changelog drafted"); }, 60s))
      << "the lead never read the teammate's message";

  ASSERT_TRUE(
      wait_until([&] { return !team_events_named(events, "team.runCompleted", team_id).empty(); }, 60s))
      << "the run never completed";
  EXPECT_EQ(team_events_named(events, "team.runCompleted", team_id).front()["data"]["team_run_id"], run_id);
  bool mate_turn = false;
  for (const auto& started : team_events_named(events, "team.childTurnStarted", team_id))
    mate_turn = mate_turn || started["data"].dump().find(mate_slot) != std::string::npos;
  EXPECT_TRUE(mate_turn) << "no child turn of the teammate on /ws";

  // The team's state as a client reads it: the teammate's mail mirrored into
  // the lead's conversation, the task completed on the board.
  EXPECT_TRUE(wait_until(
      [&] {
        return server.messages(lead_conversation).dump().find("Changelog drafted") != std::string::npos;
      },
      60s))
      << server.messages(lead_conversation).dump();
  EXPECT_EQ(server.send(RequestBuilder::get("/api/teams/" + team_id)).status, 200);
  {
    mirbex::common::async::Runtime rt(1);
    const mirbex::db::SqliteTeamRepository tasks(server.database());
    const auto stored = rt.block_on(tasks.find_task_by_id(team_id, task_id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, "completed");
  }

  // A solo conversation is offered the guide tools through its own relay;
  // the model lists the skills once the user allows it.
  const std::size_t lead_asked = lead_llm.request_count();
  solo_llm.push(ScriptedReply::tools({{"guide_1", "mirbex_skill_list", Json::object()}}));
  solo_llm.push(ScriptedReply::text_reply("Here are the skills."));
  const auto solo = server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "solo"},
      {"model", {{"provider_id", solo_provider}, {"model", "solo-model"}}},
      {"extra", Json::object()}}.dump());
  ASSERT_FALSE(solo.empty());
  ASSERT_EQ(server.send_message(solo, R"({"content":"Which models can a team use?","msg_id":"m1"})").status,
            202);
  // The user allows the guide tool once, as the client's card asks.
  Json asked_permission;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& m : events.of("message.stream", solo))
          if (m["data"].value("type", "") == "acp_permission") asked_permission = m["data"];
        return asked_permission.is_object();
      },
      60s))
      << "the guide tool call was never put to the user";
  EXPECT_EQ(asked_permission["data"]["action"], "mirbex_skill_list");
  const auto allowed = server.send(
      RequestBuilder::post("/api/conversations/" + solo + "/confirmations/" +
                           asked_permission["data"]["call_id"].get<std::string>() + "/confirm")
          .json(Json{{"msg_id", asked_permission["msg_id"]}, {"data", {{"value", "proceed_once"}}}}.dump()));
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  const auto done = events.wait_for("turn.completed", solo, 60s);
  ASSERT_TRUE(done.is_object()) << "the solo turn never completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  ASSERT_EQ(solo_llm.request_count(), 2u);
  const auto requests = solo_llm.requests();
  EXPECT_TRUE(offered_tool(solo_llm, "mirbex_skill_list"));
  const std::string answered = requests.back().body.dump();
  EXPECT_NE(answered.find("guide_1"), std::string::npos) << answered.substr(0, 2000);
  EXPECT_NE(answered.find("skills"), std::string::npos) << answered.substr(0, 2000);
  // The user allowed the call: the model read the skills, not a refusal.
  EXPECT_EQ(answered.find("Tool denied"), std::string::npos) << answered.substr(0, 2000);
  EXPECT_TRUE(relay_running(server, "mcp-guide-stdio"));

  // The teammate's idle notice may reach the lead after the run settled
  // (mail is answered outside a run too): one more request at most.
  EXPECT_LE(lead_llm.request_count(), lead_asked + 1) << "the lead kept asking its model after the run completed";

  // Stopping and deleting leaves no relay behind.
  EXPECT_EQ(server.send(RequestBuilder::del("/api/teams/" + team_id + "/session")).status, 200);
  EXPECT_EQ(server.send(RequestBuilder::del("/api/teams/" + team_id)).status, 200);
  EXPECT_EQ(server.send(RequestBuilder::del("/api/conversations/" + solo)).status, 200);
  EXPECT_TRUE(wait_until([&] { return running_relays(server).empty(); }, 60s))
      << running_relays(server).size() << " relays left, the first "
      << (running_relays(server).empty() ? "" : running_relays(server).front());
  server.stop();
}

}  // namespace team_relay_road_tests
