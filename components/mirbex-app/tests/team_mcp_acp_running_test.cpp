// A running team that holds agent CLIs, over the application's real
// services: the lead's slot on the built-in engine against the engine's
// loopback stand-in model service, a teammate running Claude's ACP adapter
// (a custom agent of the catalogue) against the stand-in for its model
// service, and the session started by the team service (settings written,
// agents warmed up). A client speaking the team MCP endpoint's frames as the
// lead's agent would messages the teammate (its turn through the CLI reads
// the message), keeps the task board, spawns a teammate of the built-in
// Claude entry (its first turn, through the CLI, reads its welcome) and asks
// the first teammate to shut down: the teammate's own connection refuses
// once (the lead's turn reads the notice), then approves; the teammate is
// removed half a second later and its agent process ends. Runs again inside
// a network namespace that has only the loopback; skipped with a reason
// when the CLI, Node.js or the namespace is missing.

#include <gtest/gtest.h>

#include <fstream>

#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "standin_llm.hpp"
#include "team_claude_agent.hpp"

namespace mirbex::app {
namespace {

namespace fs = std::filesystem;
namespace acp_tool = runtime::acp_tool_runtime;
namespace process_tree = common::process_tree;
using common::testing::wait_until;
using namespace std::chrono_literals;

// The built-in Claude entry's tool and Node.js where the server keeps them
// once it has installed them, under its runtime folder: the tool root holds
// the installation scripts/install_acp_agents.sh made from the same kept
// project files (linked in, with the manifest the server writes beside it),
// Node.js is the build tree's. The entry's command-line program, which the
// tool brings, is put in `bin`.
void lay_out_managed_claude(const fs::path& bin) {
  const auto node_root = runtime::cache::node_runtime_root();
  ASSERT_TRUE(node_root);
  fs::create_directories(*node_root);
  fs::create_directory_symlink(ai_agent::testing::kRealAgentNode.parent_path().parent_path(),
                               *node_root / runtime::node_runtime::managed::platform_spec().directory_name());
  const auto tool = acp_tool::ManagedAcpTool::ClaudeAcp;
  const auto root = acp_tool::tool_root(tool, acp_tool::platform_spec());
  ASSERT_TRUE(root) << root.error().message;
  fs::create_directories(*root);
  fs::create_directory_symlink(ai_agent::testing::kRealAgentsDir / "claude-agent-acp" / "node_modules",
                               *root / "node_modules");
  const auto manifest = acp_tool::build_local_artifact_manifest(tool, *root);
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::ofstream(*root / "manifest.json") << acp_tool::manifest_text(*manifest);
  const auto ready = acp_tool::validate_tool_root(tool, *root, nullptr);
  ASSERT_TRUE(ready) << ready.error().message;
  fs::create_directories(bin);
  fs::create_symlink(acp_tool::platform_binary_path(tool, *root, acp_tool::platform_spec()), bin / "claude");
}

// The processes of the agent CLI started from the script below `folder`:
// the adapter's Node.js process and everything below it.
std::vector<process_tree::ProcessIdentity> agent_processes(const fs::path& folder) {
  std::vector<process_tree::ProcessIdentity> found;
  for (const pid_t pid : process_tree::descendants_of(::getpid())) {
    // "" for a process that ended meanwhile.
    const std::string line = process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (line.find((folder / "node_modules" / "@agentclientprotocol").string()) == std::string::npos) continue;
    if (auto self = process_tree::identity_of(pid)) found.push_back(*self);
    for (const pid_t below : process_tree::descendants_of(pid))
      if (auto identity = process_tree::identity_of(below)) found.push_back(*identity);
  }
  return found;
}

bool any_runs(const std::vector<process_tree::ProcessIdentity>& processes) {
  return std::any_of(processes.begin(), processes.end(), process_tree::still_runs);
}

class TeamMcpAcpRunningTeam : public ::testing::Test {
 protected:
  // The agent processes of the ACP slots go with the test, whatever failed.
  void TearDown() override {
    if (!team.services) return;
    for (const auto& conversation : acp_conversations)
      team.rt.block_on(team.services->task_manager()->kill_and_wait(
          conversation, ai_agent::AgentKillReason::ConversationDeleted));
  }

  // Whether the stand-in for Claude's model service was asked, in a turn
  // (a streamed request, not a side question), with `text`.
  bool claude_asked(const std::string& text) const {
    for (const auto& request : claude_llm.requests()) {
      if (!request.target.starts_with("/v1/messages")) continue;
      const Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("stream", false) && request.body.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  bool engine_asked(const std::string& text) const {
    for (const auto& request : engine_llm.requests())
      if (request.body.dump().find(text) != std::string::npos) return true;
    return false;
  }
  // Whether the conversation holds the stand-in's streamed answer.
  bool answered_in(const std::string& conversation_id) {
    for (const auto& row : team.messages_of(conversation_id))
      if (row.content.find("hello from the stand-in") != std::string::npos) return true;
    return false;
  }

  common::testing::TempDir home{"mirbex-team-mcp-acp-home"};
  common::testing::ScopedEnv env;
  engine_agent::testing::StandInLlm engine_llm;
  ai_agent::testing::StandinLlm claude_llm{(home.path / "tool-target").string()};
  testing::RealTeam team;
  std::vector<std::string> acp_conversations;
};

TEST_F(TeamMcpAcpRunningTeam, TheLeadsToolsDriveATeamWithAgentClis) {
  if (!common::testing::in_private_network()) {
    if (auto why = ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(ai_agent::testing::rerun_this_test_in_private_network(), 0) << "the run in the private network";
    return;
  }
  // The agents start this server's executable (here: this test program) as
  // their team relay, which must then run no tests of its own. The agents'
  // environment starts from the login shell's (a plain shell keeps the
  // machine's start files out) and the server's: the built-in Claude entry
  // finds the stand-in and its settings folder there, and its command-line
  // program on PATH.
  env.set("GTEST_FILTER", "-*");
  env.set("SHELL", "/bin/sh");
  env.set("HOME", home.path.string());
  for (const auto& [name, value] : ai_agent::testing::claude_launch(home.path, claude_llm.base_url()).env)
    env.set(name, value);
  env.set("CLAUDE_CODE_MAX_RETRIES", "0");
  const fs::path bin = home.path / "bin";
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  engine_llm.set_fallback(engine_agent::testing::ScriptedReply::text_reply("Noted."));

  ASSERT_NO_FATAL_FAILURE(team.open(engine_llm.base_url()));
  // The runtime folder below the data folder, as the server keeps it.
  runtime::cache::init(team.dir.path);
  ASSERT_NO_FATAL_FAILURE(lay_out_managed_claude(bin));
  ASSERT_NO_FATAL_FAILURE(testing::register_team_claude(team, home.path, claude_llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = testing::adopt_team_claude(team, "mate-slot", "Mate", team::TeammateRole::Teammate);
  ASSERT_FALSE(mate.conversation_id.empty());
  acp_conversations.push_back(mate.conversation_id);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead, mate}));
  ASSERT_NO_FATAL_FAILURE(team.hold_run_open(lead));
  const auto& session = team.session;
  const auto as_lead = team.connect_as(lead);

  // The teammate's turn, through its CLI, reads the lead's message.
  EXPECT_EQ(
      as_lead->tool_text(2, "team_send_message", {{"to", "Mate"}, {"message", "Please draft the changelog"}}),
      "Message sent to Mate");
  EXPECT_TRUE(wait_until([&] { return claude_asked("[message]: Please draft the changelog"); }, 60s))
      << "the teammate's agent never read the lead's message";
  EXPECT_TRUE(wait_until([&] { return answered_in(mate.conversation_id); }, 60s));

  EXPECT_EQ(as_lead->tool_text(3, "team_task_create", {{"subject", "Changelog"}, {"owner", mate.slot_id}}),
            "Task 'Changelog' created");
  auto tasks = team.rt.block_on(session->scheduler()->list_tasks());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1U);
  EXPECT_EQ(tasks->front().owner, mate.slot_id);
  EXPECT_EQ(
      as_lead->tool_text(4, "team_task_update", {{"task_id", tasks->front().id}, {"status", "completed"}}),
      "Task '" + tasks->front().id + "' updated");
  EXPECT_NE(as_lead->tool_text(5, "team_task_list", Json::object()).find(R"("status": "completed")"),
            std::string::npos);

  // A teammate of the built-in Claude entry, its tool from the runtime
  // folder: its first turn, through its CLI, reads its welcome.
  const std::string spawned = as_lead->tool_text(
      6, "team_spawn_agent", {{"name", "Scout"}, {"agent_type", "claude"}, {"model", "default"}});
  ASSERT_TRUE(spawned.starts_with("Agent 'Scout' spawned (slot_id=")) << spawned;
  const std::string scout_slot =
      spawned.substr(spawned.find('=') + 1, spawned.size() - spawned.find('=') - 2);
  auto scout = team.rt.block_on(session->scheduler()->get_agent(scout_slot));
  ASSERT_TRUE(scout) << scout.error().to_string();
  acp_conversations.push_back(scout->conversation_id);
  EXPECT_EQ(scout->backend, "claude");
  EXPECT_TRUE(wait_until([&] { return claude_asked("You have been spawned as a teammate."); }, 60s))
      << "the spawned teammate's agent never read its welcome";
  EXPECT_TRUE(wait_until([&] { return answered_in(scout->conversation_id); }, 60s));
  const auto tool_root = acp_tool::tool_root(acp_tool::ManagedAcpTool::ClaudeAcp, acp_tool::platform_spec());
  ASSERT_TRUE(tool_root);
  const auto scout_processes = agent_processes(*tool_root);
  EXPECT_TRUE(any_runs(scout_processes)) << "the spawned teammate's agent runs from the runtime folder";
  const auto mate_processes = agent_processes(ai_agent::testing::kRealAgentsDir / "claude-agent-acp");
  ASSERT_TRUE(any_runs(mate_processes)) << "the teammate's agent is not running";

  // The shutdown handshake, the teammate answering on its own connection;
  // its agent reads the request.
  const auto as_mate = team.connect_as(mate);
  EXPECT_EQ(
      as_lead->tool_text(7, "team_shutdown_agent", {{"slot_id", "Mate"}, {"reason", "The release is out"}}),
      "Shutdown request sent to agent 'mate-slot'");
  EXPECT_TRUE(wait_until([&] { return claude_asked("The release is out"); }, 60s))
      << "the teammate's agent never read the shutdown request";
  EXPECT_EQ(as_mate->tool_text(2, "team_send_message",
                               {{"to", "lead"}, {"message", "shutdown_rejected: still writing"}}),
            "shutdown_rejected: still writing");
  EXPECT_TRUE(
      wait_until([&] { return engine_asked("Teammate 'Mate' declined shutdown: still writing"); }, 60s))
      << "the refusal never reached the lead";
  EXPECT_TRUE(any_runs(mate_processes));

  EXPECT_EQ(as_lead->tool_text(8, "team_shutdown_agent", {{"slot_id", "Mate"}}),
            "Shutdown request sent to agent 'mate-slot'");
  const auto approved = std::chrono::steady_clock::now();
  EXPECT_EQ(as_mate->tool_text(3, "team_send_message", {{"to", "lead"}, {"message", "shutdown_approved"}}),
            R"({"status":"shutdown_approved_received"})");
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until(
      [&] {
        auto stored = team.rt.block_on(team.service->load_owned_team(team.team_id, testing::kRealTeamOwner));
        if (!stored) return false;
        left.clear();
        for (const auto& agent : stored->agents) left.push_back(agent.name);
        return left.size() == 2;
      },
      60s));
  EXPECT_GE(std::chrono::steady_clock::now() - approved, 500ms) << "removed before the half second";
  EXPECT_EQ(left, (std::vector<std::string>{"Lead", "Scout"}));
  // The list is stored first, then the removed slot's conversation goes.
  EXPECT_TRUE(wait_until([&] { return team.stored_session_mode(mate.conversation_id) == "no conversation"; }, 60s))
      << team.stored_session_mode(mate.conversation_id);
  EXPECT_TRUE(wait_until([&] { return !any_runs(mate_processes); }, 60s))
      << "the removed teammate's agent is still running";
  EXPECT_TRUE(any_runs(scout_processes));

  team.stop();
  team.drain();
}

}  // namespace
}  // namespace mirbex::app
