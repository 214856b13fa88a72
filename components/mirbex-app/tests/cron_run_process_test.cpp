// Scheduled runs of the real server process, over loopback HTTP and /ws in
// normal mode, with the built-in engine against the loopback stand-in model
// service: the first timed run of a new user's job (its hidden prompt
// answered in its conversation, "cron.job-executed" and the trigger card,
// the job's mode applied for the turn and set back after it), run-now on a
// fresh and on a busy conversation, the refusals of a job whose
// conversation, assistant or workspace is gone or whose conversation is held
// after a marketplace revocation, a new-conversation job whose agent leaves
// SKILL_SUGGEST.md (one card for one text), and the system-resume notice.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>

#include "conversation_e2e.hpp"
#include "cut_turn_script.hpp"
#include "engine_server_fixture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace cron_run_process_test {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::common::now_ms;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::ScriptedToolCall;
using mirbex::engine_agent::testing::StandInLlm;

constexpr const char* kSuggestion =
    "---\nname: morning-digest\ndescription: Writes the morning digest\n---\n\nList three items, one line "
    "each.\n";

class CronRuns : public EngineServerTest {
 protected:
  CronRuns() : EngineServerTest("mirbex-cron-runs") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_with_engine_provider());
    conversation = server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "jobs"},
        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
    ASSERT_FALSE(conversation.empty());
  }
  void TearDown() override { server.stop(); }

  Reply send(RequestBuilder request) const { return server.send(std::move(request)); }
  // A job of the built-in engine on the stand-in model; its API record.
  Json create_job(const Json& schedule, const std::string& mode,
                  const std::string& execution_mode = "existing", Json agent_config = Json()) {
    if (agent_config.is_null())
      agent_config = {
          {"backend", provider}, {"name", "engine"}, {"model_id", "stand-in-model"}, {"mode", mode}};
    const Json body = {{"name", "digest"},
                       {"schedule", schedule},
                       {"message", "Write the morning digest."},
                       {"conversation_id", conversation},
                       {"agent_type", "mirbex"},
                       {"created_by", "user"},
                       {"execution_mode", execution_mode},
                       {"agent_config", agent_config}};
    const auto reply = send(RequestBuilder::post("/api/cron/jobs").json(body.dump()));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json_of(reply.body)["data"];
  }
  Reply run_now(const std::string& job_id) const {
    return send(RequestBuilder::post("/api/cron/jobs/" + job_id + "/run").json("{}"));
  }
  // The "cron.job-executed" events of a job.
  std::vector<Json> executed(const std::string& job_id) const {
    std::vector<Json> out;
    for (const auto& m : events->messages())
      if (m.value("name", "") == "cron.job-executed" && m["data"].value("job_id", "") == job_id)
        out.push_back(m["data"]);
    return out;
  }
  // The "conversation.artifact" cards of a kind in a conversation.
  std::vector<Json> cards(const std::string& id, const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& m : events->of("conversation.artifact", id))
      if (m["data"].value("kind", "") == kind) out.push_back(m["data"]);
    return out;
  }
  // The live agent's mode ("" while the conversation has no agent).
  std::string mode_of(const std::string& id) const {
    const auto data = json_of(send(RequestBuilder::get("/api/conversations/" + id + "/mode")).body)["data"];
    return data.is_object() ? data.value("mode", "") : std::string();
  }
  void start_held_run(const std::string& tag, const fs::path& count, std::string& job_id);
  void reconnect_events() {
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events->upgraded());
  }
  mirbex::db::Database database() const {
    auto db = mirbex::db::Database::open(server.data() / "mirbex-backend.db");
    EXPECT_TRUE(db.has_value());
    return *db;
  }

  std::string conversation;
};

TEST_F(CronRuns, TheFirstTimedRunAnswersInItsConversationWithTheJobsModeThenSetsItBack) {
  // In the job's mode ("yolo") the agent's write runs without asking.
  llm.push(ScriptedReply::tools(
      {ScriptedToolCall{"w1", "Write", {{"file_path", "digest.txt"}, {"content", "one"}}}}));
  llm.push(ScriptedReply::text_reply("Here is your digest."));
  const auto job = create_job(Json{{"kind", "at"}, {"at_ms", now_ms() + 2000}}, "yolo");
  const std::string job_id = job["id"];
  ASSERT_TRUE(wait_until([&] { return !executed(job_id).empty(); }, 60s));
  EXPECT_EQ(executed(job_id)[0].dump(), Json({{"job_id", job_id}, {"status", "ok"}}).dump());
  ASSERT_TRUE(events->wait_for("turn.completed", conversation, 60s).is_object());
  EXPECT_EQ(events->wait_for("turn.completed", conversation)["data"]["outcome"], "ok");
  const auto trigger = cards(conversation, "cron_trigger");
  ASSERT_EQ(trigger.size(), 1u);
  EXPECT_EQ(trigger[0]["payload"]["cron_job_id"], job_id);
  EXPECT_EQ(trigger[0]["payload"]["job_name"], "digest");
  // The hidden prompt went to the model service, and the reply is stored.
  ASSERT_FALSE(llm.requests().empty());
  EXPECT_NE(llm.requests()[0].body.dump().find("[Scheduled Task Execution]"), std::string::npos);
  EXPECT_NE(stored_reply_text(server, conversation).find("Here is your digest."), std::string::npos);
  const auto prompt = stored_with(server.messages(conversation), "[Scheduled Task Execution]");
  ASSERT_TRUE(prompt.is_object());
  EXPECT_EQ(prompt["hidden"], true);
  EXPECT_TRUE(events->of("confirmation.add", conversation).empty());
  const auto workspace =
      json_of(send(RequestBuilder::get("/api/conversations/" + conversation)).body)["data"]["extra"].value(
          "workspace", "");
  EXPECT_TRUE(fs::exists(fs::path(workspace) / "digest.txt")) << workspace;
  // The mode the conversation had before the run is back.
  EXPECT_TRUE(wait_until([&] { return mode_of(conversation) == "default"; }, 60s)) << mode_of(conversation);
  const auto stored = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
  EXPECT_EQ(stored["state"]["last_status"], "ok");
  EXPECT_EQ(stored["enabled"], false);
}

TEST_F(CronRuns, AModeChosenDuringTheRunIsKeptAfterIt) {
  ScriptedReply slow = ScriptedReply::text_reply("slow answer");
  slow.delay = std::chrono::milliseconds(2000);
  llm.push(slow);
  const auto job = create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "yolo");
  ASSERT_EQ(run_now(job["id"]).status, 200);
  ASSERT_TRUE(wait_until([&] { return mode_of(conversation) == "yolo"; }, 60s)) << mode_of(conversation);
  const auto chosen = send(
      RequestBuilder::put("/api/conversations/" + conversation + "/mode").json(R"({"mode":"auto_edit"})"));
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  ASSERT_TRUE(events->wait_for("turn.completed", conversation, 60s).is_object());
  ASSERT_TRUE(wait_until([&] { return !executed(job["id"]).empty(); }, 60s));
  // The user's choice stands: the run does not set its mode back over it.
  EXPECT_FALSE(wait_until([&] { return mode_of(conversation) != "auto_edit"; }, 2s)) << mode_of(conversation);
}

// The model's reply is held until the test lets it go, so the run is still
// going when run-now answers and when the second run-now comes, however
// slowly a loaded machine runs the test.
TEST_F(CronRuns, RunNowAnswersBeforeTheRunEndsAndABusyConversationIsRefused) {
  ScriptedReply slow = ScriptedReply::text_reply("slow answer");
  std::promise<void> release;
  slow.release = release.get_future().share();
  llm.push(slow);
  const auto job = create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "default");
  const std::string job_id = job["id"];
  const auto before = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
  const auto first = run_now(job_id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json_of(first.body)["data"]["conversation_id"], conversation);
  // The turn is running (its model call waits for the release): a second
  // run-now is refused, and the turn has not ended.
  ASSERT_TRUE(wait_until([&] { return llm.request_count() >= 1; }, 60s));
  const auto second = run_now(job_id);
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(json_of(second.body)["code"], "CONFLICT");
  EXPECT_NE(second.body.find("conversation " + conversation + " is already running"), std::string::npos);
  EXPECT_TRUE(events->of("turn.completed", conversation).empty());
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return !executed(job_id).empty(); }, 60s));
  EXPECT_EQ(executed(job_id).size(), 1u);
  EXPECT_EQ(executed(job_id)[0]["status"], "ok");
  ASSERT_TRUE(events->wait_for("turn.completed", conversation, 60s).is_object());
  const auto after = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
  EXPECT_EQ(after["state"]["run_count"], 1);
  // Run-now does not move the schedule.
  EXPECT_EQ(after["state"]["next_run_at_ms"], before["state"]["next_run_at_ms"]);
  EXPECT_EQ(run_now("cron_missing").status, 404);
}

TEST_F(CronRuns, AJobWhoseConversationAssistantOrWorkspaceIsGoneOrHeldIsRefused) {
  const auto folder = tmp.path / "job-ws";
  fs::create_directories(folder);
  Json config = {{"backend", provider}, {"name", "engine"}, {"workspace", folder.string()}};
  const auto in_folder = create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "", "existing", config);
  fs::remove_all(folder);
  auto reply = run_now(in_folder["id"]);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(json_of(reply.body)["code"], "WORKSPACE_PATH_RUNTIME_UNAVAILABLE");

  Json preset = {{"backend", provider}, {"name", "engine"}, {"is_preset", true}, {"custom_agent_id", "gone"}};
  const auto with_assistant =
      create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "", "new_conversation", preset);
  reply = run_now(with_assistant["id"]);
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(json_of(reply.body)["code"], "ASSISTANT_UNAVAILABLE");

  const auto plain = create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "");
  auto db = database();
  ASSERT_TRUE(
      db.execute("INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, "
                 "reason, held_at) VALUES (?, 'market-writer', 'item', '1', 'revoked', 1)",
                 conversation));
  reply = run_now(plain["id"]);
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(json_of(reply.body)["code"], "ASSISTANT_UNAVAILABLE");
  EXPECT_NE(reply.body.find("market-writer"), std::string::npos);
  ASSERT_TRUE(db.execute("DELETE FROM market_conversation_holds"));

  ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(db.execute("DELETE FROM conversations WHERE id = ?", conversation));
  // In normal mode a job without a live conversation is nobody's: it answers
  // as a missing job does, and nothing runs.
  reply = run_now(plain["id"]);
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_TRUE(llm.requests().empty());
}

TEST_F(CronRuns, ANewConversationJobWhoseAgentLeavesASuggestionGetsOneCardForOneText) {
  const auto job = create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "yolo", "new_conversation");
  const std::string job_id = job["id"];
  std::vector<std::string> runs;
  for (int i = 0; i < 2; ++i) {
    llm.push(ScriptedReply::tools({ScriptedToolCall{
        "s" + std::to_string(i), "Write", {{"file_path", "SKILL_SUGGEST.md"}, {"content", kSuggestion}}}}));
    llm.push(ScriptedReply::text_reply("Digest written."));
    const auto reply = run_now(job_id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string id = json_of(reply.body)["data"]["conversation_id"];
    EXPECT_NE(id, conversation);
    runs.push_back(id);
    ASSERT_TRUE(events->wait_for("turn.completed", id, 60s).is_object());
    if (i == 0) {
      ASSERT_TRUE(wait_until([&] { return cards(id, "skill_suggest").size() == 1; }, 60s));
    }
  }
  EXPECT_NE(runs[0], runs[1]);
  const auto card = cards(runs[0], "skill_suggest")[0];
  EXPECT_EQ(card["status"], "pending");
  EXPECT_EQ(card["payload"]["name"], "morning-digest");
  // The second run's check (about six seconds) finds the same text: no card.
  EXPECT_FALSE(wait_until([&] { return !cards(runs[1], "skill_suggest").empty(); }, 8s));
  // Each run's conversation belongs to the job's owner and got the prompt
  // that asks for the suggestion.
  EXPECT_NE(llm.requests()[0].body.dump().find("SKILL_SUGGEST.md"), std::string::npos);
  EXPECT_EQ(server.messages(runs[1]).size() > 0, true);
}

TEST_F(CronRuns, SystemResumeRecordsMissedRunsWithTheirNoticeAndNeedsItsHeader) {
  const auto job = create_job(Json{{"kind", "every"}, {"every_ms", 3'600'000}}, "");
  const std::string job_id = job["id"];
  auto db = database();
  ASSERT_TRUE(db.execute("UPDATE cron_jobs SET next_run_at = ? WHERE id = ?", now_ms() - 1'800'000, job_id));
  for (const char* wrong : {"", "2", "11"}) {
    auto request = RequestBuilder::post("/api/cron/internal/system-resume").json("{}");
    if (*wrong != '\0') request.header("x-mirbex-internal", wrong);
    const auto refused = send(std::move(request));
    EXPECT_EQ(refused.status, 403) << wrong;
    EXPECT_EQ(json_of(refused.body)["code"], "FORBIDDEN");
  }
  EXPECT_TRUE(executed(job_id).empty());
  const auto before = now_ms();
  const auto resumed = send(
      RequestBuilder::post("/api/cron/internal/system-resume").header("x-mirbex-internal", "1").json("{}"));
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.body, R"({"success":true})");
  ASSERT_TRUE(wait_until([&] { return !executed(job_id).empty(); }));
  EXPECT_EQ(executed(job_id)[0]["status"], "missed");
  const auto stored = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
  EXPECT_EQ(stored["state"]["last_status"], "missed");
  EXPECT_EQ(stored["state"]["run_count"], 0);
  EXPECT_GE(stored["state"]["next_run_at_ms"].get<std::int64_t>(), before + 3'600'000);
  const auto notice =
      stored_with(server.messages(conversation),
                  "was missed while the system was unavailable. It was not run automatically.", "tips");
  EXPECT_TRUE(notice.is_object()) << server.messages(conversation).dump();
  EXPECT_TRUE(llm.requests().empty());
}

// A one-off job bound to a new conversation, whose timed run ran a tool and
// now streams the model's next answer, held open; the job's id. `count`
// gets a line each time the tool runs.
void CronRuns::start_held_run(const std::string& tag, const fs::path& count, std::string& job_id) {
  conversation = server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "jobs " + tag},
      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
      {"extra", Json::object()}}.dump());
  ASSERT_FALSE(conversation.empty());
  const std::size_t asked = llm.request_count();
  push_tool_then_held_stream(llm, count, "partial digest " + tag + " ");
  const auto job = create_job(Json{{"kind", "at"}, {"at_ms", now_ms() + 1000}}, "yolo");
  job_id = job["id"];
  ASSERT_TRUE(wait_until(
      [&] {
        return llm.request_count() >= asked + 2 &&
               stored_with(server.messages(conversation), "partial digest " + tag).is_object();
      },
      60s));
  EXPECT_EQ(lines_of(count), 1);
  // The conversation is the job's.
  const Json extra =
      json_of(send(RequestBuilder::get("/api/conversations/" + conversation)).body)["data"]["extra"];
  EXPECT_EQ(extra.value("cron_job_id", ""), job_id) << extra.dump();
}

// A timed run whose turn ran a tool and was cut by a stop (SIGTERM) or a
// crash (SIGKILL) while the model's next answer streamed (held open, so the
// signal lands mid-stream): the next start continues it once from what it
// kept, in the conversation the job is bound to. The tool has run once, the
// model is given the kept call with the ask to go on, and the job is not
// run again, neither from its start nor as a missed run.
TEST_F(CronRuns, ATimedRunCutMidStreamIsContinuedOnceAndNotRunAgain) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    const fs::path count = tmp.path / ("count-" + tag + ".txt");
    std::string job_id;
    ASSERT_NO_FATAL_FAILURE(start_held_run(tag, count, job_id));
    events.reset();
    if (sig == SIGTERM) {
      server.stop();
    } else {
      server.kill();
    }

    llm.push(ScriptedReply::text_reply("digest continued " + tag));
    const std::size_t before_start = llm.request_count();
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_TRUE(wait_until([&] { return server.turn_record(conversation).ends_with("|ok"); }, 60s))
        << server.turn_record(conversation);
    EXPECT_TRUE(stored_with(server.messages(conversation), "digest continued " + tag, "text").is_object());
    EXPECT_EQ(lines_of(count), 1);
    const auto requests = llm.requests();
    ASSERT_EQ(requests.size(), before_start + 1);
    const std::string said = requests.back().body.dump();
    EXPECT_NE(said.find("The server stopped while you were answering the message below"), std::string::npos)
        << said.substr(0, 2000);
    EXPECT_NE(said.find("[Scheduled Task Execution]"), std::string::npos);
    EXPECT_NE(said.find("call_1"), std::string::npos);
    int prompts = 0;
    for (const auto& m : server.messages(conversation))
      if (m.value("position", "") == "right") ++prompts;
    EXPECT_EQ(prompts, 1);
    EXPECT_FALSE(stored_with(server.messages(conversation), "was missed while the system was unavailable")
                     .is_object());
    const auto stored = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
    EXPECT_EQ(stored["state"]["last_status"], "ok") << stored.dump();
    EXPECT_EQ(stored["state"]["run_count"], 1) << stored.dump();
    ASSERT_NO_FATAL_FAILURE(reconnect_events());
  }
}

// A stop (SIGTERM) or a crash (kill -9) after a timed run's send was
// accepted and before the job's own bookkeeping: the run's turn ran a tool
// and streams the model's next answer, held open, while the job's message
// is changed; then the server is stopped, and what the window leaves is put
// back on the disk: the job due and not yet run, the run's record not yet
// booked, no trigger card yet. The start knows the run by its record,
// whatever was changed since: it records it once and switches the one-off
// job off, makes up its trigger card once, and does not fire the job again.
// The cut turn is continued once in the job's mode (its command runs without
// asking, as in "yolo"), and the mode the conversation had is set back
// after it.
TEST_F(CronRuns, AStopBeforeTheRunsBookkeepingContinuesTheRunWithItsFollowUpsAndDoesNotFireItAgain) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    const fs::path count = tmp.path / ("count-window-" + tag + ".txt");
    const fs::path again = tmp.path / ("again-window-" + tag + ".txt");
    std::string job_id;
    ASSERT_NO_FATAL_FAILURE(start_held_run("window " + tag, count, job_id));
    const auto before = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
    const auto edited = send(RequestBuilder::put("/api/cron/jobs/" + job_id)
                                 .json(Json{{"message", "Write the evening digest instead."}}.dump()));
    ASSERT_EQ(edited.status, 200) << edited.body;
    events.reset();
    if (sig == SIGTERM) {
      server.stop();
    } else {
      server.kill();
    }
    {
      auto db = database();
      const std::int64_t due = before["schedule"]["at_ms"];
      ASSERT_TRUE(
          db.execute("UPDATE cron_jobs SET enabled = 1, next_run_at = ?, last_run_at = NULL, last_status = "
                     "NULL, last_error = NULL, run_count = 0, retry_count = 0 WHERE id = ?",
                     due, job_id));
      ASSERT_TRUE(db.execute("UPDATE cron_runs SET booked = 0 WHERE job_id = ?", job_id));
      ASSERT_TRUE(db.execute("DELETE FROM conversation_artifacts WHERE cron_job_id = ?", job_id));
      auto runs = db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM cron_runs WHERE job_id = ?", job_id);
      ASSERT_TRUE(runs) << runs.error().to_string();
      ASSERT_EQ(runs->value_or(0), 1);
    }

    // The continuation runs a command (asked for in "default", run at once
    // in the job's "yolo"), then answers.
    llm.push(ScriptedReply::tools({ScriptedToolCall{
        "call_2", "ExecCommand", {{"cmd", "echo again >> '" + again.string() + "'"}, {"shell", "sh"}}}}));
    llm.push(ScriptedReply::text_reply("digest continued " + tag));
    const std::size_t before_start = llm.request_count();
    ASSERT_NO_FATAL_FAILURE(server.start());
    // Recorded before the server serves, and switched off: a job left due
    // would be fired again (at once, or once the continuation has let the
    // conversation go).
    Json stored = json_of(send(RequestBuilder::get("/api/cron/jobs/" + job_id)).body)["data"];
    EXPECT_EQ(stored["state"]["last_status"], "ok") << stored.dump();
    EXPECT_EQ(stored["state"]["run_count"], 1) << stored.dump();
    EXPECT_EQ(stored["enabled"], false) << stored.dump();
    ASSERT_TRUE(wait_until([&] { return server.turn_record(conversation).ends_with("|ok"); }, 60s))
        << server.turn_record(conversation) << mirbex::app::testing::backend_log_text(server.data() / "logs");
    EXPECT_TRUE(stored_with(server.messages(conversation), "digest continued " + tag, "text").is_object());
    EXPECT_EQ(lines_of(count), 1);
    EXPECT_EQ(lines_of(again), 1);
    const auto requests = llm.requests();
    ASSERT_EQ(requests.size(), before_start + 2);
    EXPECT_NE(requests[before_start].body.dump().find(
                  "The server stopped while you were answering the message below"),
              std::string::npos);
    int prompts = 0;
    for (const auto& m : server.messages(conversation))
      if (m.value("position", "") == "right") ++prompts;
    EXPECT_EQ(prompts, 1);
    // One trigger card, made up by the start.
    const auto artifacts =
        json_of(send(RequestBuilder::get("/api/conversations/" + conversation + "/artifacts")).body)["data"];
    int triggers = 0;
    for (const auto& a : artifacts)
      if (a.value("kind", "") == "cron_trigger") ++triggers;
    EXPECT_EQ(triggers, 1) << artifacts.dump();
    // The mode is set back after the continuation, and the run's record goes.
    EXPECT_TRUE(wait_until([&] { return mode_of(conversation) == "default"; }, 60s)) << mode_of(conversation);
    EXPECT_TRUE(wait_until(
        [&] {
          auto db = database();
          auto left =
              db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM cron_runs WHERE job_id = ?", job_id);
          return left && left->value_or(1) == 0;
        },
        60s));
    ASSERT_NO_FATAL_FAILURE(reconnect_events());
  }
}

}  // namespace cron_run_process_test
