// The roster of a running team: a spawned teammate is stored, greeted,
// attached in the background and only then woken for its welcome; a failed
// attach tells the lead and frees the run; an agent added through the routes
// gets its team MCP settings and joins as a spawned one does; removals give
// back the removed slot and tell the lead. A teammate added to an idle team
// and messaged before its loop is registered answers that first message.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "running_team_harness.hpp"

namespace mirbex::team {
namespace {

using common::testing::wait_until;

class TeamRosterTest : public testing::RunningTeamHarness {
 protected:
  void SetUp() override {
    create_team(testing::crew_row());
    session = start("t1");
    ASSERT_NE(session, nullptr);
    open_run(session);
    lead = client_for(session->mcp()->port(), "lead", session->slot_tokens()->issue("lead"));
  }

  // The slot id the spawn reply names.
  static std::string spawned_slot(const std::string& reply) {
    const auto at = reply.find("(slot_id=");
    if (at == std::string::npos) return "";
    return reply.substr(at + 9, reply.size() - at - 10);
  }
  bool lead_has_mail_starting(const std::string& prefix) {
    for (const auto& m : unread(session, "lead")) {
      if (m.content.starts_with(prefix)) return true;
    }
    return false;
  }

  std::shared_ptr<TeamSession> session;
  std::unique_ptr<testing::McpTestClient> lead;
};

TEST_F(TeamRosterTest, SpawnedTeammateIsAttachedBeforeItsFirstTurnReadsTheWelcome) {
  auto [reply, is_error] =
      lead->tool(2, "team_spawn_agent", common::json::parse(R"({"name":"Scout"})").value());
  ASSERT_FALSE(is_error) << reply;
  const std::string slot = spawned_slot(reply);
  ASSERT_FALSE(slot.empty()) << reply;

  ASSERT_TRUE(wait_until([&] { return !turns->requests_for(slot).empty(); }));
  const auto first = turns->requests_for(slot).front();
  EXPECT_NE(
      first.prompt.find("You have been spawned as a teammate. Read your mailbox and wait for instructions."),
      std::string::npos);
  // Its conversation got the settings of its own slot before the turn.
  const auto config = provisioning->stdio_config(first.conversation_id);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["slot_id"], slot);
  EXPECT_EQ(provisioning->count("warmup " + first.conversation_id), 1U);
  testing::McpTestClient scout(session->mcp()->port());
  EXPECT_TRUE(scout.initialize(1, slot, (*config)["token"].get<std::string>()).contains("result"));

  auto stored = runtime.block_on(service->load_owned_team("t1", "u1"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->agents.size(), 3U);
  EXPECT_EQ(stored->agents.back().name, "Scout");
  EXPECT_EQ(stored->agents.back().backend, "claude");  // the lead's
  // No roster notice for a spawn.
  EXPECT_FALSE(lead_has_mail_starting("A new teammate has joined"));
}

TEST_F(TeamRosterTest, AFailedAttachTellsTheLeadAndDropsTheReservedWake) {
  // The next conversation made is the spawned teammate's.
  provisioning->fail_warmup("conv-1");
  auto [reply, is_error] =
      lead->tool(2, "team_spawn_agent", common::json::parse(R"({"name":"Scout"})").value());
  ASSERT_FALSE(is_error) << reply;
  const std::string slot = spawned_slot(reply);
  const std::string notice =
      "Spawned teammate " + slot +
      " failed to attach its runtime. Error: Invalid request: failed to warm up rebuilt agent " + slot +
      ": Invalid request: no agent program";
  ASSERT_TRUE(wait_until([&] { return lead_has_mail_starting(notice); }));
  auto run = runtime.block_on(session->run_manager()->snapshot());
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->pending_wakes.contains(slot));
  EXPECT_FALSE(session->loops()->has(slot));
  EXPECT_TRUE(turns->requests_for(slot).empty());
}

TEST_F(TeamRosterTest, AnAddedAgentGetsItsSettingsAndIsWokenOnceItsLoopRuns) {
  api_types::team::AddAgentRequest request{"Extra", "teammate", "codex", "m", std::nullopt};
  auto added = runtime.block_on(service->add_agent("t1", "u1", request));
  ASSERT_TRUE(added) << added.error().to_string();
  ASSERT_TRUE(wait_until([&] { return !turns->requests_for(added->slot_id).empty(); }));
  const auto config = provisioning->stdio_config(added->conversation_id);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["slot_id"], added->slot_id);
  EXPECT_NE(turns->requests_for(added->slot_id)
                .front()
                .prompt.find("You have been added to the team. Read your mailbox and wait for instructions."),
            std::string::npos);
  EXPECT_TRUE(
      lead_has_mail_starting("A new teammate has joined the team: **Extra** (role: teammate, engine: codex). "
                             "Call `team_members` for the "
                             "current roster, then decide whether to assign them work."));

  auto foreign = runtime.block_on(service->add_agent("t1", "u2", request));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "Forbidden: team t1 is not owned by current user");
}

TEST_F(TeamRosterTest, RemovalGivesBackTheSlotAndTellsTheLead) {
  auto removed = runtime.block_on(service->remove_agent("t1", "mate", std::string("u1")));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->slot_id, "mate");
  EXPECT_EQ(removed->conversation_id, "c-mate");
  EXPECT_TRUE(lead_has_mail_starting(
      "Teammate **Mate** has been removed from the team. Any work assigned to them is now unowned — call "
      "`team_task_list` and reassign or drop those tasks. Do not wait for a reply from them."));
  EXPECT_FALSE(session->loops()->has("mate"));
  auto again = runtime.block_on(service->remove_agent("t1", "mate", std::string("u1")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Agent not found: mate");
}

// A team with no run: a teammate added to it is messaged at once, while its
// attach is held back (its loop not registered yet). The message's wake is
// recorded with no loop to signal; the loop takes it when it registers, and
// the teammate's first turn reads the message. Twenty teams, twenty times.
class IdleTeamRosterTest : public testing::RunningTeamHarness {};

TEST_F(IdleTeamRosterTest, TheFirstMessageToATeammateAddedJustNowIsAnswered) {
  common::testing::LogCapture log("mirbex_team::session", spdlog::level::warn);
  constexpr int kRounds = 20;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string team_id = "idle-" + std::to_string(round);
    SCOPED_TRACE(team_id);
    create_team(testing::crew_row(team_id));
    auto session = start(team_id);
    ASSERT_NE(session, nullptr);
    provisioning->hold_warmups();
    const std::size_t held_before = provisioning->held_warmups();
    api_types::team::AddAgentRequest request{"Extra", "teammate", "codex", "m", std::nullopt};
    auto added = runtime.block_on(service->add_agent(team_id, "u1", request));
    ASSERT_TRUE(added) << added.error().to_string();
    ASSERT_TRUE(wait_until([&] { return provisioning->held_warmups() == held_before + 1; }));
    ASSERT_FALSE(session->loops()->has(added->slot_id));
    const std::string text = "First words for Extra in " + team_id;
    auto sent =
        runtime.block_on(service->send_message_to_agent("u1", team_id, added->slot_id, text, std::nullopt));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(sent->status, api_types::team::TeamRunStatus::Accepted);
    provisioning->release_warmups();
    ASSERT_TRUE(wait_until([&] { return !turns->requests_for(added->slot_id).empty(); }));
    const auto first = turns->requests_for(added->slot_id).front();
    if (first.prompt.find(text) != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, kRounds);
  // Each round's wake was recorded before the loop ran.
  EXPECT_EQ(log.count("team wake recorded but event loop is not registered; pending wake retained"), kRounds);
}

}  // namespace
}  // namespace mirbex::team
