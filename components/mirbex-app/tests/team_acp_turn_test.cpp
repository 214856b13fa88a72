// A team whose lead is a real ACP agent CLI from the npm registry (Claude's
// ACP adapter, a custom agent of the catalogue), over the application's real
// services: the user's conversation with that agent is adopted as the lead's,
// a user message to the lead opens a run, the lead's loop claims the wake,
// a teammate's mail is mirrored into the lead's conversation, the turn runs
// through the conversation service and the agent's process against the
// loopback stand-in for its model service, the mail is read and the run
// completes; and a stop in the middle of the lead's turn cancels it in the
// agent. Runs again inside a network namespace that has only the loopback;
// skipped with a reason when the CLI, Node.js or the namespace is missing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "standin_llm.hpp"
#include "team_claude_agent.hpp"

namespace mirbex::app {
namespace {

using common::testing::wait_until;
using namespace std::chrono_literals;
namespace process_tree = common::process_tree;

// The agent CLI's own processes, started by this test's services (what it
// starts itself may come and go with its turns): each below the reaper
// that is the test's child.
std::vector<process_tree::ProcessIdentity> agent_cli_processes() {
  std::vector<process_tree::ProcessIdentity> found;
  std::vector<pid_t> started;
  for (const pid_t reaper : process_tree::children_of(::getpid())) {
    const auto below = process_tree::children_of(reaper);
    started.insert(started.end(), below.begin(), below.end());
  }
  for (const pid_t pid : started) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    bool agent = false;
    for (std::string arg; std::getline(in, arg, '\0');)
      agent = agent || arg.find("claude-agent-acp/") != std::string::npos;
    if (!agent) continue;
    if (auto identity = process_tree::identity_of(pid)) found.push_back(std::move(*identity));
  }
  return found;
}

// A team whose only slot, the lead, is the user's conversation with the
// agent CLI, adopted; the agent's state in a home folder of the test's own.
class TeamAcpTurn : public ::testing::Test {
 protected:
  // Skips the test with its reason, or runs it again inside a private network.
  void run_in_private_network() {
    if (auto why = ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(ai_agent::testing::rerun_this_test_in_private_network(), 0) << "the run in the private network";
  }

  void open() {
    // The agent's environment starts from the login shell's: a plain shell
    // keeps the machine's start files out, and its settings are looked for
    // in an empty home.
    env.set("SHELL", "/bin/sh");
    env.set("HOME", home.path.string());
    ASSERT_NO_FATAL_FAILURE(team.open(std::nullopt));
    ASSERT_NO_FATAL_FAILURE(testing::register_team_claude(team, home.path, llm.base_url()));
    lead = testing::adopt_team_claude(team, "lead-slot", "Lead", team::TeammateRole::Lead);
    ASSERT_FALSE(lead.conversation_id.empty());
    // Ada, a teammate without a loop of its own here, only writes to the lead.
    ada = team::TeamAgent{"ada-slot",         "Ada",        team::TeammateRole::Teammate,
                          "ada-conversation", "claude",     "default",
                          std::nullopt,       std::nullopt, std::nullopt,
                          std::nullopt};
    ASSERT_NO_FATAL_FAILURE(team.start({lead, ada}, false));
    team.service->register_event_loop(team.team_id, lead.slot_id);
  }

  // The lead agent's mode as its runtime state stores it.
  std::string lead_agent_mode() {
    const auto& sessions = team.services->conversation_service()->acp_session_repo();
    auto state = team.rt.block_on(sessions->load_runtime_state(lead.conversation_id));
    return state && *state ? (*state)->current_mode_id.value_or("") : std::string();
  }

  void TearDown() override {
    if (!team.services || lead.conversation_id.empty()) return;
    team.rt.block_on(team.services->task_manager()->kill_and_wait(
        lead.conversation_id, ai_agent::AgentKillReason::ConversationDeleted));
  }

  common::testing::TempDir home{"mirbex-team-acp-home"};
  common::testing::ScopedEnv env;
  ai_agent::testing::StandinLlm llm{(home.path / "tool-target").string()};
  testing::RealTeam team;
  team::TeamAgent lead, ada;
};

TEST_F(TeamAcpTurn, AUserMessageToTheLeadRunsItsTurnThroughTheAgentCli) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open());
  auto received = team.services->event_bus()->subscribe();

  ASSERT_TRUE(team.rt.block_on(team.mailbox->write(team.team_id, lead.slot_id, ada.slot_id,
                                                   team::MailboxMessageType::Message, "The tests pass",
                                                   std::nullopt)));
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "[[stream]] Plan the release"));
  ASSERT_TRUE(wait_until([&] { return team.counted->calls() >= 1 && !team.run_open(); }, 180s));

  // The agent asked its model with the lead prompt and the user's mail (the
  // agent CLI's side requests, such as a title, may quote the mail alone).
  bool asked = false;
  for (const auto& request : llm.requests()) {
    if (!request.target.starts_with("/v1/messages")) continue;
    if (request.body.find("Plan the release") == std::string::npos) continue;
    if (request.body.find("# You are the Team Leader") == std::string::npos) continue;
    EXPECT_NE(request.body.find("Team: \\\"Alpha\\\""), std::string::npos) << request.body.substr(0, 600);
    EXPECT_NE(request.body.find("- From `user` [message]: [[stream]] Plan the release"), std::string::npos);
    EXPECT_NE(request.body.find("- From `ada-slot` [message]: The tests pass"), std::string::npos);
    asked = true;
  }
  EXPECT_TRUE(asked) << "the model was never asked";
  EXPECT_EQ(team.counted->calls(), 1u);
  EXPECT_TRUE(team.unread(lead.slot_id).empty());
  std::vector<std::string> run_events;
  while (auto got = received.try_recv()) {
    if (*got && (*got)->name.starts_with("team.")) run_events.push_back((*got)->name);
  }
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(std::count(run_events.begin(), run_events.end(), "team.childTurnStarted"), 1);
  EXPECT_EQ(std::count(run_events.begin(), run_events.end(), "team.childTurnCompleted"), 1);
  EXPECT_EQ(run_events.back(), "team.runCompleted");
  // The agent's reply is the conversation's.
  bool replied = false;
  for (const auto& row : team.messages_of(lead.conversation_id))
    replied = replied || row.content.find("hello from the stand-in") != std::string::npos;
  EXPECT_TRUE(replied);
  // Ada's mail was mirrored into the lead's conversation, the user's was not
  // (the team routes project it when the user sends it).
  std::size_t mirrored = 0, users = 0;
  for (const auto& row : team.messages_of(lead.conversation_id)) {
    mirrored += row.content.find("[Ada] The tests pass") != std::string::npos ? 1 : 0;
    users += row.content.find("Plan the release") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(mirrored, 1u);
  EXPECT_EQ(users, 0u);
  // The agent runs in the team's full-auto mode for its backend.
  EXPECT_TRUE(wait_until([&] { return lead_agent_mode() == "bypassPermissions"; }, 60s)) << lead_agent_mode();

  EXPECT_TRUE(team.stop().empty());
}

// The team's mode switched while its lead's agent CLI is running: the mode
// goes to the agent's session and the agent's answer is kept as its mode;
// the lead's conversation stores the mode as sent (Ada has none here).
TEST_F(TeamAcpTurn, AModeSwitchReachesTheRunningAgentCli) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(team.store_row());
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "[[stream]] Plan the release"));
  ASSERT_TRUE(wait_until([&] { return team.counted->calls() >= 1 && !team.run_open(); }, 180s));

  EXPECT_TRUE(wait_until([&] { return lead_agent_mode() == "bypassPermissions"; }, 60s)) << lead_agent_mode();
  EXPECT_TRUE(team.services->task_manager()->get_task(lead.conversation_id).has_value());

  auto switched =
      team.rt.block_on(team.service->set_session_mode(team.team_id, testing::kRealTeamOwner, "plan"));
  EXPECT_TRUE(switched) << switched.error().to_string();
  // The agent's confirmed mode is stored behind the switch.
  EXPECT_TRUE(wait_until([&] { return lead_agent_mode() == "plan"; }, 60s)) << lead_agent_mode();
  EXPECT_EQ(team.stored_session_mode(lead.conversation_id), "plan");

  EXPECT_TRUE(team.stop().empty());
}

// A stop in the middle of the lead's turn on a real agent: the turn is
// cancelled as a user's cancel is, the agent drops its model request and the
// turn ends cancelled with the agent's answer: its processes still run when
// the turn has ended (an agent that ignored the cancel would have been
// killed to end it).
TEST_F(TeamAcpTurn, AStopInTheMiddleOfTheLeadsTurnCancelsItInTheAgent) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open());
  auto received = team.services->event_bus()->subscribe();
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "[[hang]] Take your time"));
  ASSERT_TRUE(wait_until([&] { return llm.hangs_started() >= 1; }, 180s))
      << "the agent never asked its model";

  const auto agents = agent_cli_processes();
  ASSERT_FALSE(agents.empty()) << "no agent CLI below the test";
  EXPECT_TRUE(team.stop().empty());
  EXPECT_TRUE(wait_until([&] { return llm.hangs_dropped() >= 1; }, 60s));
  EXPECT_TRUE(wait_until([&] { return team.turns->running() == 0; }, 60s));
  for (const auto& agent : agents)
    EXPECT_TRUE(process_tree::still_runs(agent)) << "agent process " << agent.pid << " was ended, not asked";
  EXPECT_EQ(testing::turn_outcomes(received, lead.conversation_id), std::vector<std::string>{"cancelled"});
}

}  // namespace
}  // namespace mirbex::app
