// Mode, model, slash commands, usage and the side question over loopback HTTP
// against a real ACP agent manager driving a scripted agent process.

#include <sqlite3.h>

#include <future>

#include "mirbex/common/testing/scoped_env.hpp"
#include "ops_fixture.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
namespace fs = std::filesystem;

// Drives each ACP-backed operation from the HTTP route down to a scripted agent process and back.
// The strings given to run_scripted_acp choose what the agent advertises and how it answers. A
// test then compares the reply with the session requests the agent recorded and with the ids from
// changed(), which are those announced since its previous call. SetUp stores c1 without an agent,
// so a test that needs a live one must start it first. Starting another agent for the same
// conversation takes the earlier one's place, which lets one test walk through several agents.
class OpsAcpTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    store_conversation("c1");
    serve_ops();
  }
  // The body is built through Json so that the value is escaped: a mode such as " \t " arrives as
  // valid JSON with a tab in it, and the test reaches the mode check instead of the JSON parser.
  Reply put_mode(const std::string& mode) {
    return request("PUT", "/api/conversations/c1/mode", Json{{"mode", mode}}.dump());
  }
};

TEST_F(OpsAcpTest, ModeIsSentForTheOpenSessionAndConfirmed) {
  auto agent = run_scripted_acp("c1", {"modes"});
  // Drops whatever was announced up to here, so that the check after the switch sees the switch
  // alone.
  changed();
  auto reply = put_mode("plan");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply), (Json{{"success", true}, {"data", {{"mode", "plan"}, {"initialized", true}}}}));
  const auto sent = agent.requests("session/set_mode");
  // Exactly one request: the switch is confirmed from a single exchange with the agent and is not
  // repeated.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], (Json{{"sessionId", "s1"}, {"modeId", "plan"}}));
  EXPECT_EQ(changed(), std::vector<std::string>{"c1"});

  auto read = request("GET", "/api/conversations/c1/mode");
  EXPECT_EQ(body_of(read)["data"], (Json{{"mode", "plan"}, {"initialized", true}}));
  // The mode lives in the ACP session's own state, never in the extra settings.
  auto row = run(service->conversation_repo()->get("c1"));
  EXPECT_EQ((*row)->extra, "{}");
}

TEST_F(OpsAcpTest, RefusedAndFailedSwitchesChangeNothing) {
  // requests_sent separates the two kinds of refusal: 0 when the switch is refused before the
  // agent is asked, 1 when the agent itself was asked and said no.
  struct Case {
    const char* name;
    AcpOptions options;
    std::string mode;
    int status;
    std::string error;
    std::size_t requests_sent;
  };
  // The mode is trimmed before it is checked: "  review " is looked up and reported as 'review',
  // and " \t " trims to nothing and gets the message for an empty mode. "plan" is offered, so the
  // last case passes that check, and the agent's own refusal comes back as 502 with a general
  // text.
  const Case cases[] = {
      {"not offered", {"modes"}, "yolo", 400, "Mode 'yolo' is not available for this ACP session", 0},
      {"not offered after trimming",
       {"modes"},
       "  review ",
       400,
       "Mode 'review' is not available for this ACP session",
       0},
      {"blank", {"modes"}, " \t ", 400, "mode must not be empty", 0},
      {"agent refuses", {"modes,mode_refuse"}, "plan", 502, "Upstream service unavailable.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case, so that neither its recorded requests nor its current mode carry
    // over from the case before.
    auto agent = run_scripted_acp("c1", c.options);
    changed();
    auto reply = put_mode(c.mode);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(body_of(reply)["error"], c.error);
    EXPECT_EQ(agent.requests("session/set_mode").size(), c.requests_sent);
    EXPECT_TRUE(changed().empty());
    // The session is open but still in its first mode. In the last case this also shows that a
    // requested mode counts only after the agent has accepted it.
    EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/mode"))["data"],
              (Json{{"mode", "default"}, {"initialized", true}}));
  }
}

TEST_F(OpsAcpTest, ModeBeforeTheSessionIsDesiredThenAppliedWhenItOpens) {
  // The agent is registered but has no ACP session, so there is no session id that a
  // session/set_mode could name.
  auto agent = run_scripted_acp("c1", {"modes"}, /*open_session=*/false);
  changed();
  auto reply = put_mode("plan");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // initialized is false because the mode is only wished for at this point. The change is
  // announced all the same, since a read would now give a different mode.
  EXPECT_EQ(body_of(reply)["data"], (Json{{"mode", "plan"}, {"initialized", false}}));
  EXPECT_TRUE(agent.requests("session/set_mode").empty());
  EXPECT_EQ(changed(), std::vector<std::string>{"c1"});
  // A later switch before the session replaces the desired mode.
  ASSERT_EQ(put_mode("default").status, 200);
  ASSERT_EQ(put_mode("plan").status, 200);

  // Opening the session is what sends the desired mode to the agent.
  auto opened = run(warm(agent.manager));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const auto sent = agent.requests("session/set_mode");
  // Three switches were accepted (plan, default, plan) but only the last one is sent; the desired
  // mode is a single value, not a queue to replay.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], (Json{{"sessionId", "s1"}, {"modeId", "plan"}}));
  EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/mode"))["data"],
            (Json{{"mode", "plan"}, {"initialized", true}}));
}

// The reply carries the agent's own mode id, not the alias that was asked for: "auto" is sent and
// reported as "workspace-write", "full-access" as "agent-full-access".
TEST_F(OpsAcpTest, CodexAliasesAreSentAsTheAgentsModes) {
  AcpOptions options{"codex_modes"};
  options.backend = "codex";
  auto agent = run_scripted_acp("c1", options);
  auto reply = put_mode("auto");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"], (Json{{"mode", "workspace-write"}, {"initialized", true}}));
  reply = put_mode("full-access");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"]["mode"], "agent-full-access");
  const auto sent = agent.requests("session/set_mode");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0]["modeId"], "workspace-write");
  EXPECT_EQ(sent[1]["modeId"], "agent-full-access");
}

TEST_F(OpsAcpTest, YoloBecomesTheAgentsFullAccessMode) {
  AcpOptions options{"modes"};
  // yolo_id names the mode that "yolo" stands for with this agent. Here it is "plan", which the
  // agent offers, so the switch succeeds; without a yolo_id the same request is refused with 400,
  // as in RefusedAndFailedSwitchesChangeNothing.
  options.yolo_id = "plan";
  auto agent = run_scripted_acp("c1", options);
  auto reply = put_mode("yolo");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"]["mode"], "plan");
}

// The conversation's stored session is gone from the agent: while the switch
// asked for it is in flight, a turn's opening replaces it with a new session.
TEST_F(OpsAcpTest, ASwitchRacingANewSessionIsNotConfirmed) {
  auto agent = run_scripted_acp("c1", {"modes,mode_gate,load_missing"}, /*open_session=*/false);
  // With a session id already in place the switch goes out at once for "stored", instead of being
  // kept as a desired mode until a session opens.
  run(replace_session_id(agent.manager, "stored"));
  changed();
  // The PUT gets no answer until the agent is released, so it runs on a thread of its own while
  // this one opens the new session.
  auto pending = std::async(std::launch::async, [this] { return put_mode("plan"); });
  // The request must have reached the agent before the session is opened. Otherwise the opening
  // could win, and the switch would simply apply to the new session and succeed.
  ASSERT_TRUE(common::testing::wait_until([&] { return !agent.requests("session/set_mode").empty(); }));
  EXPECT_EQ(agent.requests("session/set_mode")[0], (Json{{"sessionId", "stored"}, {"modeId", "plan"}}));
  auto opened = run(warm(agent.manager));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // The stored session could not be loaded, so the opening had to create one. This is what makes
  // the pending answer belong to a session no longer in use.
  ASSERT_EQ(agent.requests("session/new").size(), 1U);
  // Only now does the agent answer for "stored". The get() has to follow, because the PUT cannot
  // finish before this.
  agent.release();
  auto reply = pending.get();
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(body_of(reply)["error"], "Active ACP session changed while applying mode");
  EXPECT_TRUE(changed().empty());
  // The answer for the old session was not taken as the new session's mode.
  EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/mode"))["data"],
            (Json{{"mode", "default"}, {"initialized", true}}));
}

TEST_F(OpsAcpTest, ModelsAreReadAndSwitched) {
  auto agent = run_scripted_acp("c1", {"models"});
  // The current label is the one listed for the current id: m2 gives "Model two".
  const Json listed = {
      {"current_model_id", "m2"},
      {"current_model_label", "Model two"},
      {"available_models", {{{"id", "m1"}, {"label", "Model one"}}, {{"id", "m2"}, {"label", "Model two"}}}}};
  auto reply = request("GET", "/api/conversations/c1/model");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"], (Json{{"model_info", listed}}));

  reply = request("PUT", "/api/conversations/c1/model", R"({"model_id":"m1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A switch moves only the current id and its label; the list of available models stays as it
  // was.
  Json switched = listed;
  switched["current_model_id"] = "m1";
  switched["current_model_label"] = "Model one";
  EXPECT_EQ(body_of(reply)["data"], (Json{{"model_info", switched}}));
  const auto sent = agent.requests("session/set_model");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], (Json{{"sessionId", "s1"}, {"modelId", "m1"}}));

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  // The first two bodies parse and fail on their value, the second after trimming. The third lacks
  // model_id, so it is refused as a body and not as a bad model.
  const Refusal refusals[] = {
      {R"({"model_id":"m7"})", 400, "Model 'm7' is not available for this ACP session"},
      {R"({"model_id":"  "})", 400, "model_id must not be empty"},
      {R"({"model":"m1"})", 400, "Invalid JSON request body."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    auto refused = request("PUT", "/api/conversations/c1/model", r.body);
    EXPECT_EQ(refused.status, r.status) << refused.body;
    EXPECT_EQ(body_of(refused)["error"], r.error);
  }
  // Still the one request of the successful switch to m1: none of the refused bodies reached the
  // agent.
  EXPECT_EQ(agent.requests("session/set_model").size(), 1U);
}

TEST_F(OpsAcpTest, ModelEdgesOfTheAdvertisedState) {
  auto stray = run_scripted_acp("c1", {"stray_model"});
  auto info = body_of(request("GET", "/api/conversations/c1/model"))["data"]["model_info"];
  EXPECT_EQ(info["current_model_id"], "m9");
  // With no label of its own, the current model is shown by its id, so a client has text to
  // display.
  EXPECT_EQ(info["current_model_label"], "m9");

  // No advertised models, a backend other than claude: no fallback.
  run_scripted_acp("c1", {""});
  EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/model"))["data"], (Json{{"model_info", nullptr}}));

  // No session yet: nothing to switch.
  run_scripted_acp("c1", {"models"}, /*open_session=*/false);
  // Unlike a mode, a model chosen before the session opens is not kept for later but refused.
  auto reply = request("PUT", "/api/conversations/c1/model", R"({"model_id":"m1"})");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(body_of(reply)["error"], "No active session");
}

// A Claude agent that advertised no models shows the choices of the provider
// selected for Claude in CC Switch (in the user's home); with advertised
// models, those; without readable CC Switch settings, none.
TEST_F(OpsAcpTest, ClaudeWithoutAdvertisedModelsFallsBackToCcSwitch) {
  common::testing::TempDir home{"mirbex-ops-home"};
  common::testing::ScopedEnv env;
  // HOME must be set before the first request, so that the lookup finds the files made in this
  // directory and not those of whoever runs the tests.
  env.set("HOME", home.path.string());
  AcpOptions claude{""};
  claude.backend = "claude";
  run_scripted_acp("c1", claude);
  // The backend is claude but the home directory is still empty, so there is nothing to fall back
  // to.
  EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/model"))["data"], (Json{{"model_info", nullptr}}));

  fs::create_directories(home.path / ".cc-switch");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a request reads it.
  std::ofstream(home.path / ".cc-switch" / "settings.json") << R"({"currentProviderClaude":"p1"})";
  sqlite3* cc = nullptr;
  ASSERT_EQ(sqlite3_open((home.path / ".cc-switch" / "cc-switch.db").c_str(), &cc), SQLITE_OK);
  // The lookup goes settings to provider to price list: currentProviderClaude "p1" picks the
  // claude row p1, its ANTHROPIC_MODEL is sonnet-x, and model_pricing names that "Sonnet X".
  ASSERT_EQ(sqlite3_exec(cc,
                         "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT, "
                         "settings_config TEXT);"
                         "CREATE TABLE model_pricing (model_id TEXT, display_name TEXT);"
                         "INSERT INTO model_pricing VALUES ('sonnet-x', 'Sonnet X');"
                         "INSERT INTO providers VALUES ('p1', 'claude', 'P', "
                         "'{\"env\":{\"ANTHROPIC_MODEL\":\"sonnet-x\"}}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(cc);
  // The agent is the same one that answered null above, so the fallback is read when the model is
  // asked for and not fixed when the agent starts. The choice has the id "default", with the
  // model's display name as label.
  EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/model"))["data"]["model_info"],
            (Json{{"current_model_id", "default"},
                  {"current_model_label", "Sonnet X"},
                  {"available_models", {{{"id", "default"}, {"label", "Sonnet X"}}}}}));

  // The CC Switch files are still there, yet the agent's own current model m2 is reported, not
  // "default".
  AcpOptions advertising{"models"};
  advertising.backend = "claude";
  run_scripted_acp("c1", advertising);
  EXPECT_EQ(body_of(request("GET", "/api/conversations/c1/model"))["data"]["model_info"]["current_model_id"],
            "m2");
}

TEST_F(OpsAcpTest, SlashCommandsKeepOnlyQualifyingHints) {
  auto quiet = run_scripted_acp("c1", {""});
  auto reply = request("GET", "/api/conversations/c1/slash-commands");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // An agent without commands gives an empty array, not null.
  EXPECT_EQ(body_of(reply), (Json{{"success", true}, {"data", Json::array()}}));

  run_scripted_acp("c1", {"commands"});
  // A hint that does not qualify costs the command only that hint: "odd" and "number" stay in the
  // list with just their command and description.
  const Json expected = Json::array({
      {{"command", "plain"}, {"description", "No meta"}},
      {{"command", "tip"},
       {"description", "Every member"},
       {"completion_behavior", "neutral_tip_on_empty"},
       {"empty_turn_tip_code", "NOTHING_TO_DO"},
       {"empty_turn_tip_params", {{"Key", 1}}}},
      {{"command", "odd"}, {"description", "Members that do not qualify"}},
      {{"command", "number"}, {"description", ""}},
  });
  Json got;
  // The commands can arrive after the session has opened, so the read is repeated until the list
  // is no longer empty.
  EXPECT_TRUE(common::testing::wait_until([&] {
    got = body_of(request("GET", "/api/conversations/c1/slash-commands"))["data"];
    return !got.empty();
  }));
  EXPECT_EQ(got, expected);
  // Members in the order clients expect.
  EXPECT_NE(request("GET", "/api/conversations/c1/slash-commands")
                .body.find(R"({"command":"tip","description":"Every member","completion_behavior")"),
            std::string::npos);
}

TEST_F(OpsAcpTest, UsageIsTheLastReportOrNull) {
  run_scripted_acp("c1", {""});
  auto reply = request("GET", "/api/conversations/c1/usage");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Compared as text to pin down that data is present and null, not left out.
  EXPECT_EQ(reply.body, R"({"success":true,"data":null})");

  run_scripted_acp("c1", {"usage"});
  Json got;
  // The report can arrive after the session has opened, so null is a valid answer until it does.
  EXPECT_TRUE(common::testing::wait_until([&] {
    got = body_of(request("GET", "/api/conversations/c1/usage"))["data"];
    return !got.is_null();
  }));
  EXPECT_EQ(got, (Json{{"used", 1200},
                       {"size", 200000},
                       {"cost", {{"amount", 0.12}, {"currency", "USD"}}},
                       {"_meta", {{"cacheHitRate", 0.5}}}}));
}

TEST_F(OpsAcpTest, SideQuestionFollowsTheAgentsPolicy) {
  AcpOptions supporting{""};
  supporting.side_questions = true;
  run_scripted_acp("c1", supporting);
  // The unknown member "extra" does not make the body invalid.
  auto reply = request("POST", "/api/conversations/c1/side-question", R"({"question":"why?","extra":1})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"],
            (Json{{"status", "ok"},
                  {"answer", "Side question support will be fully wired in app integration phase."}}));
  reply = request("POST", "/api/conversations/c1/side-question", R"({"question":"  "})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"], "question must not be empty");

  // An agent without side questions is no error: the request succeeds and the status tells the
  // client.
  run_scripted_acp("c1", {""});
  reply = request("POST", "/api/conversations/c1/side-question", R"({"question":"why?"})");
  EXPECT_EQ(reply.body, R"({"success":true,"data":{"status":"unsupported"}})");
}

// Without a live agent, and for another user's conversation, every operation
// answers as for a missing conversation; none starts an agent.
TEST_F(OpsAcpTest, NoLiveAgentAndOtherUsersConversations) {
  const std::string other = store_user("someone-else");
  store_conversation("theirs", other);
  // This agent could serve every operation, so a 404 for "theirs" can only come from the
  // conversation's owner.
  run_scripted_acp("theirs", {"modes,models,commands,usage"});
  struct Route {
    std::string method;
    std::string path;
    std::string body;
  };
  // The last row has a blank question and still gets 404: for a side question the agent is looked
  // up before the text is checked, the reverse of mode and model.
  const Route routes[] = {
      {"GET", "mode", ""},
      {"PUT", "mode", R"({"mode":"plan"})"},
      {"GET", "model", ""},
      {"PUT", "model", R"({"model_id":"m1"})"},
      {"GET", "usage", ""},
      {"GET", "slash-commands", ""},
      {"POST", "side-question", R"({"question":"q"})"},
      {"POST", "side-question", R"({"question":" "})"},
  };
  // Stored without an agent, owned by someone else, and unknown: all three get the same answer, so
  // a caller cannot learn that another user's conversation exists.
  for (const std::string id : {"c1", "theirs", "never-stored"}) {
    for (const auto& route : routes) {
      SCOPED_TRACE(route.method + " " + id + "/" + route.path + " " + route.body);
      auto reply = request(route.method, "/api/conversations/" + id + "/" + route.path, route.body);
      EXPECT_EQ(reply.status, 404) << reply.body;
      EXPECT_EQ(body_of(reply)["error"], "No active agent for this conversation");
    }
  }
  // The one active agent is that of "theirs".
  EXPECT_EQ(tasks->active_count(), 1U);
  // Blank input is refused before the agent is looked up.
  EXPECT_EQ(body_of(put_mode(" "))["error"], "mode must not be empty");
  EXPECT_EQ(body_of(request("PUT", "/api/conversations/c1/model", R"({"model_id":""})"))["error"],
            "model_id must not be empty");
}

TEST_F(OpsAcpTest, MethodsAndBodiesTheRoutesRefuse) {
  for (const std::string path : {"side-question", "slash-commands", "usage", "mode", "model", "workspace"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request("DELETE", "/api/conversations/c1/" + path).status, 405);
    EXPECT_EQ(request("PATCH", "/api/conversations/c1/" + path, "{}").status, 405);
  }
  // The path takes GET and PUT for a mode, but not POST.
  EXPECT_EQ(request("POST", "/api/conversations/c1/mode", R"({"mode":"plan"})").status, 405);
  // The text is not JSON either, so 415 shows that the content type is judged before the body is
  // parsed. No agent runs for c1, so these refusals also come before the agent lookup, which would
  // give 404.
  auto reply = request("PUT", "/api/conversations/c1/mode", "mode=plan", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(reply.status, 415);
  EXPECT_EQ(body_of(reply)["error"], "Unsupported media type.");
  reply = request("PUT", "/api/conversations/c1/mode", "{\"mode\":");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"], "Invalid JSON request body.");
}

}  // namespace
}  // namespace conversation_testing
