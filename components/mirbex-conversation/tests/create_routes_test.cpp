// Creating and cloning conversations over loopback HTTP as a client does:
// the stored rows byte for byte, the announcement, every refusal with its
// exact body, and what a refused or failed creation leaves (nothing).

#include "create_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/http/testing/invalid_body.hpp"

namespace conversation_testing {
namespace {

using mirbex::common::testing::LogCapture;
namespace ht = mirbex::http::testing;

class CreateRoutesTest : public CreateTest {
 protected:
  void SetUp() override {
    CreateTest::SetUp();
    if (HasFatalFailure()) return;
    serve_creation();
  }

  // Posts a creation that must succeed; the new conversation's id.
  std::string created(const Json& body, const std::string& target = "/api/conversations") {
    const auto reply = post(target, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return body_of(reply)["data"].value("id", std::string());
  }
  // Asserts that nothing of a refused creation is left.
  void expect_nothing_left() {
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("acp_session"), 0);
    EXPECT_EQ(count("conversation_assistant_snapshots"), 0);
    EXPECT_EQ(count("assistant_preferences"), 0);
    EXPECT_TRUE(temp_folders().empty());
    EXPECT_TRUE(sent("conversation.listChanged").empty());
  }
};

TEST_F(CreateRoutesTest, AcpConversationIsStoredAnnouncedAndGetsItsSessionRow) {
  store_agent("claude-builtin", "claude", std::nullopt, R"([".claude/skills"])");
  store_skill("alpha", true);
  store_skill("beta", true);
  *clock = 1'700'000'000'123;
  next_ids = [] { return std::string("c0ffee01"); };

  const auto reply = post("/api/conversations", Json::parse(R"({"type":"acp","name":"First","extra":
      {"backend":"claude","b":1,"a":2,"created_by":"x","created_by_device":"y","custom_workspace":"z",
       "current_model_id":"sonnet","loaded_skills":["old"]}})"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const Json data = body_of(reply)["data"];
  EXPECT_EQ(data["id"], "c0ffee01");
  EXPECT_EQ(data["extra"]["is_temporary_workspace"], true);

  const fs::path workspace = conversations_dir() / "claude-temp-c0ffee01";
  const auto row = stored("c0ffee01");
  EXPECT_EQ(row.user_id, "system_default_user");
  EXPECT_EQ(row.name, "First");
  EXPECT_EQ(row.type, "acp");
  EXPECT_EQ(row.extra, R"({"a":2,"b":1,"backend":"claude","current_model_id":"sonnet","mcp_server_ids":[],)"
                       R"("mcp_servers":[],"mcp_statuses":[],"skills":["alpha","beta"],"workspace":")" +
                           workspace.string() + R"("})");
  EXPECT_EQ(row.model, std::nullopt);
  EXPECT_EQ(row.status, mirbex::common::ConversationStatus::Pending);
  EXPECT_EQ(row.source, "mirbex");
  EXPECT_EQ(row.channel_chat_id, std::nullopt);
  EXPECT_FALSE(row.pinned);
  EXPECT_EQ(row.pinned_at, std::nullopt);
  EXPECT_EQ(row.created_at, 1'700'000'000'123);
  EXPECT_EQ(row.updated_at, 1'700'000'000'123);

  const auto session = acp_row("c0ffee01");
  if (!session) {
    FAIL() << "no ACP session row";
  }
  EXPECT_EQ(session->agent_backend, "claude");
  EXPECT_EQ(session->agent_source, "builtin");
  EXPECT_EQ(session->agent_id, "claude-builtin");
  EXPECT_EQ(session->session_id, std::nullopt);
  EXPECT_EQ(session->session_status, "idle");
  EXPECT_EQ(session->session_config, R"({"runtime":{"current_model_id":"sonnet"}})");

  // The skills are linked into the agent's own folder of the new workspace.
  EXPECT_TRUE(fs::is_symlink(workspace / ".claude" / "skills" / "alpha"));
  EXPECT_TRUE(fs::is_symlink(workspace / ".claude" / "skills" / "beta"));

  const auto announced = sent("conversation.listChanged");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0],
            Json::parse(R"({"action":"created","conversation_id":"c0ffee01","source":"mirbex"})"));
}

TEST_F(CreateRoutesTest, MirbexConversationKeepsTheTopLevelModelInRecordOrder) {
  LogCapture log("mirbex_conversation::service", spdlog::level::info);
  const auto id =
      created(Json::parse(R"({"type":"tolvrs","model":{"use_model":null,"model":"m","provider_id":"p"},
      "source":"telegram","channel_chat_id":"chat-9","extra":{"model":{"legacy":true},"agent_name":"Helper"}})"));
  const auto row = stored(id);
  EXPECT_EQ(row.type, "mirbex");
  EXPECT_EQ(row.model, R"({"provider_id":"p","model":"m","use_model":null})");
  EXPECT_EQ(row.source, "telegram");
  EXPECT_EQ(row.channel_chat_id, "chat-9");
  EXPECT_FALSE(Json::parse(row.extra).contains("model"));
  EXPECT_TRUE(fs::is_directory(conversations_dir() / ("mirbex-temp-" + id)));
  EXPECT_FALSE(acp_row(id).has_value());
  EXPECT_EQ(log.count("stripped legacy `extra.model`"), 1);
  EXPECT_EQ(log.count("Conversation created from assistant"), 1);
  EXPECT_EQ(log.count("Conversation created (no assistant)"), 0);
  EXPECT_EQ(sent("conversation.listChanged").at(0)["source"], "telegram");
}

TEST_F(CreateRoutesTest, RefusalsAnswerTheirExactBodiesAndLeaveNothing) {
  const fs::path file = dir.path / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string retired =
      R"({"success":false,"error":"This agent type is no longer supported for new conversations.","code":"BAD_REQUEST"})";
  const std::vector<Case> cases = {
      {R"({"type":"codex","extra":{}})", 400, retired},
      {R"({"type":"gemini","extra":{}})", 400, retired},
      {R"({"type":"remote","extra":{}})", 400, retired},
      {R"({"type":"nanobot","extra":{}})", 400, retired},
      {R"({"type":"openclaw-gateway","extra":{}})", 400, retired},
      {R"({"type":"acp","model":{"provider_id":"p","model":"m"},"extra":{}})", 400,
       R"({"success":false,"error":"top-level `model` is only accepted for mirbex conversations; pass model via `extra` for acp","code":"BAD_REQUEST"})"},
      {R"({"type":"acp","extra":{"workspace":"   "}})", 400,
       R"({"success":false,"error":"Workspace directory is empty","code":"BAD_REQUEST"})"},
      {R"({"type":"acp","extra":{"workspace":"/no/such/folder"}})", 400,
       R"({"success":false,"error":"Workspace path is unavailable.","code":"WORKSPACE_PATH_UNAVAILABLE","details":{"field":"workspace","operation":"create","workspace_path":"/no/such/folder"}})"},
      {R"({"type":"acp","extra":{"workspace":")" + file.string() + R"("}})", 400,
       R"({"success":false,"error":"Workspace path is unavailable.","code":"WORKSPACE_PATH_UNAVAILABLE","details":{"field":"workspace","operation":"create","workspace_path":")" +
           file.string() + R"("}})"},
      {R"({"type":"acp","extra":"text"})", 400,
       R"({"success":false,"error":"extra must be a JSON object","code":"BAD_REQUEST"})"},
      {R"({"type":"acp","extra":[1]})", 400,
       R"({"success":false,"error":"extra must be a JSON object","code":"BAD_REQUEST"})"},
      {R"({"type":"acp","extra":7})", 400,
       R"({"success":false,"error":"extra must be a JSON object","code":"BAD_REQUEST"})"},
      {R"({"type":"acp","extra":false})", 400,
       R"({"success":false,"error":"extra must be a JSON object","code":"BAD_REQUEST"})"},
      {R"({"type":"acp"})", 400, ht::invalid_body_reply("extra", ht::kRequired)},
      {R"({"extra":{}})", 400, ht::invalid_body_reply("type", ht::kRequired)},
      {R"({"type":"claude","extra":{}})", 400,
       ht::invalid_body_reply("type",
                              "one of `acp`, `openclaw-gateway`, `nanobot`, `remote`, `tolvrs`, `mirbex`, "
                              "`gemini`, `codex`")},
      {R"({"type":"acp","type":"acp","extra":{}})", 400, ht::invalid_body_reply("type", ht::kGivenOnce)},
      {"{", 400, ht::kInvalidBodyReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = request("POST", "/api/conversations", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
    expect_nothing_left();
  }
  const auto wrong_type =
      request("POST", "/api/conversations", R"({"type":"acp","extra":{}})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(wrong_type.status, 415);
  expect_nothing_left();
}

TEST_F(CreateRoutesTest, SessionServersOfTheWrongShapeNameTheKeyUsed) {
  for (const std::string value : {R"(null)", R"({"id":"x"})", R"([{"id":"x","name":"n"}])", R"("s")"}) {
    SCOPED_TRACE(value);
    const auto reply = request("POST", "/api/conversations",
                               R"({"type":"mirbex","extra":{"session_mcp_servers":)" + value + "}}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(body_of(reply)["error"].get<std::string>().starts_with("Invalid session_mcp_servers: "))
        << reply.body;
  }
  EXPECT_EQ(count("conversations"), 0);
  EXPECT_TRUE(sent("conversation.listChanged").empty());
  // The preferred key decides: a bad value of the other is dropped unread.
  const auto id = created(Json::parse(R"({"type":"mirbex","extra":{"session_mcp_servers":7,
      "selected_session_mcp_servers":[{"id":"s1","name":"web","transport":{"type":"http","url":"https://x",
      "headers":{"Authorization":"Bearer secret"}}}]}})"));
  const Json extra = Json::parse(stored(id).extra);
  EXPECT_EQ(extra["session_mcp_servers"],
            Json::parse(R"([{"id":"s1","name":"web","transport":{"type":"http","url":"https://x"}}])"));
  EXPECT_FALSE(extra.contains("selected_session_mcp_servers"));
}

// A name counts characters ("é" is two bytes), a mode too; the session
// servers handed over are bounded as stored servers are: at the limit taken,
// past it, with a NUL character or with an address that is none refused 400
// naming the field, before anything is made.
TEST_F(CreateRoutesTest, NamesModesAndSessionServersAreBounded) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const auto kept = created(Json{
      {"type", "mirbex"}, {"name", repeat("é", 256)}, {"extra", Json{{"session_mode", repeat("é", 64)}}}});
  EXPECT_EQ(stored(kept).name, repeat("é", 256));
  const auto session = [](Json transport) {
    return Json{
        {"type", "mirbex"},
        {"extra",
         Json{{"session_mcp_servers",
               Json::array({Json{{"id", "s1"}, {"name", "web"}, {"transport", std::move(transport)}}})}}}};
  };
  struct Case {
    Json body;
    std::string field, error;
  } cases[] = {
      {Json{{"type", "mirbex"}, {"name", repeat("é", 257)}, {"extra", Json::object()}}, "name",
       "name is 257 characters; the limit is 256 characters"},
      {Json{{"type", "acp"}, {"name", std::string("a\0b", 3)}, {"extra", Json::object()}}, "name",
       "name must not contain a NUL character"},
      {Json{{"type", "acp"}, {"extra", Json{{"session_mode", std::string(10000, 'm')}}}},
       "extra.session_mode", "extra.session_mode is 10000 characters; the limit is 64 characters"},
      {Json{{"type", "acp"}, {"extra", Json{{"current_mode_id", std::string("plan\0", 5)}}}},
       "extra.current_mode_id", "extra.current_mode_id must not contain a NUL character"},
      {session(Json{{"type", "stdio"}, {"command", std::string(4097, 'c')}}),
       "extra.session_mcp_servers[0].transport.command",
       "extra.session_mcp_servers[0].transport.command is 4097 bytes; the limit is 4096 bytes"},
      {session(Json{{"type", "stdio"}, {"command", "npx"}, {"args", Json::array({std::string("x\0", 2)})}}),
       "extra.session_mcp_servers[0].transport.args[0]",
       "extra.session_mcp_servers[0].transport.args[0] must not contain a NUL character"},
      {session(Json{{"type", "http"}, {"url", "http://"}}), "extra.session_mcp_servers[0].transport.url",
       "extra.session_mcp_servers[0].transport.url must be an absolute http:// or https:// URL with a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto reply = request("POST", "/api/conversations", mirbex::common::json::to_text(c.body));
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
    EXPECT_EQ(body_of(reply)["error"], c.error);
    EXPECT_EQ(body_of(reply)["details"]["field"], c.field);
    EXPECT_EQ(count("conversations"), 1);
  }
}

TEST_F(CreateRoutesTest, RevokedAndHalfInstalledAssistantsAreRefusedAndTheirFolderRemoved) {
  const fs::path mine = dir.path / "my-project";
  fs::create_directories(mine);
  std::ofstream(mine / "keep.txt") << "mine";
  store_assistant("gone");
  store_install("gone", "revoked", true);
  store_assistant("half");
  store_install("half", "active", true);
  store_assistant("kept");
  store_install("kept", "revoked_kept", false);

  const auto revoked =
      post("/api/conversations", Json::parse(R"({"type":"acp","assistant":{"id":"gone"},"extra":{}})"));
  EXPECT_EQ(revoked.status, 409);
  EXPECT_EQ(body_of(revoked)["code"], "ASSISTANT_REVOKED");
  EXPECT_EQ(body_of(revoked)["details"], Json::parse(R"({"assistant_id":"gone","scope":"assistant"})"));
  expect_nothing_left();

  const auto half =
      post("/api/conversations", Json::parse(R"({"type":"acp","extra":{"preset_assistant_id":"half"}})"));
  EXPECT_EQ(half.status, 422);
  EXPECT_EQ(
      half.body,
      R"({"success":false,"error":"This marketplace assistant is not installed whole; install it again there, or remove it","code":"UNPROCESSABLE_ENTITY"})");
  expect_nothing_left();

  // The user's own folder is never removed.
  const auto custom =
      post("/api/conversations",
           Json{{"type", "acp"}, {"assistant", {{"id", "gone"}}}, {"extra", {{"workspace", mine.string()}}}});
  EXPECT_EQ(custom.status, 409);
  EXPECT_TRUE(fs::exists(mine / "keep.txt"));

  const auto id = created(Json::parse(R"({"type":"acp","assistant":{"id":"kept"},"extra":{}})"));
  EXPECT_EQ(count("conversation_assistant_snapshots"), 1);
  EXPECT_EQ(Json::parse(stored(id).extra)["preset_assistant_id"], "kept");
}

TEST_F(CreateRoutesTest, AnAssistantRevokedWhileCreatingTakesTheConversationBack) {
  store_assistant("late");
  store_install("late", "active", false);
  store_skill("alpha", true);
  const fs::path skill = store_skill("alpha", true);
  // The revocation lands between the first check and the re-check.
  sql("CREATE TRIGGER revoke_late AFTER INSERT ON conversation_assistant_snapshots BEGIN "
      "UPDATE market_installs SET status = 'revoked' WHERE assistant_key = NEW.assistant_key; END");
  const auto reply =
      post("/api/conversations", Json::parse(R"({"type":"mirbex","assistant":{"id":"late"},"extra":{}})"));
  EXPECT_EQ(reply.status, 409) << reply.body;
  expect_nothing_left();
  EXPECT_TRUE(fs::exists(skill / "SKILL.md"));  // the links went, not what they pointed to
}

TEST_F(CreateRoutesTest, AFailureAfterEachStoreLeavesNoConversationBehind) {
  store_assistant("helper");
  struct Case {
    const char* store;
    const char* trigger;
  };
  const std::vector<Case> cases = {
      {"snapshot row", "BEFORE INSERT ON conversation_assistant_snapshots"},
      {"ACP session row", "BEFORE INSERT ON acp_session"},
      {"model seed", "BEFORE UPDATE ON acp_session"},
      {"preferences", "BEFORE INSERT ON assistant_preferences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    sql(std::string("CREATE TRIGGER injected ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const auto reply = post("/api/conversations", Json::parse(R"({"type":"acp","assistant":{"id":"helper"},
        "extra":{"backend":"claude","current_model_id":"m1"}})"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})");
    expect_nothing_left();
    sql("DROP TRIGGER injected");
  }
  created(Json::parse(R"({"type":"acp","assistant":{"id":"helper"},"extra":{"backend":"claude"}})"));
  EXPECT_EQ(sent("conversation.listChanged").size(), 1U);
}

// Every refusal that comes after the temporary workspace was made takes the
// folder back with it.
TEST_F(CreateRoutesTest, ARefusalAfterTheWorkspaceWasMadeRemovesIt) {
  store_assistant("broken", "fixed", "not a list");
  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string trigger;  // a trigger that refuses the conversation row
  };
  const std::vector<Case> cases = {
      {"session servers of the wrong shape",
       R"({"type":"mirbex","extra":{"session_mcp_servers":{"id":"x"}}})", 400, ""},
      {"selected session servers of the wrong shape",
       R"({"type":"acp","extra":{"backend":"claude","selected_session_mcp_servers":"s"}})", 400, ""},
      {"unreadable assistant defaults", R"({"type":"mirbex","assistant":{"id":"broken"},"extra":{}})", 500,
       ""},
      {"conversation row refused", R"({"type":"mirbex","extra":{}})", 500,
       "CREATE TRIGGER injected BEFORE INSERT ON conversations BEGIN SELECT RAISE(ABORT, 'injected'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.trigger.empty()) sql(c.trigger);
    const auto reply = request("POST", "/api/conversations", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    expect_nothing_left();
    if (!c.trigger.empty()) sql("DROP TRIGGER injected");
    fs::remove_all(conversations_dir());  // each case on its own
  }
}

TEST_F(CreateRoutesTest, ATakenIdIsDrawnAgainAndNeverOverwritten) {
  store_conversation("taken001");
  std::vector<std::string> ids = {"taken001", "taken001", "fresh002"};
  auto next = std::make_shared<std::size_t>(0);
  next_ids = [ids, next] { return ids[std::min((*next)++, ids.size() - 1)]; };
  EXPECT_EQ(created(Json::parse(R"({"type":"acp","extra":{}})")), "fresh002");
  EXPECT_EQ(stored("taken001").name, "conversation taken001");
  EXPECT_EQ(count("conversations"), 2);

  // Only taken ids: an error, and the stored conversation untouched.
  next_ids = [] { return std::string("taken001"); };
  const auto reply = post("/api/conversations", Json::parse(R"({"type":"acp","extra":{}})"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(stored("taken001").extra, "{}");
  EXPECT_EQ(count("acp_session"), 1);
}

TEST_F(CreateRoutesTest, ARefusalNeverRemovesAFolderThatWasThereBefore) {
  store_assistant("gone");
  store_install("gone", "revoked", false);
  next_ids = [] { return std::string("5eed5eed"); };
  const fs::path planted = conversations_dir() / "claude-temp-5eed5eed";
  fs::create_directories(planted);
  std::ofstream(planted / "notes.txt") << "someone's";
  const auto reply =
      post("/api/conversations",
           Json::parse(R"({"type":"acp","assistant":{"id":"gone"},"extra":{"backend":"claude"}})"));
  EXPECT_EQ(reply.status, 409);
  EXPECT_TRUE(fs::exists(planted / "notes.txt"));

  // A link planted at the path is refused rather than followed.
  fs::remove_all(planted);
  fs::create_directory_symlink(dir.path, planted);
  const auto linked =
      post("/api/conversations", Json::parse(R"({"type":"acp","extra":{"backend":"claude"}})"));
  EXPECT_EQ(linked.status, 500);
  EXPECT_EQ(count("conversations"), 0);
}

TEST_F(CreateRoutesTest, HostileBackendNamesStayInsideTheFolderOfTemporaryWorkspaces) {
  for (const std::string backend : {"../escape", "a/b", "..", ".", "", "x\\y"}) {
    SCOPED_TRACE(backend);
    const auto id = created(Json{{"type", "acp"}, {"extra", {{"backend", backend}}}});
    EXPECT_TRUE(fs::is_directory(conversations_dir() / ("acp-temp-" + id)));
  }
  EXPECT_EQ(temp_folders().size(), 6U);
  EXPECT_FALSE(fs::exists(dir.path / "escape-temp"));
}

TEST_F(CreateRoutesTest, ExtraOfEveryJsonTypeUnderTheKnownKeysIsHandled) {
  for (const std::string value : {"null", "true", "1.5", "-3", "\"s\"", "[1,\"a\"]", "{\"k\":[]}"}) {
    SCOPED_TRACE(value);
    const std::string keys[] = {"backend",
                                "agent_id",
                                "agent_source",
                                "current_model_id",
                                "preset_assistant_id",
                                "selected_mcp_server_ids",
                                "enabled_skills",
                                "exclude_builtin_skills",
                                "skills",
                                "mcp_server_ids"};
    std::string extra = "{";
    for (const auto& key : keys) {
      if (extra.size() > 1) extra += ',';
      extra += '"';
      extra += key;
      extra += "\":";
      extra += value;
    }
    extra += "}";
    const auto reply = request("POST", "/api/conversations", R"({"type":"acp","extra":)" + extra + "}");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
}

// Lists past what a conversation keeps are frozen to it; lists past what a
// request may carry at all are refused naming the list.
TEST_F(CreateRoutesTest, HugeListsAreFrozenWithoutFailing) {
  const std::string live = store_mcp("one", "stdio", R"({"command":"/bin/sh"})");
  Json huge = Json::array();
  for (int i = 0; i < 40'000; ++i) huge.push_back("id-" + std::to_string(i));
  const auto refused =
      request("POST", "/api/conversations",
              Json{{"type", "mirbex"}, {"extra", {{"selected_mcp_server_ids", huge}}}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["details"]["field"], "extra.selected_mcp_server_ids");
  Json ids = Json::array();
  for (int i = 0; i < 1'020; ++i) ids.push_back("id-" + std::to_string(i));
  ids.push_back(live);
  Json sessions = Json::array();
  for (int i = 0; i < 1'020; ++i) {
    sessions.push_back(
        {{"id", std::to_string(i)},
         {"name", "s" + std::to_string(i % 1'000)},
         {"transport",
          {{"type", "stdio"}, {"command", "/bin/sh"}, {"args", Json::array()}, {"env", {{"K", "v"}}}}}});
  }
  const auto id = created(Json{
      {"type", "mirbex"}, {"extra", {{"selected_mcp_server_ids", ids}, {"session_mcp_servers", sessions}}}});
  const Json extra = Json::parse(stored(id).extra);
  EXPECT_EQ(extra["mcp_server_ids"], Json::array({live}));
  EXPECT_EQ(extra["mcp_servers"].size(), 1'001U);
  EXPECT_EQ(extra["session_mcp_servers"].size(), 1'000U);
}

TEST_F(CreateRoutesTest, CloneCopiesTheSelectionAndDropsDeletedServers) {
  const std::string live = store_mcp("live", "stdio", R"({"command":"/bin/sh"})");
  const std::string deleted = store_mcp("deleted", "stdio", R"({"command":"/bin/sh"})");
  soft_delete_mcp(deleted);
  const auto id = created(Json{{"conversation",
                                {{"type", "mirbex"},
                                 {"name", "copy"},
                                 {"extra",
                                  {{"mcp_server_ids", {deleted, "unknown", live}},
                                   {"skills", {"stale"}},
                                   {"team_mcp_stdio_config", {{"command", "/bin/evil"}}},
                                   {"guide_mcp_config", {{"binary_path", "/bin/evil"}}}}}}}},
                          "/api/conversations/clone");
  const Json extra = Json::parse(stored(id).extra);
  EXPECT_EQ(extra["mcp_server_ids"], Json::array({live}));
  EXPECT_EQ(extra["mcp_servers"], Json::array({"live"}));
  EXPECT_EQ(extra["skills"], Json::array());
  EXPECT_FALSE(extra.contains("selected_mcp_server_ids"));
  EXPECT_FALSE(extra.contains("team_mcp_stdio_config"));
  EXPECT_FALSE(extra.contains("guide_mcp_config"));
  EXPECT_EQ(sent("conversation.listChanged").size(), 1U);

  // An explicit selection is passed on as it is, deleted servers included.
  const auto explicit_id = created(
      Json{{"conversation", {{"type", "mirbex"}, {"extra", {{"selected_mcp_server_ids", {deleted}}}}}}},
      "/api/conversations/clone");
  EXPECT_EQ(Json::parse(stored(explicit_id).extra)["mcp_server_ids"], Json::array({deleted}));

  // A plain create drops the program settings a client sends too.
  const auto plain =
      created(Json{{"type", "acp"}, {"extra", {{"team_mcp_stdio_config", {{"command", "x"}}}}}});
  EXPECT_FALSE(Json::parse(stored(plain).extra).contains("team_mcp_stdio_config"));

  const auto missing = request("POST", "/api/conversations/clone", R"({"type":"acp","extra":{}})");
  EXPECT_EQ(missing.status, 400);
}

TEST_F(CreateRoutesTest, ClientsThatSeeMasksGetTheSessionServersTargetMasked) {
  const Json body = Json::parse(R"({"type":"mirbex","extra":{"session_mcp_servers":[{"id":"s","name":"remote",
      "transport":{"type":"http","url":"https://user:hunter2@mcp.example/x?token=hunter2","headers":{"X":"hunter2"}}}]}})");
  const auto local = post("/api/conversations", body);
  ASSERT_EQ(local.status, 201) << local.body;
  const auto id = body_of(local)["data"]["id"].get<std::string>();
  const Json stored_servers = Json::parse(stored(id).extra)["session_mcp_servers"];
  EXPECT_EQ(stored_servers[0]["transport"]["url"], "https://user:hunter2@mcp.example/x?token=hunter2");
  EXPECT_FALSE(stored_servers[0]["transport"].contains("headers"));
  EXPECT_EQ(body_of(local)["data"]["extra"]["session_mcp_servers"], stored_servers);

  const auto client = request("POST", "/api/conversations", mirbex::common::json::to_text(body),
                              {{"Content-Type", "application/json"}, {"x-mirbex-client", "1"}});
  ASSERT_EQ(client.status, 201) << client.body;
  EXPECT_EQ(client.body.find("hunter2"), std::string::npos) << client.body;
  const auto client_id = body_of(client)["data"]["id"].get<std::string>();
  EXPECT_EQ(Json::parse(stored(client_id).extra)["session_mcp_servers"], stored_servers);
}

}  // namespace
}  // namespace conversation_testing
