// A conversation with a real ACP agent CLI from the npm registry (Claude's
// ACP adapter, registered as a custom agent through the API as a user would),
// run by the real server against the loopback stand-in for its model
// service: create, send, the reply streamed on "/ws" and closed by one
// "turn.completed", the history read back after a restart; a reply that
// keeps asking for the scheduled-job list and its four follow-ups; a reply
// that schedules a job, parked as a card the user approves; then the
// roads that fail: the model service answering 500, an agent command that
// does not exist, a cancel mid-turn with a second send meanwhile, the server
// killed mid-turn; and an agent of our own that does not hear the cancel. The
// tests of the CLI run again inside a network namespace that has only the
// loopback; skipped with a reason when the CLI, Node.js or the namespace is
// missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "conversation_e2e.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "standin_llm.hpp"

namespace conversation_e2e_acp_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
namespace common = mirbex::common;

const fs::path kNode =
    fs::path(MIRBEX_NODE_FIXTURE_DIR) / "node" / "node-v24.11.0-linux-x64" / "bin" / "node";
const fs::path kAgent = fs::path(MIRBEX_ACP_AGENTS_DIR) / "claude-agent-acp";
const fs::path kEntry =
    kAgent / "node_modules" / "@agentclientprotocol" / "claude-agent-acp" / "dist" / "index.js";

// Runs the calling test again inside a private network (and returns from
// it), or skips it with the reason it cannot.
#define MIRBEX_RUN_IN_PRIVATE_NETWORK()                                                                 \
  do {                                                                                                  \
    if (!common::testing::in_private_network()) {                                                       \
      if (!fs::exists(kAgent / ".installed"))                                                           \
        GTEST_SKIP() << "the ACP agent CLIs are not installed in " << kAgent.parent_path()              \
                     << " (scripts/install_acp_agents.sh)";                                             \
      if (!common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR))                            \
        GTEST_SKIP() << common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);                 \
      if (!common::testing::private_network_available())                                                \
        GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";              \
      const auto* info_ = ::testing::UnitTest::GetInstance()->current_test_info();                      \
      ASSERT_EQ(common::testing::rerun_in_private_network(std::string(info_->test_suite_name()) + "." + \
                                                          info_->name()),                               \
                0)                                                                                      \
          << "the run in the private network";                                                          \
      return;                                                                                           \
    }                                                                                                   \
  } while (false)

class AcpConversation : public ::testing::Test {
 protected:
  // Starts the server, registers the agent CLI pointed at `base_url` (the
  // stand-in unless given) under `command`, and creates a conversation.
  void open(const std::string& command = kNode.string(), std::string base_url = {}) {
    if (base_url.empty()) base_url = llm.base_url();
    fs::create_directories(home);
    const Json env = {{"HOME", home.string()},
                      {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
                      {"ANTHROPIC_BASE_URL", base_url},
                      {"ANTHROPIC_API_KEY", "standin-key"},
                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                      {"IS_SANDBOX", "1"},
                      // A failing model service is given up at once instead
                      // of after minutes of retries.
                      {"CLAUDE_CODE_MAX_RETRIES", "0"}};
    open_with("Claude over the stand-in", command, Json::array({kEntry.string()}), env);
  }
  // The same with any agent command: `env` maps names to values.
  void open_with(const std::string& name, const std::string& command, const Json& args, const Json& env) {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(server.start());
    Json entries = Json::array();
    for (const auto& [key, value] : env.items()) entries.push_back({{"name", key}, {"value", value}});
    const Json agent = {{"name", name}, {"command", command}, {"args", args}, {"env", entries}};
    const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string agent_id = json_of(made.body)["data"].value("id", "");
    ASSERT_FALSE(agent_id.empty()) << made.body;
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events->upgraded());
    id = server.create_conversation(
        Json{{"type", "acp"}, {"name", "e2e"}, {"extra", {{"agent_id", agent_id}}}}.dump());
    ASSERT_FALSE(id.empty());
  }

  // A send that the server accepted; its reply's data.
  Json accepted(const std::string& content) const {
    const auto reply = server.send_message(id, Json{{"content", content}}.dump());
    EXPECT_EQ(reply.status, 202) << reply.body;
    return json_of(reply.body)["data"];
  }

  // A turn whose model service stream has begun and then holds; its id
  // ("" when it did not get there).
  std::string hung_turn(const std::string& content) {
    const auto turn_id = accepted(content).value("turn_id", "");
    const bool hung = common::testing::wait_until([&] { return llm.hangs_started() >= 1; }, 180s);
    EXPECT_TRUE(hung) << "the agent never reached the model service";
    return hung ? turn_id : std::string();
  }

  common::testing::TempDir tmp{"mirbex-e2e-acp"};
  fs::path home = tmp.path / "home";
  mirbex::ai_agent::testing::StandinLlm llm{(tmp.path / "unused").string()};
  CoreServer server{tmp.path, {"HOME=" + (tmp.path / "home").string()}};
  std::unique_ptr<EventSocket> events;
  std::string id;
};

TEST_F(AcpConversation, TheReplyStreamsEndsOkAndIsReadBackAfterARestart) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());
  const auto data = accepted("[[stream]] say hello");
  ASSERT_TRUE(data.is_object());
  auto done = events->wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_EQ(done["data"]["turn_id"], data["turn_id"]);
  EXPECT_NE(streamed_text(*events, id).find("hello from the stand-in"), std::string::npos)
      << streamed_text(*events, id);
  EXPECT_EQ(events->of("turn.completed", id).size(), 1u);

  events.reset();
  ASSERT_NO_FATAL_FAILURE(restart_and_expect_history(server, id, data["msg_id"], "[[stream]] say hello",
                                                     "hello from the stand-in"));
}

// A scheduled job of the conversation fires two seconds after it was made:
// its hidden prompt reaches the agent CLI in the job's mode, the reply is
// streamed and stored, "cron.job-executed" says "ok" with the trigger card,
// and the mode the conversation had before comes back after the turn.
TEST_F(AcpConversation, AScheduledRunReachesTheCliInTheJobsModeAndTheModeComesBack) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());
  const Json job = {{"name", "greeting"},
                    {"schedule", {{"kind", "at"}, {"at_ms", common::now_ms() + 2000}}},
                    {"message", "[[stream]] say hello"},
                    {"conversation_id", id},
                    {"agent_type", "acp"},
                    {"created_by", "user"},
                    {"agent_config", {{"backend", "custom"}, {"name", "Claude"}, {"mode", "acceptEdits"}}}};
  const auto made = server.send(RequestBuilder::post("/api/cron/jobs").json(job.dump()));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string job_id = json_of(made.body)["data"]["id"];
  auto done = events->wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_NE(streamed_text(*events, id).find("hello from the stand-in"), std::string::npos);
  EXPECT_NE(stored_reply_text(server, id).find("hello from the stand-in"), std::string::npos);
  // The job's result is published once the run has been handled, which may
  // come after the turn's end: wait for it rather than look once.
  bool ran = false;
  bool card = false;
  auto job_reported = [&] {
    for (const auto& m : events->messages()) {
      const auto& data = m["data"];
      if (m.value("name", "") == "cron.job-executed" && data.value("job_id", "") == job_id)
        ran = data.value("status", "") == "ok";
      if (m.value("name", "") == "conversation.artifact" && data.value("kind", "") == "cron_trigger")
        card = data.value("conversation_id", "") == id;
    }
    return ran && card;
  };
  EXPECT_TRUE(common::testing::wait_until(job_reported, 60s)) << "ran=" << ran << " card=" << card;
  const auto prompt = stored_with(server.messages(id), "[Scheduled Task Execution]");
  ASSERT_TRUE(prompt.is_object());
  EXPECT_EQ(prompt["hidden"], true);
  // The job's mode was applied before the send, and the earlier one is back.
  auto mode_now = [&] {
    return json_of(server.send(RequestBuilder::get("/api/conversations/" + id + "/mode")).body)["data"].value(
        "mode", "");
  };
  EXPECT_TRUE(common::testing::wait_until([&] { return mode_now() == "default"; }, 60s)) << mode_now();
  // The mode is back before the line saying so is written: wait for it.
  std::string log;
  auto read_log = [&] {
    log.clear();
    for (const auto& file : fs::directory_iterator(server.data() / "logs")) {
      std::ifstream in(file.path());
      log += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return log.find("Session mode set back after the cron run") != std::string::npos;
  };
  EXPECT_TRUE(common::testing::wait_until(read_log, 60s));
  EXPECT_NE(log.find("Applied cron session mode before execution"), std::string::npos);
  EXPECT_NE(log.find(R"("to_mode":"acceptEdits")"), std::string::npos);
  EXPECT_NE(log.find(R"("target":"mirbex_cron::executor")"), std::string::npos);
  EXPECT_NE(log.find("Session mode set back after the cron run"), std::string::npos);
}

// What the CLI sent to the model service for each send, in order: the text
// of the last user message of every request of its main loop. A send is
// told from the CLI's side requests (a title, a summary) by the tools it
// carries: the main loop offers the model its tools, side requests none;
// and the stand-in's replies call no tool, so each send takes one request.
std::vector<std::string> sends_seen(const mirbex::ai_agent::testing::StandinLlm& llm) {
  std::vector<std::string> sends;
  for (const auto& req : llm.requests()) {
    const Json body = json_of(req.body);
    if (!req.target.starts_with("/v1/messages") || !body.is_object() || !body.value("stream", false))
      continue;
    if (!body.contains("tools") || !body["tools"].is_array() || body["tools"].empty()) continue;
    if (!body.contains("messages") || !body["messages"].is_array()) continue;
    std::string text;
    for (auto m = body["messages"].rbegin(); m != body["messages"].rend() && text.empty(); ++m) {
      if (!m->is_object() || m->value("role", "") != "user" || !m->contains("content")) continue;
      const auto& content = (*m)["content"];
      if (content.is_string()) text = content.get<std::string>();
      if (content.is_array())
        for (const auto& block : content)
          if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
    }
    sends.push_back(text);
  }
  return sends;
}

// A reply that asks for the scheduled-job list is answered by a follow-up
// send with the result, and so on while the replies keep asking: the first
// send and four follow-ups under one turn, then the turn ends.
TEST_F(AcpConversation, AReplyThatKeepsListingScheduledJobsGetsFourFollowUpsThenTheTurnEnds) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());
  const auto data = accepted("[[list-jobs]] what jobs do I have?");
  ASSERT_TRUE(data.is_object());
  auto done = events->wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_EQ(done["data"]["turn_id"], data["turn_id"]);
  EXPECT_EQ(sends_seen(llm).size(), 5u) << "the first send and four follow-ups";

  // The next message is taken at once (nothing is left running) and is the
  // sixth send: no fifth follow-up came after the turn's end either.
  const auto next = accepted("[[stream]] thanks");
  ASSERT_TRUE(next.is_object());
  ASSERT_TRUE(events->wait_for("turn.completed", id, 180s, 2).is_object()) << "the next turn did not end";
  EXPECT_EQ(events->of("turn.completed", id).size(), 2u);
  const auto sends = sends_seen(llm);
  ASSERT_EQ(sends.size(), 6u) << Json(sends).dump(1);
  EXPECT_NE(sends[0].find("[[list-jobs]] what jobs do I have?"), std::string::npos) << sends[0];
  for (std::size_t i = 1; i <= 4; ++i)
    EXPECT_TRUE(sends[i].starts_with("[System")) << "send " << i << ": " << sends[i];
  EXPECT_NE(sends[5].find("[[stream]] thanks"), std::string::npos) << sends[5];
  // The command itself is taken out of the reply the user keeps.
  const auto reply = events->of("message.stream", id);
  const bool stripped = std::any_of(reply.begin(), reply.end(), [](const Json& m) {
    const auto& d = m["data"];
    return d.value("replace", false) && d.contains("data") && d["data"].is_object() &&
           d["data"].value("content", "") == "Let me check.";
  });
  EXPECT_TRUE(stripped) << "no reply with the command taken out";
}

// A reply that asks for a scheduled job parks a confirmation card: nothing
// is scheduled until the user approves it over HTTP, and the agent is told
// so in the follow-up send.
TEST_F(AcpConversation, AReplyThatSchedulesAJobParksACardThatTheUserApproves) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(accepted("[[schedule-job]] remind me every morning").is_object());
  auto done = events->wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  const auto sends = sends_seen(llm);
  ASSERT_EQ(sends.size(), 2u) << Json(sends).dump(1);
  EXPECT_NE(sends[1].find("Cron job 'standin digest' is NOT scheduled yet"), std::string::npos) << sends[1];
  EXPECT_EQ(json_of(server.send(RequestBuilder::get("/api/cron/jobs")).body)["data"].size(), 0u);
  const auto cards =
      json_of(server.send(RequestBuilder::get("/api/conversations/" + id + "/artifacts")).body);
  ASSERT_EQ(cards["data"].size(), 1u) << cards.dump();
  const std::string card = cards["data"][0]["id"];
  EXPECT_EQ(cards["data"][0]["status"], "pending");
  const auto approved = server.send(RequestBuilder::post("/api/cron/confirmations/" + card + "/approve")
                                        .json(Json{{"conversation_id", id}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;
  const auto jobs = json_of(server.send(RequestBuilder::get("/api/cron/jobs")).body)["data"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["name"], "standin digest");
  EXPECT_EQ(jobs[0]["metadata"]["created_by"], "agent");
  EXPECT_EQ(jobs[0]["id"], json_of(approved.body)["data"]["cron_job_id"]);
}

// The command was there when the agent was registered (the route checks
// it) and is gone since, as after an uninstall.
TEST_F(AcpConversation, AnAgentCommandThatDoesNotExistEndsTheTurnWithTheSendFailureTip) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  const auto command = tmp.path / "bin" / "agent-node";
  fs::create_directories(command.parent_path());
  fs::create_symlink(kNode, command);
  ASSERT_NO_FATAL_FAILURE(open(command.string()));
  fs::remove(command);
  const auto data = accepted("anyone there?");
  ASSERT_TRUE(data.is_object());
  ASSERT_NO_FATAL_FAILURE(expect_failed_turn(*events, id, 120s, "send_failed"));
  const auto items = server.messages(id);
  EXPECT_TRUE(stored_with(items, "anyone there?").is_object()) << items.dump();
  EXPECT_TRUE(stored_with(items, "send_failed", "tips").is_object()) << items.dump();
}

TEST_F(AcpConversation, TheModelServiceAnswering500EndsTheTurnWithAnErrorTip) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  mirbex::http::testing::ScriptedServer failing([](const mirbex::http::testing::RecordedRequest&,
                                                   mirbex::http::testing::ScriptedConnection& conn) {
    const std::string body = R"({"type":"error","error":{"type":"api_error","message":"stand-in failure"}})";
    conn.send("HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  });
  ASSERT_NO_FATAL_FAILURE(open(kNode.string(), failing.url()));
  const auto data = accepted("fail please");
  ASSERT_TRUE(data.is_object());
  ASSERT_NO_FATAL_FAILURE(expect_failed_turn(*events, id, 120s));
  EXPECT_FALSE(failing.requests().empty());
}

TEST_F(AcpConversation, ACancelMidTurnEndsItCancelledAndASecondSendMeanwhileIs409) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string turn_id = hung_turn("[[hang]] take your time");
  ASSERT_FALSE(turn_id.empty());

  const auto second = server.send_message(id, R"({"content":"me too"})");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(json_of(second.body).value("code", ""), "CONFLICT");

  const auto cancelled = server.cancel(id, turn_id);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  auto done = events->wait_for("turn.completed", id, 60s);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "cancelled") << done.dump();
  EXPECT_TRUE(
      common::testing::wait_until([&] { return llm.hangs_dropped() >= 1; }, std::chrono::seconds(60)));
  // An agent that honours the cancel is not left to the 15 s drain watch: the
  // turn ended before it, so the watch never killed the agent.
  EXPECT_EQ(mirbex::app::testing::backend_log_text(server.data() / "logs")
                .find("ACP cancel did not drain before timeout"),
            std::string::npos);
  EXPECT_FALSE(stored_with(server.messages(id), "me too").is_object());
}

TEST_F(AcpConversation, AServerKilledMidTurnClosesTheTurnAsErrorAtTheNextStart) {
  MIRBEX_RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string turn_id = hung_turn("[[hang]] never finished");
  ASSERT_FALSE(turn_id.empty());
  events.reset();
  server.kill();

  ASSERT_NO_FATAL_FAILURE(server.start());
  // The cut turn is recorded failed, then continued once by the start; its
  // message hangs the model service again, so that turn is stopped here.
  std::string record;
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        record = server.turn_record(id);
        return record != "|" + turn_id + "|error";
      },
      60s))
      << record;
  events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events->upgraded());
  int ended = 0;
  if (const std::string running = record.substr(0, record.find('|')); !running.empty()) {
    const auto cancelled = server.cancel(id, running);
    EXPECT_EQ(cancelled.status / 100, 2) << cancelled.body;
    ASSERT_TRUE(events->wait_for("turn.completed", id, 60s).is_object());
    ended = 1;
  }
  const auto next = server.send_message(id, R"({"content":"[[stream]] still there?"})");
  ASSERT_EQ(next.status, 202) << next.body;
  auto done = events->wait_for("turn.completed", id, 180s, ended + 1);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump() << "\n"
                                           << mirbex::app::testing::backend_log_text(server.data() / "logs");
}

// An agent that does not hear the cancel is killed by the drain watch, 15 s
// after the cancel, and the turn still ends as cancelled. (No model service
// is reached, so no private network is needed.)
TEST_F(AcpConversation, AnAgentThatIgnoresTheCancelIsKilledAfter15sAndTheTurnEndsCancelled) {
  const auto pid_file = tmp.path / "deaf.pid";
  ASSERT_NO_FATAL_FAILURE(
      open_with("Deaf agent", "/usr/bin/python3",
                Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py", pid_file.string()}), Json::object()));
  const auto turn_id = accepted("are you listening?").value("turn_id", "");
  ASSERT_TRUE(events->wait_for("message.stream", id, 60s).is_object());
  pid_t agent = 0;
  std::ifstream(pid_file) >> agent;
  ASSERT_GT(agent, 0);

  const auto asked = std::chrono::steady_clock::now();
  const auto cancelled = server.cancel(id, turn_id);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  auto done = events->wait_for("turn.completed", id, 75s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "cancelled") << done.dump();
  EXPECT_GE(took, 15s);
  EXPECT_TRUE(common::testing::wait_process_gone(agent, 60000)) << "the agent still runs";
  // The kill names its cause: a cancel that did not drain in time; the agent
  // was killed once, when the grace ran out.
  std::string reason;
  std::size_t kills = 0;
  const auto logged = [&] {
    kills = 0;
    std::istringstream lines(mirbex::app::testing::backend_log_text(server.data() / "logs"));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = json_of(line);
      if (!entry.is_object() || !entry["fields"].is_object()) continue;
      const auto& fields = entry["fields"];
      if (fields.value("message", "") == "Killing agent task (awaitable)" &&
          fields.value("conversation_id", "") == id) {
        reason = fields.value("reason", "");
        ++kills;
      }
    }
    return !reason.empty();
  };
  EXPECT_TRUE(common::testing::wait_until(logged, 60s)) << "no kill in the log";
  EXPECT_EQ(reason, "Some(UserCancelTimeout)");
  EXPECT_EQ(kills, 1u);
}

// An agent of our own that starts processes (deaf_acp_agent.py given a
// folder): a child in its group, one in a session of its own, and a daemon
// whose parent has ended. Nothing of them outlives the server, whether it
// stops gracefully or is killed outright and started again. (No model
// service is reached, so no private network is needed.)
class AgentTreeTest : public AcpConversation {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(open_with("Tree agent", "/usr/bin/python3",
                                      Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py",
                                                   (folder / "agent.pid").string(), folder.string()}),
                                      Json::object()));
  }
  // Starts the agent's turn; the pids of the agent and what it started
  // (none when one did not come).
  std::map<std::string, pid_t> started_tree() {
    accepted("start your helpers");
    EXPECT_TRUE(events->wait_for("message.stream", id, 60s).is_object());
    std::map<std::string, pid_t> pids;
    for (const char* name : {"agent", "child", "session", "daemon"}) {
      pid_t pid = 0;
      const auto file = folder / (std::string(name) + ".pid");
      const bool written = common::testing::wait_until(
          [&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> pid) && pid > 0;
          },
          60s);
      EXPECT_TRUE(written) << name;
      if (!written) return {};
      pids[name] = pid;
      if (auto identity = mirbex::common::process_tree::identity_of(pid)) started.push_back(*identity);
    }
    events.reset();
    return pids;
  }
  // What a failed test left running goes with it.
  void TearDown() override {
    for (const auto& process : started)
      mirbex::common::testing::FoundProcess::of(process.pid, process.start_time).signal(SIGKILL);
  }
  // The entries of the agent process registry (null when it cannot be read).
  Json registry_entries() const {
    return json_of(mirbex::app::testing::file_text(server.data() / "runtime" /
                                                   "agent-process-registry.json"))["processes"];
  }

  fs::path folder = tmp.path / "tree";
  std::vector<mirbex::common::process_tree::ProcessIdentity> started;
};

TEST_F(AgentTreeTest, AfterAKillAndARestartNothingTheAgentStartedRuns) {
  const auto pids = started_tree();
  ASSERT_EQ(pids.size(), 4u);
  server.kill();
  // The server's own child goes with it.
  EXPECT_TRUE(common::testing::wait_process_gone(pids.at("agent"), 60000)) << "the agent outlived the server";

  ASSERT_NO_FATAL_FAILURE(server.start());
  for (const auto& [name, pid] : pids)
    EXPECT_TRUE(common::testing::wait_process_gone(pid, 60000)) << name << " still runs after the restart";
  // (The entries the killed run left go once the new one serves, off its
  // roads; the agent the start runs again to continue the cut turn is the
  // new run's own.)
  const auto of_the_killed_run = [&](const Json& entry) {
    std::vector<pid_t> listed{entry.value("pid", pid_t{0})};
    for (const auto& detached : entry.value("detached_processes", Json::array()))
      listed.push_back(detached.value("pid", pid_t{0}));
    return std::ranges::any_of(listed, [&](pid_t pid) {
      return std::ranges::any_of(pids, [&](const auto& started_pid) { return started_pid.second == pid; });
    });
  };
  Json entries;
  EXPECT_TRUE(common::testing::wait_until(
      [&] {
        entries = registry_entries();
        return entries.is_array() && std::ranges::none_of(entries, of_the_killed_run);
      },
      60s))
      << entries.dump();
}

TEST_F(AgentTreeTest, AGracefulStopLeavesNothingTheAgentStarted) {
  const auto pids = started_tree();
  ASSERT_EQ(pids.size(), 4u);
  server.stop();
  for (const auto& [name, pid] : pids)
    EXPECT_TRUE(common::testing::wait_process_gone(pid, 60000)) << name << " outlived the server's stop";
  const auto entries = registry_entries();
  EXPECT_TRUE(entries.is_array() && entries.empty()) << entries.dump();
}

}  // namespace conversation_e2e_acp_tests
