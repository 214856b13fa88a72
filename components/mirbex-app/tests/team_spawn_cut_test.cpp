// A team stopped while the lead's spawn is making its teammate's
// conversation, over the application's real services: the creation is held
// once its temporary workspace was made (at the skills every conversation
// gets), the team is stopped there, and the cut creation leaves neither a
// conversation nor its folder. And a spawn whose conversation was made whole
// and then not kept (the team's list refused by the store, or the stop
// landing as the creation answered) gives it back with that folder, leaving
// the lead's.

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <mutex>
#include <set>

#include "creation_hold.hpp"
#include "mirbex/common/async/wait_set.hpp"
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

// The application's provisioning port, each creation once armed held after
// the conversation was made whole, its answer on the way back: a stop
// landing there finds the creation ended (it answers), and cuts the team's
// next wait instead.
class AnsweredCreationHold final : public team::TeamConversationProvisioningPort {
 public:
  explicit AnsweredCreationHold(std::shared_ptr<team::TeamConversationProvisioningPort> inner)
      : inner_(std::move(inner)) {}

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  int holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  int cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }

  boost::asio::awaitable<team::TeamResult<team::SlotConversation>> create_team_conversation(
      team::TeamConversationCreateRequest request) override {
    auto created = co_await inner_->create_team_conversation(std::move(request));
    {
      std::lock_guard lock(mutex_);
      if (!armed_) co_return created;
      armed_ = false;
      ++holding_;
    }
    try {
      co_await never_.wait();
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(mutex_);
      ++cut_;
    }
    co_return created;
  }
  boost::asio::awaitable<team::TeamResult<void>> adopt_team_conversation(
      team::TeamConversationAdoptRequest request) override {
    return inner_->adopt_team_conversation(std::move(request));
  }
  boost::asio::awaitable<team::TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                                      Json patch) override {
    return inner_->patch_runtime_config(std::move(conversation_id), std::move(patch));
  }
  boost::asio::awaitable<team::TeamResult<void>> clear_acp_runtime_mode(
      std::string conversation_id) override {
    return inner_->clear_acp_runtime_mode(std::move(conversation_id));
  }
  boost::asio::awaitable<team::TeamResult<void>> warmup_agent_process(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) override {
    return inner_->warmup_agent_process(std::move(user_id), std::move(conversation_id),
                                        std::move(task_manager));
  }
  boost::asio::awaitable<team::TeamResult<void>> delete_team_conversation(
      std::string user_id, std::string conversation_id) override {
    return inner_->delete_team_conversation(std::move(user_id), std::move(conversation_id));
  }
  boost::asio::awaitable<team::TeamResult<void>> take_back_team_conversation(
      std::string user_id, std::string conversation_id, std::optional<std::string> made_workspace) override {
    return inner_->take_back_team_conversation(std::move(user_id), std::move(conversation_id),
                                               std::move(made_workspace));
  }
  boost::asio::awaitable<team::TeamResult<std::vector<team::TeamBoundConversation>>>
  list_team_bound_conversations(std::optional<std::string> team_id) override {
    return inner_->list_team_bound_conversations(std::move(team_id));
  }
  boost::asio::awaitable<team::TeamResult<bool>> conversation_holds_messages(
      std::string conversation_id) override {
    return inner_->conversation_holds_messages(std::move(conversation_id));
  }

 private:
  std::shared_ptr<team::TeamConversationProvisioningPort> inner_;
  mutable std::mutex mutex_;
  bool armed_ = false;
  int holding_ = 0;
  int cut_ = 0;
  common::async::Event never_;  // never set: only a cut ends the hold
};

// The temporary workspaces below the work folder.
std::set<std::string> temp_workspaces(const fs::path& work_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work_dir / "conversations", ec))
    out.insert(entry.path().filename());
  return out;
}

// The conversations that name the team.
std::set<std::string> naming_team(testing::RealTeam& team) {
  std::set<std::string> out;
  auto bound = team.rt.block_on(team.services->conversation_repo()->list_team_bound(team.team_id));
  EXPECT_TRUE(bound) << bound.error().to_string();
  if (bound) {
    for (const auto& row : *bound) out.insert(row.id);
  }
  return out;
}

// A team of a lead over the real services, its run held open; a test sets
// `team` up (its stand-ins) before start().
class TeamSpawnCut : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("GTEST_FILTER", "-*");
    llm.set_fallback(ScriptedReply::text_reply("Noted."));
  }
  void start() {
    ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
    lead = team.provision("Lead", team::TeammateRole::Lead);
    ASSERT_NO_FATAL_FAILURE(team.start_session({lead}));
    ASSERT_NO_FATAL_FAILURE(team.hold_run_open(lead));
    folders = temp_workspaces(team.dir.path);
    ASSERT_EQ(folders.size(), 1U);  // the lead's
    as_lead = team.connect_as(lead);
  }
  // The team stopped while the lead's spawn is held, the spawn's call ended.
  void stop_during_the_spawn() {
    (void)team.stop();
    (void)as_lead->read_body();  // the stop's close
    auto* endpoint = dynamic_cast<team::mcp::TeamMcpServer*>(team.session->mcp().get());
    ASSERT_NE(endpoint, nullptr);
    ASSERT_TRUE(wait_until([&] { return endpoint->open_connections() == 0; }));
    team.drain();
  }
  // Nothing of the spawn left: neither its folder nor its conversation.
  void expect_only_the_lead() {
    EXPECT_EQ(temp_workspaces(team.dir.path), folders);
    EXPECT_EQ(naming_team(team), std::set<std::string>{lead.conversation_id});
  }

  common::testing::ScopedEnv env;
  StandInLlm llm;
  testing::RealTeam team;
  team::TeamAgent lead;
  std::set<std::string> folders;  // the lead's
  std::unique_ptr<team::testing::McpTestClient> as_lead;
};

TEST_F(TeamSpawnCut, AStopDuringASpawnsCreationLeavesNoConversationNorFolder) {
  const auto hold = std::make_shared<conversation_testing::CreationHold>();
  team.conversation_skills = std::make_shared<conversation_testing::HeldSkillResolver>(nullptr, hold);
  ASSERT_NO_FATAL_FAILURE(start());

  hold->arm(conversation_testing::kAutoInjectNames, 1);
  as_lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
  ASSERT_TRUE(wait_until([&] { return hold->holding() == 1; }));
  ASSERT_EQ(temp_workspaces(team.dir.path).size(), 2U);  // the teammate's made, its row not yet
  ASSERT_NO_FATAL_FAILURE(stop_during_the_spawn());

  EXPECT_EQ(hold->cut(), 1);
  expect_only_the_lead();
}

// The team's list cannot be written (a full disk): the spawn answers the
// store's error, and the teammate's conversation it made whole goes with
// the folder its creation made; the lead's stays.
TEST_F(TeamSpawnCut, ASpawnWhoseListIsRefusedLeavesNoConversationNorFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto refusing = team.database->execute(
      "CREATE TRIGGER refuse_agents BEFORE UPDATE OF agents ON teams BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  ASSERT_TRUE(refusing) << refusing.error().to_string();

  as_lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
  const auto reply = as_lead->read_body();
  ASSERT_TRUE(reply);
  EXPECT_NE(common::json::to_text(*reply).find("disk full"), std::string::npos)
      << common::json::to_text(*reply);

  expect_only_the_lead();
  auto row = team.rt.block_on(team.teams->get_team(team.team_id));
  ASSERT_TRUE(row && *row);
  auto stored = team::Team::from_row(**row);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agents.size(), 1U);
}

// The stop lands as the creation of the teammate's conversation answers:
// the creation has ended whole, the spawn's next wait is cut, and the
// conversation goes with the folder its creation made; the lead's stays.
TEST_F(TeamSpawnCut, AStopAsTheCreationAnswersLeavesNoConversationNorFolder) {
  std::shared_ptr<AnsweredCreationHold> hold;
  team.provisioning_over = [&hold](std::shared_ptr<team::TeamConversationProvisioningPort> inner) {
    hold = std::make_shared<AnsweredCreationHold>(std::move(inner));
    return std::shared_ptr<team::TeamConversationProvisioningPort>(hold);
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(hold, nullptr);

  hold->arm();
  as_lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
  ASSERT_TRUE(wait_until([&] { return hold->holding() == 1; }));
  ASSERT_EQ(temp_workspaces(team.dir.path).size(), 2U);  // the teammate's made
  ASSERT_EQ(naming_team(team).size(), 2U);               // its conversation whole, not in the list
  ASSERT_NO_FATAL_FAILURE(stop_during_the_spawn());

  EXPECT_EQ(hold->cut(), 1);
  expect_only_the_lead();
}

// The routes' add, its list refused by the store: the conversation it made
// whole goes with the folder its creation made; the lead's stays.
TEST_F(TeamSpawnCut, AnAddWhoseListIsRefusedLeavesNoConversationNorFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(team.database->execute(
      "CREATE TRIGGER refuse_agents BEFORE UPDATE OF agents ON teams BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END"));
  api_types::team::AddAgentRequest request{"Scout", "teammate", "mirbex", "stand-in-model", {}};
  auto added = team.rt.block_on(team.service->add_agent(team.team_id, testing::kRealTeamOwner, request));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().to_string().find("disk full"), std::string::npos) << added.error().to_string();
  expect_only_the_lead();
}

// A team's creation whose row the store refuses: the conversations it made
// whole go with the folders their creations made; the user's own
// conversation its lead adopted only leaves the team, its folder kept.
TEST_F(TeamSpawnCut, ATeamWhoseRowIsRefusedLeavesNoFolderOfItsNewAgents) {
  ASSERT_NO_FATAL_FAILURE(start());
  api_types::conversation::CreateConversationRequest own;
  own.type = common::AgentType::Mirbex;
  own.name = "Mine";
  auto mine = team.rt.block_on(team.services->conversation_service()->create(testing::kRealTeamOwner, own));
  ASSERT_TRUE(mine) << mine.error().to_string();
  folders = temp_workspaces(team.dir.path);
  ASSERT_EQ(folders.size(), 2U);  // the lead's and the user's own
  ASSERT_TRUE(team.database->execute(
      "CREATE TRIGGER refuse_teams BEFORE INSERT ON teams BEGIN SELECT RAISE(ABORT, 'disk full'); END"));

  api_types::team::CreateTeamRequest request{"Crew",
                                             {{"A", "lead", "mirbex", "stand-in-model", {}, mine->id},
                                              {"B", "teammate", "mirbex", "stand-in-model", {}, {}},
                                              {"C", "teammate", "mirbex", "stand-in-model", {}, {}}},
                                             {}};
  auto created = team.rt.block_on(team.service->create_team(testing::kRealTeamOwner, std::move(request)));
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find("disk full"), std::string::npos) << created.error().to_string();

  expect_only_the_lead();
  auto bound = team.rt.block_on(team.services->conversation_repo()->list_team_bound(std::nullopt));
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(bound->size(), 1U);  // the running team's lead; the user's own released
  EXPECT_EQ(bound->front().id, lead.conversation_id);
  auto kept = team.rt.block_on(team.services->conversation_repo()->get(mine->id));
  ASSERT_TRUE(kept && *kept);
}

}  // namespace
}  // namespace mirbex::app
