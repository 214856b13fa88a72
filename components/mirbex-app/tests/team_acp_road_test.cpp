// The road a new user takes with a team whose teammate is a real ACP agent
// CLI from the npm registry (Claude's ACP adapter, registered as a custom
// agent through the API), beside a built-in engine lead, on the real server
// over loopback HTTP and "/ws" with its SQLite file. The user's own
// conversation with the agent is adopted as the teammate's when the team is
// created. The engine lead answers from a stand-in model service of its own,
// the agent CLI from the loopback stand-in for Claude's model service.
//
// The team tools: the lead's message makes the teammate's agent start this
// server's "mcp-team-stdio" relay itself (handed to it as the "mirbex-team"
// MCP server), see the team tools among its model's tools, update a task
// and message the lead; a stop and a new start of the session rebuild the
// agent, whose old relay goes with it, and the server's stop leaves no
// relay running.
//
// The team routes: the team read back, a message to the lead answered in
// its conversation, a message to the teammate alone, a run cancelled (and
// cancelled again), the teammate's turn alone cancelled with the lead's
// notice, agents added, renamed and removed, the mode switched,
// the team found stopped and startable after a restart, and deleted.
//
// Both run again inside a network namespace that has only the loopback;
// skipped with a reason when the CLI, Node.js or the namespace is missing.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "conversation_e2e.hpp"
#include "team_e2e_support.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace team_acp_road_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
namespace real = mirbex::ai_agent::testing;

// The command-line arguments of each process below the server.
std::vector<std::pair<pid_t, std::vector<std::string>>> processes_below(const CoreServer& server) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  for (const pid_t pid : CoreServer::descendants(server.pid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    found.emplace_back(pid, std::move(args));
  }
  return found;
}

// The team relays below the server: processes started with the argument
// "mcp-team-stdio" (the agent CLI that starts one only names it inside its
// own arguments).
std::vector<pid_t> relays_running(const CoreServer& server) {
  std::vector<pid_t> found;
  for (const auto& [pid, args] : processes_below(server))
    if (std::find(args.begin(), args.end(), "mcp-team-stdio") != args.end()) found.push_back(pid);
  return found;
}

// The processes of the agent CLI below the server (its script and the
// program it starts both lie in its folder).
std::vector<pid_t> agents_running(const CoreServer& server) {
  std::vector<pid_t> found;
  for (const auto& [pid, args] : processes_below(server))
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& arg) { return arg.find("claude-agent-acp/") != std::string::npos; }))
      found.push_back(pid);
  return found;
}

// The relays that the agent CLI started itself: those below its processes.
std::vector<pid_t> agent_relays(const CoreServer& server) {
  const auto relays = relays_running(server);
  std::vector<pid_t> found;
  for (const pid_t agent : agents_running(server))
    for (const pid_t below : CoreServer::descendants(agent))
      if (std::find(relays.begin(), relays.end(), below) != relays.end() &&
          std::find(found.begin(), found.end(), below) == found.end())
        found.push_back(below);
  return found;
}

// The requests of the agent CLI's main loop (those that offer the model
// tools; side requests such as a title offer none).
std::vector<Json> main_requests(const real::StandinLlm& llm) {
  std::vector<Json> found;
  for (const auto& request : llm.requests()) {
    if (!request.target.starts_with("/v1/messages")) continue;
    Json body = json_of(request.body);
    if (body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty())
      found.push_back(std::move(body));
  }
  return found;
}

// The names of the tools the first main request that holds `text` offered.
std::vector<std::string> tools_offered_with(const real::StandinLlm& llm, const std::string& text) {
  std::vector<std::string> names;
  for (const auto& body : main_requests(llm)) {
    if (body["messages"].dump().find(text) == std::string::npos) continue;
    for (const auto& tool : body["tools"]) names.push_back(tool.value("name", ""));
    break;
  }
  return names;
}

// The result the agent CLI handed its model for the tool call `call_id`
// (null while none came).
Json tool_result_of(const real::StandinLlm& llm, const std::string& call_id) {
  for (const auto& body : main_requests(llm))
    for (const auto& message : body["messages"])
      if (message.contains("content") && message["content"].is_array())
        for (const auto& block : message["content"])
          if (block.is_object() && block.value("type", "") == "tool_result" &&
              block.value("tool_use_id", "") == call_id)
            return block;
  return Json();
}

// The events named `name` of the team `team_id` (and of the run
// `team_run_id`, when given).
std::vector<Json> team_events(const EventSocket& events, const std::string& name, const std::string& team_id,
                              const std::string& team_run_id = {}) {
  std::vector<Json> found;
  for (const auto& m : events.messages()) {
    if (m.value("name", "") != name || !m["data"].is_object()) continue;
    const auto& data = m["data"];
    if (data.value("team_id", "") != team_id) continue;
    if (!team_run_id.empty() && data.value("team_run_id", "") != team_run_id) continue;
    found.push_back(m);
  }
  return found;
}

bool team_event_came(const EventSocket& events, const std::string& name, const std::string& team_id,
                     const std::string& team_run_id = {}) {
  return wait_until([&] { return !team_events(events, name, team_id, team_run_id).empty(); }, 60s);
}

// The agent slot of `team` (a team record) named `name` (null when none).
Json slot_named(const Json& team, const std::string& name) {
  for (const auto& agent : team["agents"])
    if (agent.value("name", "") == name) return agent;
  return Json();
}

class TeamAcpRoad : public ::testing::Test {
 protected:
  // Skips the test with its reason, or runs it again inside a private network.
  void run_in_private_network() {
    if (auto why = real::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(real::rerun_this_test_in_private_network(), 0) << "the run in the private network";
  }

  // The server, the agent CLI (Claude's unless `cli` names another, with
  // the team backend `backend`) registered as a user registers it, the
  // user's conversation with it, and the team of the engine lead and that
  // conversation as the teammate.
  void open(const std::string& cli = "claude-agent-acp", const std::string& backend = "claude") {
    ::signal(SIGPIPE, SIG_IGN);
    lead_llm.set_fallback(ScriptedReply::text_reply("The lead is on it."));
    ASSERT_NO_FATAL_FAILURE(server.start());
    server.add_provider("anthropic", lead_llm.base_url(), R"(["lead-model"])");
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events->upgraded());

    const auto found = std::find_if(real::kRealAgents.begin(), real::kRealAgents.end(),
                                    [&](const auto& agent) { return agent.name == cli; });
    ASSERT_NE(found, real::kRealAgents.end());
    const auto command = real::real_agent_command(*found, home.path, agent_llm.base_url(), home.path);
    Json env = Json::array();
    // The agent runs in the mode the team gives it.
    for (const auto& [name, value] : command.env)
      if (name != "INITIAL_AGENT_MODE") env.push_back({{"name", name}, {"value", value}});
    // A failing model service is given up at once instead of after retries.
    env.push_back({{"name", "CLAUDE_CODE_MAX_RETRIES"}, {"value", "0"}});
    const Json agent = {
        {"name", cli + " over the stand-in"}, {"command", command.command}, {"args", command.args}, {"env", env}};
    const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
    ASSERT_EQ(made.status, 200) << made.body;
    agent_id = json_of(made.body)["data"].value("id", "");
    ASSERT_FALSE(agent_id.empty()) << made.body;
    const auto own = server.create_conversation(
        Json{{"type", "acp"}, {"name", "Claude"}, {"extra", {{"agent_id", agent_id}}}}.dump());
    ASSERT_FALSE(own.empty());

    const Json body = {{"name", "Alpha"},
                       {"agents",
                        {{{"name", "Lead"}, {"role", "lead"}, {"backend", "mirbex"}, {"model", "lead-model"}},
                         {{"name", "Mate"},
                          {"role", "teammate"},
                          {"backend", backend},
                          {"model", "default"},
                          {"custom_agent_id", agent_id},
                          {"conversation_id", own}}}}};
    const auto created = server.send(RequestBuilder::post("/api/teams").json(body.dump()));
    ASSERT_EQ(created.status, 201) << created.body;
    const auto team = json_of(created.body)["data"];
    team_id = team.value("id", "");
    ASSERT_EQ(team["agents"].size(), 2u) << team.dump();
    const auto lead = slot_named(team, "Lead");
    const auto mate = slot_named(team, "Mate");
    ASSERT_TRUE(lead.is_object() && mate.is_object()) << team.dump();
    lead_slot = lead["slot_id"];
    lead_conversation = lead["conversation_id"];
    mate_slot = mate["slot_id"];
    mate_conversation = mate["conversation_id"];
    EXPECT_EQ(mate_conversation, own) << "the user's conversation was not adopted";
  }

  // Sends `content` to the lead (`slot` empty) or to one agent; the run's id.
  std::string send(const std::string& content, const std::string& slot = {}) const {
    const std::string path =
        "/api/teams/" + team_id + (slot.empty() ? "" : "/agents/" + slot) + "/messages";
    const auto sent = server.send(RequestBuilder::post(path).json(Json{{"content", content}}.dump()));
    EXPECT_EQ(sent.status, 200) << sent.body;
    const auto ack = json_of(sent.body)["data"];
    EXPECT_EQ(ack.value("status", ""), "accepted") << sent.body;
    EXPECT_EQ(ack.value("target_slot_id", ""), slot.empty() ? lead_slot : slot) << sent.body;
    return ack.value("team_run_id", "");
  }

  Json team_read_back() const {
    const auto got = server.send(RequestBuilder::get("/api/teams/" + team_id));
    EXPECT_EQ(got.status, 200) << got.body;
    return json_of(got.body)["data"];
  }

  // The mode the conversation's route answers.
  std::string mode_of(const std::string& conversation) const {
    const auto got = server.send(RequestBuilder::get("/api/conversations/" + conversation + "/mode"));
    return json_of(got.body)["data"].value("mode", "");
  }

  // The session mode stored in the conversation's settings.
  std::string stored_session_mode(const std::string& conversation) const {
    const auto extra =
        server.database().query_scalar<std::string>("SELECT extra FROM conversations WHERE id = ?", conversation);
    if (!extra || !*extra) return "no row";
    return json_of(**extra).value("session_mode", "");
  }

  // The teammate's model makes it send the lead a message through the team
  // tools (Codex only): the call is let through unasked. With `lead_asks`
  // the engine lead's own team tool call is put to the user first, who
  // allows it.
  void calls_a_team_tool_unasked(bool lead_asks = false);

  void TearDown() override { (void)mirbex::common::testing::kill_found(left_behind); }

  mirbex::common::testing::TempDir tmp{"mirbex-e2e-team-acp"};
  mirbex::common::testing::TempDir home{"mirbex-e2e-team-acp-home"};
  real::StandinLlm agent_llm{(home.path / "unused").string()};
  StandInLlm lead_llm;
  CoreServer server{tmp.path, {"HOME=" + home.path.string(), "SHELL=/bin/sh"}};
  std::unique_ptr<EventSocket> events;
  std::string agent_id, team_id, lead_slot, lead_conversation, mate_slot, mate_conversation;
  // Killed by the tear-down should the test fail (held as found: a pid of
  // one gone may name another test's program by then).
  std::vector<mirbex::common::testing::FoundProcess> left_behind;
  void leave(const std::vector<pid_t>& pids) {
    for (auto& process : mirbex::common::testing::found_processes(pids)) left_behind.push_back(std::move(process));
  }
};

TEST_F(TeamAcpRoad, TheClaudeTeammateCallsTheTeamToolsThroughTheRelayItStarts) {
  if (!mirbex::common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open());

  const std::string task_id = "task-changelog";
  ASSERT_TRUE(put_pending_task(server, team_id, task_id, "Changelog", mate_slot));

  lead_llm.push(ScriptedReply::tools({{"lead_1",
                                       "team_send_message",
                                       {{"to", "Mate"},
                                        {"message", "[[team-tools]] task-changelog Please draft the changelog"}}}}));
  const std::string run_id = send("Plan the launch");

  // The teammate's agent read the lead's message with the team tools among
  // its model's tools, as Claude names the tools of an MCP server.
  ASSERT_TRUE(wait_until([&] { return !tools_offered_with(agent_llm, "Please draft the changelog").empty(); },
                         60s))
      << "the teammate's agent never asked its model with the lead's message";
  const auto offered = tools_offered_with(agent_llm, "Please draft the changelog");
  std::vector<std::string> team_tools;
  for (const auto& name : offered)
    if (name.starts_with("mcp__mirbex-team__")) team_tools.push_back(name);
  std::sort(team_tools.begin(), team_tools.end());
  const std::vector<std::string> expected_tools = {
      "mcp__mirbex-team__team_describe_assistant", "mcp__mirbex-team__team_list_models",
      "mcp__mirbex-team__team_members",            "mcp__mirbex-team__team_rename_agent",
      "mcp__mirbex-team__team_send_message",       "mcp__mirbex-team__team_shutdown_agent",
      "mcp__mirbex-team__team_spawn_agent",        "mcp__mirbex-team__team_task_create",
      "mcp__mirbex-team__team_task_list",          "mcp__mirbex-team__team_task_update"};
  EXPECT_EQ(team_tools, expected_tools) << Json(offered).dump();
  // The agent started the relay itself, below its own process.
  EXPECT_FALSE(agent_relays(server).empty()) << "no mcp-team-stdio below the agent CLI";
  leave(relays_running(server));
  leave(agents_running(server));

  // Both calls went through the relay to the team and came back as results.
  ASSERT_TRUE(wait_until([&] { return tool_result_of(agent_llm, "toolu_team_2").is_object(); }, 60s))
      << "the message to the lead never answered";
  const auto updated = tool_result_of(agent_llm, "toolu_team_1");
  EXPECT_NE(updated.dump().find("Task 'task-changelog' updated"), std::string::npos) << updated.dump();
  EXPECT_FALSE(updated.value("is_error", false)) << updated.dump();
  const auto messaged = tool_result_of(agent_llm, "toolu_team_2");
  EXPECT_NE(messaged.dump().find("Message sent to lead"), std::string::npos) << messaged.dump();
  EXPECT_FALSE(messaged.value("is_error", false)) << messaged.dump();
  {
    mirbex::common::async::Runtime rt(1);
    const mirbex::db::SqliteTeamRepository tasks(server.database());
    const auto stored = rt.block_on(tasks.find_task_by_id(team_id, task_id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, "completed");
  }

  // The lead read the teammate's message, and the run completed.
  EXPECT_TRUE(wait_until([&] { return engine_asked_with(lead_llm, "Task task-changelog is done"); }, 60s))
      << "the lead never read the teammate's message";
  ASSERT_TRUE(team_event_came(*events, "team.runCompleted", team_id, run_id)) << "the run never completed";
  bool mate_turn = false;
  for (const auto& started : team_events(*events, "team.childTurnStarted", team_id, run_id))
    mate_turn = mate_turn || started["data"].value("slot_id", "") == mate_slot;
  EXPECT_TRUE(mate_turn) << "no child turn of the teammate on /ws";
  // As a client reads it: the teammate's mail in the lead's conversation, the
  // agent's closing reply in the teammate's.
  EXPECT_TRUE(wait_until(
      [&] { return stored_with(server.messages(lead_conversation), "Task task-changelog is done").is_object(); },
      60s))
      << server.messages(lead_conversation).dump();
  EXPECT_TRUE(wait_until(
      [&] { return stored_reply_text(server, mate_conversation).find("done") != std::string::npos; }, 60s))
      << server.messages(mate_conversation).dump();

  // A stop of the session leaves the agents' processes as they are; the
  // next start rebuilds them, and the relays of the old ones go with them.
  const auto before = mirbex::common::testing::found_processes(relays_running(server));
  EXPECT_EQ(server.send(RequestBuilder::del("/api/teams/" + team_id + "/session")).status, 200);
  EXPECT_EQ(server.send(RequestBuilder::post("/api/teams/" + team_id + "/session")).status, 200);
  for (const auto& relay : before)
    EXPECT_TRUE(relay.wait_gone(60000)) << "relay " << relay << " outlived its agent";
  EXPECT_TRUE(wait_until([&] { return !agent_relays(server).empty(); }, 60s))
      << "the rebuilt agent started no relay";
  const auto rebuilt = relays_running(server);
  const std::size_t running = rebuilt.size();
  leave(rebuilt);
  EXPECT_LE(running, before.size()) << "relays pile up over session restarts";

  // Stopping the server ends every relay with its agent.
  events.reset();
  server.stop();
  for (const auto& process : left_behind)
    EXPECT_TRUE(process.wait_gone(60000)) << process << " outlived the server";
}


// The output Codex handed its model for the function call `call_id` (empty
// while none came).
std::string function_output_of(const real::StandinLlm& llm, const std::string& call_id) {
  for (const auto& request : llm.requests()) {
    if (!request.target.starts_with("/v1/responses")) continue;
    const Json body = json_of(request.body);
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) continue;
    for (const auto& item : body["input"])
      if (item.is_object() && item.value("type", "") == "function_call_output" &&
          item.value("call_id", "") == call_id)
        return item.contains("output") ? item["output"].dump() : std::string("null");
  }
  return {};
}

// A Codex teammate in the team's full-access mode calls a team tool through
// the relay it starts: nobody is asked, the message lands in the lead's
// mailbox and wakes the lead.
TEST_F(TeamAcpRoad, TheCodexTeammatesTeamToolCallIsNotAskedInTheTeamsFullAccessMode) {
  if (!mirbex::common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open("codex-acp", "codex"));
  EXPECT_TRUE(wait_until([&] { return mode_of(mate_conversation) == "agent-full-access"; }, 60s))
      << mode_of(mate_conversation);
  ASSERT_NO_FATAL_FAILURE(calls_a_team_tool_unasked());
}

// The same with the team switched to codex's workspace-write mode. There the
// engine lead asks the user before its own team tool call (the question is
// listed in its conversation), and codex asks before it runs any MCP
// server's tool: a permission request that names only the call announced
// before it, whose raw input named the server. The team's own server is
// let through unasked there too.
TEST_F(TeamAcpRoad, TheCodexTeammatesTeamToolCallIsNotAskedInTheWorkspaceWriteMode) {
  if (!mirbex::common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open("codex-acp", "codex"));
  EXPECT_TRUE(wait_until([&] { return mode_of(mate_conversation) == "agent-full-access"; }, 60s))
      << mode_of(mate_conversation);
  const auto switched = server.send(
      RequestBuilder::post("/api/teams/" + team_id + "/session-mode").json(R"({"mode":"workspace-write"})"));
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_TRUE(wait_until([&] { return mode_of(mate_conversation) == "workspace-write"; }, 60s))
      << mode_of(mate_conversation);
  ASSERT_NO_FATAL_FAILURE(calls_a_team_tool_unasked(true));
}

void TeamAcpRoad::calls_a_team_tool_unasked(bool lead_asks) {
  lead_llm.push(ScriptedReply::tools(
      {{"lead_1", "team_send_message", {{"to", "Mate"}, {"message", "[[team-tools]] task-notes Write the notes"}}}}));
  const std::string run_id = send("Plan the launch");
  if (lead_asks) {
    // The engine lead asks before its own team tool call in this mode (its
    // MCP tools run unasked only in "yolo"): the question is listed in the
    // lead's conversation, and the user allows it once.
    Json asked;
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& m : events->of("message.stream", lead_conversation))
            if (m["data"].value("type", "") == "acp_permission") asked = m["data"];
          return asked.is_object();
        },
        60s))
        << "the lead's team tool call was never put to the user";
    EXPECT_EQ(asked["data"].value("action", ""), "team_send_message") << asked.dump();
    const auto listed =
        server.send(RequestBuilder::get("/api/conversations/" + lead_conversation + "/confirmations"));
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto questions = json_of(listed.body)["data"];
    ASSERT_EQ(questions.size(), 1u) << listed.body;
    EXPECT_EQ(questions[0].value("call_id", ""), "lead_1") << listed.body;
    const auto allowed = server.send(
        RequestBuilder::post("/api/conversations/" + lead_conversation + "/confirmations/" +
                             questions[0].value("call_id", "") + "/confirm")
            .json(Json{{"msg_id", asked["msg_id"]}, {"data", {{"value", "proceed_once"}}}}.dump()));
    ASSERT_EQ(allowed.status, 200) << allowed.body;
  }

  // Codex's model called the team tool, and its answer came back to the
  // model in the next request.
  ASSERT_TRUE(wait_until([&] { return !function_output_of(agent_llm, "toolu_team_1").empty(); }, 90s))
      << "the teammate's team tool call never answered; confirmations asked: "
      << server.send(RequestBuilder::get("/api/conversations/" + mate_conversation + "/confirmations")).body;
  leave(relays_running(server));
  const std::string output = function_output_of(agent_llm, "toolu_team_1");
  EXPECT_NE(output.find("Message sent to lead"), std::string::npos) << output;

  // Stored in the lead's mailbox, from the teammate.
  const auto mail = server.database().query_scalar<std::string>(
      "SELECT from_agent_id FROM mailbox WHERE team_id = ? AND to_agent_id = ? AND content LIKE ?", team_id,
      lead_slot, "%Task task-notes is done%");
  ASSERT_TRUE(mail && *mail) << "no mail for the lead";
  EXPECT_EQ(mail->value_or(""), mate_slot);

  // The lead was woken with it, and the run completed.
  EXPECT_TRUE(wait_until([&] { return engine_asked_with(lead_llm, "Task task-notes is done"); }, 60s))
      << "the lead never read the teammate's message";
  ASSERT_TRUE(team_event_came(*events, "team.runCompleted", team_id, run_id)) << "the run never completed";

  // The user was never asked.
  EXPECT_TRUE(events->of("confirmation.add", mate_conversation).empty())
      << Json(events->of("confirmation.add", mate_conversation)).dump();
  const auto pending =
      server.send(RequestBuilder::get("/api/conversations/" + mate_conversation + "/confirmations"));
  EXPECT_EQ(pending.status, 200) << pending.body;
  EXPECT_TRUE(json_of(pending.body)["data"].empty()) << pending.body;
}

TEST_F(TeamAcpRoad, TheTeamOfAnEngineLeadAndAClaudeTeammateThroughItsRoutes) {
  if (!mirbex::common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(team_event_came(*events, "team.created", team_id));
  EXPECT_TRUE(team_event_came(*events, "team.listChanged", team_id));

  // Read back: both slots as created, the teammate on the user's agent.
  auto team = team_read_back();
  EXPECT_EQ(team.value("name", ""), "Alpha");
  EXPECT_EQ(team.value("lead_agent_id", ""), lead_slot);
  const auto mate = slot_named(team, "Mate");
  EXPECT_EQ(mate.value("role", ""), "teammate");
  EXPECT_EQ(mate.value("backend", ""), "claude");
  EXPECT_EQ(mate.value("custom_agent_id", ""), agent_id);
  EXPECT_EQ(slot_named(team, "Lead").value("backend", ""), "mirbex");
  const auto listed = json_of(server.send(RequestBuilder::get("/api/teams")).body)["data"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("id", ""), team_id);
  // The teammate's agent runs in the team's full-auto mode for Claude.
  EXPECT_TRUE(wait_until([&] { return mode_of(mate_conversation) == "bypassPermissions"; }, 60s))
      << mode_of(mate_conversation);

  // A message to the lead: its run on "/ws", its reply in its conversation.
  const std::string first_run = send("Plan the launch");
  EXPECT_TRUE(team_event_came(*events, "team.runAccepted", team_id, first_run));
  ASSERT_TRUE(team_event_came(*events, "team.runCompleted", team_id, first_run)) << "the run never completed";
  EXPECT_NE(stored_reply_text(server, lead_conversation).find("The lead is on it."), std::string::npos)
      << stored_reply_text(server, lead_conversation);
  EXPECT_TRUE(stored_with(server.messages(lead_conversation), "Plan the launch").is_object());
  bool lead_turn = false;
  for (const auto& started : team_events(*events, "team.childTurnStarted", team_id, first_run))
    lead_turn = lead_turn || started["data"].value("slot_id", "") == lead_slot;
  EXPECT_TRUE(lead_turn) << "no child turn of the lead on /ws";

  // A message to the teammate alone: its agent answers in its conversation.
  const std::string second_run = send("[[stream]] Say hello", mate_slot);
  ASSERT_TRUE(team_event_came(*events, "team.runCompleted", team_id, second_run)) << "the run never completed";
  EXPECT_TRUE(wait_until(
      [&] {
        return stored_reply_text(server, mate_conversation).find("hello from the stand-in") != std::string::npos;
      },
      60s))
      << server.messages(mate_conversation).dump();
  bool mate_turn = false;
  for (const auto& started : team_events(*events, "team.childTurnStarted", team_id, second_run))
    mate_turn = mate_turn || started["data"].value("slot_id", "") == mate_slot;
  EXPECT_TRUE(mate_turn);

  // A run cancelled in the middle of the teammate's turn: the agent drops its
  // model request, the run settles cancelled; the run is gone for a second
  // cancel.
  const std::string hung_run = send("[[hang]] Take your time", mate_slot);
  ASSERT_TRUE(wait_until([&] { return agent_llm.hangs_started() >= 1; }, 60s))
      << "the teammate's agent never asked its model";
  const std::string cancel_path = "/api/teams/" + team_id + "/runs/" + hung_run + "/cancel";
  const auto cancelled = server.send(RequestBuilder::post(cancel_path).json("{}"));
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_TRUE(team_event_came(*events, "team.runCancelled", team_id, hung_run));
  EXPECT_TRUE(wait_until([&] { return agent_llm.hangs_dropped() >= 1; }, 60s)) << "the agent kept streaming";
  const auto again = server.send(RequestBuilder::post(cancel_path).json("{}"));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(json_of(again.body).value("error", ""), "no active team run to cancel") << again.body;
  EXPECT_EQ(team_events(*events, "team.runCancelled", team_id, hung_run).size(), 1u);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& ended : events->of("turn.completed", mate_conversation))
          if (ended["data"].value("outcome", "") == "cancelled") return true;
        return false;
      },
      60s))
      << "the teammate's turn did not end cancelled";

  // The teammate's turn alone cancelled: the lead hears of it.
  const std::string interrupted_run = send("[[hang]] Take your time again", mate_slot);
  ASSERT_TRUE(wait_until([&] { return agent_llm.hangs_started() >= 2; }, 60s))
      << "the teammate's agent never asked its model";
  const auto stopped = server.send(
      RequestBuilder::post("/api/teams/" + team_id + "/runs/" + interrupted_run + "/agents/" + mate_slot + "/cancel")
          .json("{}"));
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(team_event_came(*events, "team.childTurnCancelled", team_id, interrupted_run));
  EXPECT_TRUE(wait_until([&] { return agent_llm.hangs_dropped() >= 2; }, 60s)) << "the agent kept streaming";
  EXPECT_TRUE(wait_until([&] { return engine_asked_with(lead_llm, "was interrupted by the user"); }, 60s))
      << "the lead never heard of the interruption";
  EXPECT_TRUE(team_event_came(*events, "team.runCompleted", team_id, interrupted_run));

  // Agents added, renamed and removed.
  const auto added = server.send(
      RequestBuilder::post("/api/teams/" + team_id + "/agents")
          .json(R"({"name":"Scout","role":"teammate","backend":"mirbex","model":"lead-model"})"));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string scout = json_of(added.body)["data"].value("slot_id", "");
  ASSERT_FALSE(scout.empty()) << added.body;
  EXPECT_TRUE(team_event_came(*events, "team.agentSpawned", team_id));
  const auto renamed = server.send(
      RequestBuilder::patch("/api/teams/" + team_id + "/agents/" + scout + "/name").json(R"({"name":"Ranger"})"));
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(team_event_came(*events, "team.agentRenamed", team_id));
  team = team_read_back();
  EXPECT_EQ(team["agents"].size(), 3u) << team.dump();
  EXPECT_EQ(slot_named(team, "Ranger").value("slot_id", ""), scout) << team.dump();
  const auto removed = server.send(RequestBuilder::del("/api/teams/" + team_id + "/agents/" + scout));
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(team_event_came(*events, "team.agentRemoved", team_id));
  team = team_read_back();
  EXPECT_EQ(team["agents"].size(), 2u) << team.dump();
  EXPECT_TRUE(slot_named(team, "Ranger").is_null()) << team.dump();

  // The mode switched: the teammate's running agent takes it, and both
  // conversations store it as sent (the engine lead, which has no mode of
  // that name, runs in its default one).
  const auto switched =
      server.send(RequestBuilder::post("/api/teams/" + team_id + "/session-mode").json(R"({"mode":"plan"})"));
  EXPECT_EQ(switched.status, 200) << switched.body;
  EXPECT_TRUE(wait_until([&] { return mode_of(mate_conversation) == "plan"; }, 60s))
      << mode_of(mate_conversation);
  EXPECT_EQ(stored_session_mode(mate_conversation), "plan");
  EXPECT_EQ(stored_session_mode(lead_conversation), "plan");

  // After a restart the team is there and stopped (no agent runs for it);
  // starting it brings its agent back, and the teammate answers again.
  events.reset();
  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start());
  events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events->upgraded());
  team = team_read_back();
  EXPECT_EQ(team["agents"].size(), 2u) << team.dump();
  EXPECT_TRUE(agents_running(server).empty());
  EXPECT_TRUE(relays_running(server).empty());
  const auto started = server.send(RequestBuilder::post("/api/teams/" + team_id + "/session"));
  EXPECT_EQ(started.status, 200) << started.body;
  const std::string after_restart = send("[[stream]] Still there?", mate_slot);
  ASSERT_TRUE(team_event_came(*events, "team.runCompleted", team_id, after_restart)) << "the run never completed";
  EXPECT_TRUE(wait_until(
      [&] {
        const auto text = stored_reply_text(server, mate_conversation);
        return text.find("hello from the stand-in") != text.rfind("hello from the stand-in");
      },
      60s))
      << server.messages(mate_conversation).dump();
  EXPECT_FALSE(agent_relays(server).empty()) << "the restarted agent has no relay";

  // Deleted: the team and its conversations are gone, and nothing of its
  // agents runs.
  EXPECT_EQ(server.send(RequestBuilder::del("/api/teams/" + team_id)).status, 200);
  EXPECT_TRUE(team_event_came(*events, "team.removed", team_id));
  EXPECT_EQ(server.send(RequestBuilder::get("/api/teams/" + team_id)).status, 404);
  EXPECT_EQ(server.send(RequestBuilder::get("/api/conversations/" + mate_conversation)).status, 404);
  EXPECT_TRUE(wait_until(
      [&] {
        return agents_running(server).empty() && relays_running(server).empty();
      },
      60s));
}

}  // namespace team_acp_road_tests
