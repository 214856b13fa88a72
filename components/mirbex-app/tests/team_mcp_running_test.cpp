// A running team over the application's real services: slot conversations
// on the built-in engine against the loopback stand-in model service, the
// session started by the team service (settings written, agents warmed up),
// and a client speaking the team MCP endpoint's frames as the lead's agent
// would: it messages a teammate (whose turn reads the message), keeps the
// task board, spawns a teammate (whose first turn reads its welcome) and
// asks a teammate to shut down; the teammate's own connection refuses once
// (the lead hears of it) and then approves (it is removed shortly after).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>
#include <vector>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

// Started as an agent's team relay while MIRBEX_TEST_RELAY_HOLD names a
// file, this program notes its start there and holds its input without
// answering (a relay that has not answered yet), until the input ends.
const bool kHeldRelay = [] {
  const char* note = std::getenv("MIRBEX_TEST_RELAY_HOLD");
  if (note == nullptr) return false;
  std::ofstream(note, std::ios::app) << "up\n";
  char buffer[512];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  std::_Exit(0);
}();

TEST(TeamMcpRunningTeam, TheLeadsToolsOverTheEndpointDriveARealTeam) {
  // The engine agents start this server's executable (here: this test
  // program) as their team relay; a test program started so must run no
  // tests of its own.
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  testing::RealTeam team;
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = team.provision("Mate", team::TeammateRole::Teammate);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead, mate}));
  ASSERT_NO_FATAL_FAILURE(team.hold_run_open(lead));
  const auto& session = team.session;
  const auto as_lead = team.connect_as(lead);
  auto llm_saw = [&](const std::string& text) {
    for (const auto& request : llm.requests()) {
      if (request.body.dump().find(text) != std::string::npos) return true;
    }
    return false;
  };

  EXPECT_EQ(
      as_lead->tool_text(2, "team_send_message", {{"to", "mate"}, {"message", "Please draft the changelog"}}),
      "Message sent to mate");
  EXPECT_TRUE(wait_until([&] { return llm_saw("Please draft the changelog"); }, std::chrono::seconds(60)));

  EXPECT_EQ(as_lead->tool_text(3, "team_task_create", {{"subject", "Changelog"}, {"owner", mate.slot_id}}),
            "Task 'Changelog' created");
  auto tasks = team.rt.block_on(session->scheduler()->list_tasks());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1U);
  EXPECT_EQ(
      as_lead->tool_text(4, "team_task_update", {{"task_id", tasks->front().id}, {"status", "completed"}}),
      "Task '" + tasks->front().id + "' updated");
  EXPECT_NE(as_lead->tool_text(5, "team_task_list", Json::object()).find(R"("status": "completed")"),
            std::string::npos);

  const std::string spawned =
      as_lead->tool_text(6, "team_spawn_agent", {{"name", "Scout"}, {"model", "stand-in-model"}});
  ASSERT_TRUE(spawned.starts_with("Agent 'Scout' spawned (slot_id=")) << spawned;
  EXPECT_TRUE(
      wait_until([&] { return llm_saw("You have been spawned as a teammate."); }, std::chrono::seconds(60)));

  // The shutdown handshake, the teammate answering on its own connection.
  const auto as_mate = team.connect_as(mate);
  EXPECT_EQ(as_lead->tool_text(7, "team_shutdown_agent", {{"slot_id", "Mate"}}),
            "Shutdown request sent to agent '" + mate.slot_id + "'");
  EXPECT_EQ(as_mate->tool_text(2, "team_send_message",
                               {{"to", "lead"}, {"message", "shutdown_rejected: still writing"}}),
            "shutdown_rejected: still writing");
  EXPECT_TRUE(wait_until([&] { return llm_saw("Teammate 'Mate' declined shutdown: still writing"); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(as_lead->tool_text(8, "team_shutdown_agent", {{"slot_id", "Mate"}}),
            "Shutdown request sent to agent '" + mate.slot_id + "'");
  EXPECT_EQ(as_mate->tool_text(3, "team_send_message", {{"to", "lead"}, {"message", "shutdown_approved"}}),
            R"({"status":"shutdown_approved_received"})");
  // The slot leaves the stored list first, then its conversation goes.
  EXPECT_TRUE(wait_until(
      [&] {
        auto stored = team.rt.block_on(team.service->load_owned_team(team.team_id, testing::kRealTeamOwner));
        if (!stored || stored->agents.size() != 2) return false;  // the lead and the spawned teammate
        auto gone = team.rt.block_on(team.services->conversation_repo()->get(mate.conversation_id));
        return gone && !gone->has_value();
      },
      std::chrono::seconds(60)));

  team.stop();
  team.drain();
}

// The lead spawns a teammate while its own turn is under way (its model call
// held open), and the team is stopped right after: the spawn is answered,
// the stop ends every loop and every background task of the session in time
// (the new slot's attach among them), and nothing of the team runs on after
// it.
TEST(TeamMcpRunningTeam, ASpawnDuringTheLeadsTurnAndAStopRightAfter) {
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  std::promise<void> go;
  auto held = ScriptedReply::text_reply("Planned.");
  held.release = go.get_future().share();
  llm.push(held);
  // Let go at the latest when the test ends, so that a failed check never
  // leaves the stand-in waiting.
  struct LetGo {
    std::promise<void>& go;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) go.set_value();
    }
    ~LetGo() { now(); }
  } let_go{go};
  testing::RealTeam team;
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = team.provision("Mate", team::TeammateRole::Teammate);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead, mate}));
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "Plan the release"));
  // The lead's turn is at its model call, held there.
  ASSERT_TRUE(wait_until([&] { return llm.request_count() >= 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(llm.pending_replies(), 0U);

  const auto as_lead = team.connect_as(lead);
  const std::string spawned =
      as_lead->tool_text(2, "team_spawn_agent", {{"name", "Scout"}, {"model", "stand-in-model"}});
  EXPECT_TRUE(spawned.starts_with("Agent 'Scout' spawned (slot_id=")) << spawned;

  EXPECT_EQ(team.stop(), std::vector<std::string>{});
  let_go.now();
  EXPECT_EQ(team.rt.block_on(team.session->tasks()->shutdown(std::chrono::seconds(60))),
            std::vector<std::string>{});
  EXPECT_EQ(team.rt.block_on(team.service->tasks()->shutdown(std::chrono::seconds(60))),
            std::vector<std::string>{});
}

// The lead spawns a teammate while its own turn is still being built (its
// agent waits for its team relay, which takes the start and never answers),
// and the team is stopped right after. The stop ends in time, and what the
// unanswered start left (the relay's transport waiting for its answer) goes
// with the runtime without anything trying to wake it.
TEST(TeamMcpRunningTeam, ASpawnWhileTheLeadsTurnIsBuiltAndAStopRightAfter) {
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  testing::RealTeam team;
  const auto started = team.dir.path / "relay-started";
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = team.provision("Mate", team::TeammateRole::Teammate);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead, mate}));
  // From now on the agents' relays hold.
  env.set("MIRBEX_TEST_RELAY_HOLD", started.string());
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "Plan the release"));
  // The lead's turn is being built: its agent's relay was started and waits.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, std::chrono::seconds(60)));
  EXPECT_EQ(llm.request_count(), 0U);

  const auto as_lead = team.connect_as(lead);
  const std::string spawned =
      as_lead->tool_text(2, "team_spawn_agent", {{"name", "Scout"}, {"model", "stand-in-model"}});
  EXPECT_TRUE(spawned.starts_with("Agent 'Scout' spawned (slot_id=")) << spawned;
  EXPECT_EQ(team.stop(), std::vector<std::string>{});
  team.drain();
}

// A spawn still waiting for the team's roster (held here) when the team is
// stopped: the stop ends it, the call is answered with an error naming the
// stop before its connection closes, and once the roster is free nothing of
// it is stored.
TEST(TeamMcpRunningTeam, ASpawnStillWaitingWhenTheTeamStops) {
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  testing::RealTeam team;
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = team.provision("Mate", team::TeammateRole::Teammate);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead, mate}));
  ASSERT_NO_FATAL_FAILURE(team.hold_run_open(lead));
  const auto roster = team.service->roster_lock(team.team_id);
  auto held = roster->try_lock();
  ASSERT_TRUE(held);
  const auto as_lead = team.connect_as(lead);
  Json params = Json::object();
  params["name"] = "team_spawn_agent";
  params["arguments"] = Json{{"name", "Scout"}, {"model", "stand-in-model"}};
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 2;
  request["method"] = "tools/call";
  request["params"] = params;
  as_lead->send(common::json::to_text(request));
  ASSERT_TRUE(wait_until([&] { return roster->waiting() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(team.stop(), std::vector<std::string>{});
  held->release();
  const auto reply = as_lead->read_body();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(
                R"("error":{"code":-32603,"message":"The team stopped before 'team_spawn_agent' finished"})"),
            std::string::npos)
      << *reply;
  EXPECT_TRUE(as_lead->closed_by_server());
  team.drain();
  auto stored = team.rt.block_on(team.service->load_owned_team(team.team_id, testing::kRealTeamOwner));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agents.size(), 2U);
}

}  // namespace
}  // namespace mirbex::app
