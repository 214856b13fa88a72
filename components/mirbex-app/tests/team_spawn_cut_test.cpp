// A team stopped while the lead's spawn is making its teammate's
// conversation, over the application's real services: the creation is held
// once its temporary workspace was made (at the skills every conversation
// gets), the team is stopped there, and the cut creation leaves neither a
// conversation nor its folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "creation_hold.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/team/mcp/server.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

namespace fs = std::filesystem;
using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

// The temporary workspaces below the work folder.
std::set<std::string> temp_workspaces(const fs::path& work_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work_dir / "conversations", ec))
    out.insert(entry.path().filename());
  return out;
}

TEST(TeamSpawnCut, AStopDuringASpawnsCreationLeavesNoConversationNorFolder) {
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  const auto hold = std::make_shared<conversation_testing::CreationHold>();
  testing::RealTeam team;
  team.conversation_skills = std::make_shared<conversation_testing::HeldSkillResolver>(nullptr, hold);
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead}));
  ASSERT_NO_FATAL_FAILURE(team.hold_run_open(lead));
  const auto folders = temp_workspaces(team.dir.path);
  ASSERT_EQ(folders.size(), 1U);  // the lead's

  hold->arm(conversation_testing::kAutoInjectNames, 1);
  const auto as_lead = team.connect_as(lead);
  as_lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
  ASSERT_TRUE(wait_until([&] { return hold->holding() == 1; }));
  ASSERT_EQ(temp_workspaces(team.dir.path).size(), 2U);  // the teammate's made, its row not yet
  (void)team.stop();
  (void)as_lead->read_body();  // the stop's close
  auto* endpoint = dynamic_cast<team::mcp::TeamMcpServer*>(team.session->mcp().get());
  ASSERT_NE(endpoint, nullptr);
  ASSERT_TRUE(wait_until([&] { return endpoint->open_connections() == 0; }));  // the spawn's call ended
  team.drain();

  EXPECT_EQ(hold->cut(), 1);
  EXPECT_EQ(temp_workspaces(team.dir.path), folders);
  auto bound = team.rt.block_on(team.services->conversation_repo()->list_team_bound(team.team_id));
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(bound->size(), 1U);
  EXPECT_EQ(bound->front().id, lead.conversation_id);
}

}  // namespace
}  // namespace mirbex::app
