// The whole system's team road: a team of two built-in engine agents made
// through the team routes, each on a provider of its own; the user's
// message makes the lead message its teammate, whose agent starts this
// server's "mcp-team-stdio" relay itself, messages the lead back and
// completes its task; a solo conversation calls a guide tool through the
// "mcp-guide-stdio" relay it starts, once the user allows it. Deleted, the
// team leaves no relay running.

#include "mirbex/db/repository/sqlite_team.hpp"
#include "team_e2e_support.hpp"
#include "whole_system.hpp"

namespace whole_system_team_tests {

using namespace mirbex::app::testing::whole;
using mirbex::Json;

using WholeSystemTeam = WholeSystem;

TEST_P(WholeSystemTeam, ATeamsAgentsWorkThroughTheTeamAndGuideToolsTheyStartThemselves) {
  StandInLlm lead_llm, mate_llm;
  lead_llm.set_fallback(ScriptedReply::text_reply("Noted."));
  mate_llm.set_fallback(ScriptedReply::text_reply("Done."));
  ASSERT_FALSE(add_provider(lead_llm, "lead-model").empty());
  ASSERT_FALSE(add_provider(mate_llm, "mate-model").empty());

  const auto created =
      send(RequestBuilder::post("/api/teams")
               .json(R"({"name":"Alpha","agents":[)"
                     R"({"name":"Lead","role":"lead","backend":"mirbex","model":"lead-model"},)"
                     R"({"name":"Mate","role":"teammate","backend":"mirbex","model":"mate-model"}]})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto team = json_of(created.body)["data"];
  const std::string team_id = team.value("id", "");
  std::string lead_conversation, mate_slot;
  for (const auto& agent : team["agents"]) {
    if (agent["role"] == "lead") lead_conversation = agent["conversation_id"];
    if (agent["role"] == "teammate") mate_slot = agent["slot_id"];
  }
  ASSERT_FALSE(lead_conversation.empty()) << team.dump();
  ASSERT_FALSE(mate_slot.empty()) << team.dump();
  ASSERT_TRUE(put_pending_task(*server, team_id, "task-plan", "Plan", mate_slot));

  lead_llm.push(ScriptedReply::tools(
      {{"lead_1", "team_send_message", {{"to", "Mate"}, {"message", "Please draft the plan"}}}}));
  mate_llm.push(ScriptedReply::tools(
      {{"mate_1", "team_send_message", {{"to", "lead"}, {"message", "Plan drafted"}}},
       {"mate_2", "team_task_update", {{"task_id", "task-plan"}, {"status", "completed"}}}}));
  const auto sent = send(
      RequestBuilder::post("/api/teams/" + team_id + "/messages").json(R"({"content":"Plan the garden"})"));
  ASSERT_EQ(sent.status, 200) << sent.body;

  ASSERT_TRUE(wait_until([&] { return engine_asked_with(mate_llm, "Please draft the plan"); }, 60s))
      << "the teammate never read the lead's message";
  EXPECT_TRUE(running_below(*server, "mcp-team-stdio")) << "no team relay below the server";
  ASSERT_TRUE(wait_until([&] { return engine_asked_with(mate_llm, "Task 'task-plan' updated"); }, 60s))
      << "the task update never answered";
  ASSERT_TRUE(wait_until([&] { return engine_asked_with(lead_llm, "Plan drafted"); }, 60s))
      << "the lead never read the teammate's message";
  EXPECT_TRUE(wait_until([&] {
    return messages(lead_conversation).dump().find("Plan drafted") != std::string::npos;
  })) << messages(lead_conversation).dump();
  {
    mirbex::common::async::Runtime rt(1);
    const mirbex::db::SqliteTeamRepository tasks(server->database());
    const auto stored = rt.block_on(tasks.find_task_by_id(team_id, "task-plan"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, "completed");
  }

  // A solo conversation: the guide tool is put to the user, allowed, and
  // the model reads the skills through the guide relay.
  StandInLlm solo_llm;
  const auto solo_provider = add_provider(solo_llm, "solo-model");
  solo_llm.push(ScriptedReply::tools({{"guide_1", "mirbex_skill_list", Json::object()}}));
  solo_llm.push(ScriptedReply::text_reply("Here are the skills."));
  const auto solo =
      server->create_conversation(Json{{"type", "mirbex"},
                                       {"name", "solo"},
                                       {"model", {{"provider_id", solo_provider}, {"model", "solo-model"}}},
                                       {"extra", Json::object()}}
                                      .dump(),
                                  session);
  ASSERT_FALSE(solo.empty());
  ASSERT_EQ(send_message(solo, "Which skills are there?").status, 202);
  const auto asked = permission_asked(solo);
  ASSERT_TRUE(asked.is_object()) << "the guide tool was never put to the user";
  EXPECT_EQ(asked["data"]["action"], "mirbex_skill_list") << asked.dump();
  EXPECT_EQ(answer_permission(solo, asked, "proceed_once").status, 200);
  const auto done = events->wait_for("turn.completed", solo);
  ASSERT_TRUE(done.is_object()) << "the solo turn never completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  ASSERT_EQ(solo_llm.request_count(), 2u);
  const std::string answered = solo_llm.requests().back().body.dump();
  EXPECT_NE(answered.find("guide_1"), std::string::npos) << answered.substr(0, 2000);
  EXPECT_EQ(answered.find("Tool denied"), std::string::npos) << answered.substr(0, 2000);
  EXPECT_TRUE(running_below(*server, "mcp-guide-stdio")) << "no guide relay below the server";

  // Deleted, the team leaves no team relay behind.
  const auto deleted = send(RequestBuilder::del("/api/teams/" + team_id));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(wait_until([&] { return !running_below(*server, "mcp-team-stdio"); }))
      << "a team relay outlived its team";
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeSystemTeam, kModes, mode_name);

}  // namespace whole_system_team_tests
