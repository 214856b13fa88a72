// The pieces of a new conversation over fixture assistants, skills, stored
// MCP servers and catalogue rows: the assistant snapshot and the remembered
// choices, the initial skill list, the frozen MCP selection and its
// statuses, the command check and the notify target of scheduled jobs.

#include <algorithm>
#include <sstream>

#include "create_fixture.hpp"
#include "mirbex/api_types/cron.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/extension/assistant_rule_dispatcher.hpp"

namespace conversation_testing {
namespace {

namespace create = mirbex::conversation::create;
using mirbex::extension::ExtensionAwaitable;
using mirbex::extension::ExtensionError;

// A rule dispatcher answering one text (or failing) and counting its reads.
class RuleText final : public mirbex::extension::AssistantRuleDispatcher {
 public:
  explicit RuleText(std::string text) : text_(std::move(text)) {}
  int reads = 0;
  ExtensionAwaitable<std::string> read_rule(std::string, std::optional<std::string>) override {
    // The count goes up in the coroutine body and both arguments are ignored, so a test learns
    // that a rule was read, but not for which assistant or locale.
    ++reads;
    co_return text_;
  }
  ExtensionAwaitable<void> write_rule(std::string, std::optional<std::string>, std::string) override {
    // The other overrides do nothing: writes report success without storing, deletes answer false
    // and read_skill gives an empty text.
    co_return std::expected<void, ExtensionError>{};
  }
  ExtensionAwaitable<bool> delete_rule(std::string) override { co_return false; }
  ExtensionAwaitable<std::string> read_skill(std::string, std::optional<std::string>) override {
    co_return std::string();
  }
  ExtensionAwaitable<void> write_skill(std::string, std::optional<std::string>, std::string) override {
    co_return std::expected<void, ExtensionError>{};
  }
  ExtensionAwaitable<bool> delete_skill(std::string) override { co_return false; }

 private:
  std::string text_;
};

// The snapshot a resolution made (a failure and an empty one otherwise).
create::AssistantSnapshot only(const std::expected<std::optional<create::AssistantSnapshot>,
                                                   mirbex::conversation::ConversationError>& made) {
  // Unwraps both layers of a resolution, the error and the "no such assistant" case, so tests can
  // compare plain fields. The empty snapshot returned on failure lets the calling test run on to
  // its other checks.
  if (!made) {
    ADD_FAILURE() << made.error().to_string();
    return {};
  }
  const std::optional<create::AssistantSnapshot>& snapshot = *made;
  if (!snapshot) {
    ADD_FAILURE() << "no snapshot";
    return {};
  }
  return *snapshot;
}

// The tests of this fixture call the creation functions or the service directly, so none of them
// starts the server.
class CreatePartsTest : public CreateTest {
 protected:
  void store_preferences(const std::string& key, std::optional<std::string> model, const std::string& skills,
                         const std::string& mcps) {
    // The row is filled by position: definition id, model, an unset value, skills, an empty list,
    // then servers. Skills and servers are both plain strings, so swapping them would still
    // compile.
    auto done = run(preferences->upsert({"def-" + key, std::move(model), std::nullopt, skills, "[]", mcps}));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::expected<std::optional<create::AssistantSnapshot>, mirbex::conversation::ConversationError> snapshot(
      const std::string& key, create::AssistantConversationOverrides overrides = {},
      std::optional<std::string> locale = std::nullopt, const Json& extra = Json::object()) {
    return run(
        create::resolve_assistant_snapshot(*service, key, std::move(locale), std::move(overrides), extra));
  }
};

// In auto mode the values come from the preference row, not from the definition. "auto-none" names
// skill "a" and server "m1" but has no such row, so both lists resolve to empty; "auto-pref" also
// names "a" but resolves to the remembered "p" and "pm". In fixed mode the definition's own values
// count, here "a", "b" and model "fx".
TEST_F(CreatePartsTest, SnapshotListsAndValuesFollowTheirModes) {
  store_assistant("auto-none", "auto", R"(["a"])", "auto", R"(["m1"])");
  store_assistant("auto-pref", "auto", R"(["a"])", "auto", "[]", "auto");
  store_preferences("auto-pref", "remembered", R"(["p"])", R"(["pm"])");
  // The blank server list reads as an empty list, while the "not json" of the next assistant makes
  // the whole resolution fail.
  store_assistant("fixed", "fixed", R"(["a","b"])", "fixed", "  ", "fixed", "fx");
  store_assistant("bad", "auto", "[]", "fixed", "not json");

  auto none = snapshot("auto-none");
  ASSERT_TRUE(none.has_value());
  const create::AssistantSnapshot none_snapshot = only(none);
  // The second value is the permission that store_assistant fixes to "default"; the model stays
  // unset because nothing was remembered.
  EXPECT_EQ(none_snapshot.resolved_defaults,
            (create::AssistantSnapshotResolvedDefaults{std::nullopt, "default", {}, {}, {}}));
  EXPECT_EQ(none_snapshot.avatar, "🙂");
  EXPECT_EQ(none_snapshot.agent_backend, "claude");

  auto remembered = snapshot("auto-pref");
  ASSERT_TRUE(remembered.has_value());
  const create::AssistantSnapshot remembered_snapshot = only(remembered);
  EXPECT_EQ(remembered_snapshot.resolved_defaults.model, "remembered");
  EXPECT_EQ(remembered_snapshot.resolved_defaults.skill_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(remembered_snapshot.resolved_defaults.mcp_ids, std::vector<std::string>{"pm"});

  auto fixed = snapshot("fixed");
  ASSERT_TRUE(fixed.has_value());
  const create::AssistantSnapshot fixed_snapshot = only(fixed);
  EXPECT_EQ(fixed_snapshot.resolved_defaults.model, "fx");
  EXPECT_EQ(fixed_snapshot.resolved_defaults.skill_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fixed_snapshot.resolved_defaults.mcp_ids.empty());

  // An override wins, also when empty.
  create::AssistantConversationOverrides overrides;
  // A set but empty override differs from an unset one: the empty list replaces "a" and "b", and
  // the empty text replaces "fx".
  overrides.skill_ids = std::vector<std::string>{};
  overrides.model = "";
  auto overridden = snapshot("fixed", overrides);
  ASSERT_TRUE(overridden.has_value());
  const create::AssistantSnapshot overridden_snapshot = only(overridden);
  EXPECT_TRUE(overridden_snapshot.resolved_defaults.skill_ids.empty());
  EXPECT_EQ(overridden_snapshot.resolved_defaults.model, "");

  auto bad = snapshot("bad");
  ASSERT_FALSE(bad);
  // Just the prefix is compared, since what follows it is the detail of the parse error.
  EXPECT_TRUE(bad.error().reason().starts_with("failed to parse assistant field default_mcp_ids: "))
      << bad.error().reason();

  // An unknown assistant is not an error: the call succeeds and the optional inside is empty.
  auto missing = snapshot("nobody");
  ASSERT_TRUE(missing.has_value());
  const std::optional<create::AssistantSnapshot> none_found = *missing;
  EXPECT_FALSE(none_found.has_value());
}

TEST_F(CreatePartsTest, RulesComeFromTheDispatcherOrThePresetText) {
  store_assistant("r");
  struct Case {
    std::optional<std::string> dispatcher;
    std::optional<std::string> locale;
    Json extra;
    std::string content;
    int reads;
  };
  // Without a locale, or with an empty one, a preset text wins and the dispatcher is not read; a
  // blank preset_context falls through to preset_rules, hence "T". With "en-US" the dispatcher is
  // read first and "D" beats "P", but an empty answer falls back to "P" after that one read. With
  // no preset text the dispatcher is read even without a locale, and with no dispatcher either the
  // content is empty.
  const std::vector<Case> cases = {
      {"D", std::nullopt, Json::parse(R"({"preset_context":"  ","preset_rules":"T"})"), "T", 0},
      {"D", "", Json::parse(R"({"preset_context":"P"})"), "P", 0},
      {"D", "en-US", Json::parse(R"({"preset_context":"P"})"), "D", 1},
      {"", "en-US", Json::parse(R"({"preset_context":"P"})"), "P", 1},
      {"D", std::nullopt, Json::object(), "D", 1},
      {std::nullopt, "en-US", Json::object(), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump() + " " + c.locale.value_or("-"));
    // Stays null when the case has no dispatcher. A new object for each case starts its read count
    // at zero, and the rebuild below hands it to the service.
    std::shared_ptr<RuleText> rules;
    if (c.dispatcher) rules = std::make_shared<RuleText>(*c.dispatcher);
    deps.assistant_dispatcher = rules;
    rebuild_service();
    auto made = snapshot("r", {}, c.locale, c.extra);
    ASSERT_TRUE(made.has_value());
    const create::AssistantSnapshot made_snapshot = only(made);
    EXPECT_EQ(made_snapshot.rules.content, c.content);
    EXPECT_EQ(rules ? rules->reads : 0, c.reads);
    Json extra = c.extra;
    create::write_snapshot_keys(extra, made_snapshot);
    EXPECT_EQ(extra["preset_assistant_id"], "r");
    if (!c.content.empty()) {
      // The chosen text goes under both keys whatever the request held: in the first case the
      // blank preset_context becomes "T" too.
      EXPECT_EQ(extra["preset_context"], c.content);
      EXPECT_EQ(extra["preset_rules"], c.content);
    } else {
      // The case that reaches this starts from an empty object, so this shows that empty content
      // adds no key.
      EXPECT_FALSE(extra.contains("preset_rules"));
    }
  }
}

TEST_F(CreatePartsTest, RememberedChoicesFollowTheAutoModes) {
  struct Case {
    const char* modes;  // model, skills, mcps
    bool existing;
    std::optional<std::string> model;
    std::string skills;
    std::string mcps;
  };
  // Auto modes store the chosen values, whether or not a row existed. Fixed modes leave an old
  // row's values alone, and where there was no row they still create one, with no model and empty
  // lists.
  const std::vector<Case> cases = {
      {"auto auto auto", false, "chosen", R"(["s"])", R"(["m"])"},
      {"auto auto auto", true, "chosen", R"(["s"])", R"(["m"])"},
      {"fixed fixed fixed", true, "old", R"(["old-s"])", R"(["old-m"])"},
      {"fixed fixed fixed", false, std::nullopt, "[]", "[]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.modes) + (c.existing ? " with a row" : " without"));
    // The cases share one database, so each gets its own key and a row from one cannot pass for an
    // existing row in the next.
    const std::string key = "k" + std::to_string(n++);
    store_assistant(key);
    if (c.existing) store_preferences(key, "old", R"(["old-s"])", R"(["old-m"])");
    // The snapshot is built by hand, so its modes come from the table and not from the definition
    // stored above, which is in auto mode throughout.
    create::AssistantSnapshot s;
    s.assistant_definition_id = "def-" + key;
    std::istringstream modes(c.modes);
    modes >> s.default_modes.model >> s.default_modes.skills >> s.default_modes.mcps;
    s.default_modes.permission = "fixed";
    s.resolved_defaults = {"chosen", "perm", {"s"}, {}, {"m"}};
    ASSERT_TRUE(run(create::persist_assistant_preferences_from_snapshot(*service, s)));
    auto row = run(preferences->get("def-" + key));
    ASSERT_TRUE(row.has_value());
    const std::optional<mirbex::db::AssistantPreferenceRow> pref = *row;
    if (!pref) {
      // Reports and moves on to the next case; an ASSERT here would end the whole test.
      ADD_FAILURE() << "no preference row";
      continue;
    }
    EXPECT_EQ(pref->last_model_id, c.model);
    EXPECT_EQ(pref->last_skill_ids, c.skills);
    EXPECT_EQ(pref->last_mcp_ids, c.mcps);
    EXPECT_EQ(pref->last_disabled_builtin_skill_ids, "[]");
  }
}

TEST_F(CreatePartsTest, InitialSkillsMergeRequestAssistantAndAutoInjectedNames) {
  store_skill("x", true);
  store_skill("y", true);
  struct Case {
    Json extra;
    std::vector<std::string> assistant_skills;
    std::vector<std::string> assistant_disabled;
    std::vector<std::string> skills;
    Json left;  // the extra afterwards, "skills" aside
  };
  // Names are merged, sorted and freed of duplicates; the order is by byte, so "B" comes before
  // "a". A preset_enabled_skills list, even an empty one, takes the place of enabled_skills, which
  // then stays in the extra, while null counts as absent. A list with a non-string such as ["a",1]
  // is dropped whole, so "a" is lost too. Excluding the unknown "q" does no harm, and a "skills"
  // list sent by the client is replaced.
  const std::vector<Case> cases = {
      {Json::parse(R"({"exclude_builtin_skills":["y"],"enabled_skills":["b","x"]})"),
       {},
       {},
       {"b", "x"},
       Json::object()},
      {Json::parse(R"({"preset_enabled_skills":[],"enabled_skills":["b"]})"),
       {},
       {},
       {"x", "y"},
       Json::parse(R"({"enabled_skills":["b"]})")},
      {Json::parse(R"({"preset_enabled_skills":null,"enabled_skills":["b"]})"),
       {},
       {},
       {"b", "x", "y"},
       Json::object()},
      {Json::parse(R"({"enabled_skills":["a",1],"loaded_skills":7})"), {}, {}, {"x", "y"}, Json::object()},
      {Json::parse(R"({"enabled_skills":["b","B","a","b"],"exclude_auto_inject_skills":["x","y","q"]})"),
       {},
       {},
       {"B", "a", "b"},
       Json::object()},
      {Json::parse(R"({"enabled_skills":["s2"]})"), {"s1"}, {"x"}, {"s1", "s2", "y"}, Json::object()},
      {Json::parse(R"({"skills":["from-client"]})"), {}, {}, {"x", "y"}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Json extra = c.extra;
    // Stays empty unless the case names assistant skills or disabled ones, so most cases run as a
    // conversation without an assistant.
    std::optional<create::AssistantSnapshot> snapshot;
    if (!c.assistant_skills.empty() || !c.assistant_disabled.empty()) {
      snapshot.emplace();
      snapshot->resolved_defaults.skill_ids = c.assistant_skills;
      snapshot->resolved_defaults.disabled_builtin_skill_ids = c.assistant_disabled;
    }
    auto skills = run(create::initial_skills(*service, extra, snapshot));
    EXPECT_EQ(skills, c.skills);
    create::freeze_skills(extra, skills);
    EXPECT_EQ(extra["skills"], Json(c.skills));
    // Removed after its own check, so that the comparison below shows which request keys were
    // consumed and which were left in place.
    extra.erase("skills");
    EXPECT_EQ(extra, c.left);
  }
}

TEST_F(CreatePartsTest, SkillsAreLinkedOnlyIntoAWorkspaceTheCreationMade) {
  store_skill("auto-one", true);
  store_skill("picked", false);
  // Two native folders mean two links for every skill found: "auto-one" and "picked" make four.
  // The name "missing" has no folder and gets no link.
  store_agent("claude-entry", "claude", std::nullopt, R"([".claude/skills",".agents/skills"])");
  store_agent("bare-entry", "bare", std::nullopt, "[]");
  const fs::path mine = dir.path / "mine";
  fs::create_directories(mine);
  using mirbex::common::AgentType;
  struct Case {
    AgentType type;
    Json extra;
    std::vector<std::string> linked;  // below the workspace
  };
  // A Mirbex conversation links into its own folder without a catalogue row. For ACP, an unknown
  // backend, no backend or an empty folder list gives no links. The last case names a backend that
  // does have folders, but brings its own workspace, which must stay untouched.
  const std::vector<Case> cases = {
      {AgentType::Acp,
       Json::parse(R"({"backend":"claude","enabled_skills":["picked","missing"]})"),
       {".claude/skills/auto-one", ".claude/skills/picked", ".agents/skills/auto-one",
        ".agents/skills/picked"}},
      {AgentType::Mirbex, Json::object(), {".mirbex-cli/skills/auto-one"}},
      {AgentType::Acp, Json::parse(R"({"backend":"unknown"})"), {}},
      {AgentType::Acp, Json::parse(R"({"backend":"bare"})"), {}},
      {AgentType::Acp, Json::object(), {}},
      {AgentType::Acp, Json{{"backend", "claude"}, {"workspace", mine.string()}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    mirbex::api_types::conversation::CreateConversationRequest request;
    request.type = c.type;
    request.extra = c.extra;
    auto created = run(service->create("system_default_user", request));
    ASSERT_TRUE(created) << created.error().to_string();
    const fs::path workspace = created->extra["workspace"].get<std::string>();
    std::vector<std::string> linked;
    // By default this iterator does not follow directory links, so a linked skill folder is seen
    // once and its contents are not walked.
    for (auto it = fs::recursive_directory_iterator(workspace); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_symlink()) linked.push_back(it->path().lexically_relative(workspace).string());
    }
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(linked.begin(), linked.end());
    auto expected = c.linked;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(linked, expected);
    // The frozen list keeps names that found no folder.
    if (c.extra.contains("enabled_skills")) {
      EXPECT_EQ(created->extra["skills"], Json({"auto-one", "missing", "picked"}));
    }
  }
}

TEST_F(CreatePartsTest, StoredServerStatusesFollowTheAgentsTransports) {
  const auto row = [](std::string type, std::string config) {
    mirbex::db::McpServerRow r;
    r.id = "id";
    r.name = "n";
    r.transport_type = std::move(type);
    r.transport_config = std::move(config);
    return r;
  };
  // The default value is not the same as "none": it accepts stdio and refuses http. With
  // http_only, both http and streamable_http get past the support check, while sse is refused.
  const create::McpTransportSupport stdio_only{};
  const create::McpTransportSupport http_only{true, true, false, true};
  const create::McpTransportSupport none{false, false, false, false};
  const auto all = create::McpTransportSupport::all();
  struct Case {
    mirbex::db::McpServerRow server;
    create::McpTransportSupport support;
    std::string status;
    std::optional<std::string> reason;
  };
  // A command is trimmed first; one given as a path must exist, and a bare name is looked up in
  // PATH, with a different reason text for each. A blank command counts as a missing one, and so
  // does a blank url. A streamable_http server is reported under the name "http", and "websocket"
  // is refused even when all transports are supported.
  const std::vector<Case> cases = {
      {row("stdio", R"({"command":"/bin/sh"})"), stdio_only, "loaded", std::nullopt},
      {row("stdio", R"({"command":"  /bin/sh  "})"), stdio_only, "loaded", std::nullopt},
      {row("stdio", R"({"command":"/no/such/tool"})"), stdio_only, "failed",
       "command '/no/such/tool' does not exist"},
      {row("stdio", R"({"command":"no-such-tool-1f3a"})"), stdio_only, "failed",
       "command 'no-such-tool-1f3a' was not found in PATH"},
      {row("stdio", R"({"command":"   "})"), stdio_only, "failed", "stdio transport is missing command"},
      {row("stdio", R"({"args":[]})"), stdio_only, "failed", "stdio transport is missing command"},
      {row("stdio", R"({"command":"npx"})"), stdio_only, "loaded", std::nullopt},
      {row("stdio", "{not json"), stdio_only, "failed", std::nullopt},
      {row("stdio", R"({"command":"/bin/sh"})"), none, "unsupported",
       "transport 'stdio' is not supported by this agent"},
      {row("http", R"({"url":"https://x"})"), stdio_only, "unsupported",
       "transport 'http' is not supported by this agent"},
      {row("http", R"({"url":"https://x"})"), http_only, "loaded", std::nullopt},
      {row("streamable_http", R"({"url":" "})"), http_only, "failed", "http transport is missing url"},
      {row("sse", R"({"url":"https://x"})"), http_only, "unsupported",
       "transport 'sse' is not supported by this agent"},
      {row("sse", "{}"), all, "failed", "sse transport is missing url"},
      {row("websocket", R"({"url":"wss://x"})"), all, "unsupported",
       "transport 'websocket' is not supported by this agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.transport_type + " " + c.server.transport_config);
    const auto status = create::classify_repo_mcp_status(c.server, c.support);
    const Json written = mirbex::common::record::write_json(status);
    EXPECT_EQ(written["status"], c.status);
    // A case without a reason means one of two things. For "failed" the text ends in parser
    // detail, so its prefix alone is checked; for other statuses the written JSON must have no
    // "reason" key, not even a null one.
    if (c.reason) {
      EXPECT_EQ(status.reason, c.reason);
    } else if (c.status == "failed") {
      EXPECT_TRUE(status.reason && status.reason->starts_with("invalid transport config: "));
    } else {
      EXPECT_FALSE(written.contains("reason"));
    }
  }
}

TEST_F(CreatePartsTest, TheAgentsCapabilitiesDecideItsTransports) {
  store_agent("caps-http", "with-http", R"({"mcpCapabilities":{"http":true}})");
  store_agent("caps-none", "with-none", R"({"mcpCapabilities":{}})");
  store_agent("caps-bad", "with-bad", "{oops");
  store_agent("caps-missing", "without", std::nullopt);
  struct Case {
    mirbex::common::AgentType type;
    Json extra;
    create::McpTransportSupport support;
  };
  using mirbex::common::AgentType;
  // Mirbex gets all transports whatever the backend's row says. For ACP an agent_id wins over the
  // backend, so "caps-http" counts although "with-none" is named too. An empty mcpCapabilities
  // object switches everything off, stdio included, while broken or absent capabilities give the
  // default. The default also results when no row is matched, as with source "Builtin" against the
  // stored "builtin", or when the extra is not an object.
  const std::vector<Case> cases = {
      {AgentType::Mirbex, Json::parse(R"({"backend":"with-none"})"), create::McpTransportSupport::all()},
      {AgentType::Acp, Json::parse(R"({"backend":"with-http"})"), {true, true, false, true}},
      {AgentType::Acp,
       Json::parse(R"({"agent_id":"caps-http","backend":"with-none"})"),
       {true, true, false, true}},
      {AgentType::Acp, Json::parse(R"({"backend":"with-none"})"), {false, false, false, false}},
      {AgentType::Acp, Json::parse(R"({"backend":"with-bad"})"), {}},
      {AgentType::Acp, Json::parse(R"({"backend":"without"})"), {}},
      {AgentType::Acp, Json::parse(R"({"backend":"with-http","agent_source":"Builtin"})"), {}},
      {AgentType::Acp, Json::parse(R"({"agent_id":"nobody"})"), {}},
      {AgentType::Acp, Json::parse(R"([1])"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto support = run(create::resolve_acp_mcp_support_policy(*service, c.type, c.extra));
    ASSERT_TRUE(support);
    EXPECT_EQ(*support, c.support);
  }
}

TEST_F(CreatePartsTest, TheSelectionKeepsTheOrderAskedAndSessionServersTakeTheirNamesPlace) {
  const std::string a = store_mcp("alpha", "stdio", R"({"command":"/bin/sh"})");
  // Stored as disabled, with a command that does not exist: an explicit selection still keeps it,
  // while the default selection further down leaves it out.
  const std::string b = store_mcp("beta", "stdio", R"({"command":"/no/such"})", false);
  const std::string c = store_mcp("gamma", "http", R"({"url":"https://x"})");
  const std::string builtin = store_mcp("shipped", "stdio", R"({"command":"/bin/sh"})", true, true);
  const std::string gone = store_mcp("gone", "stdio", R"({"command":"/bin/sh"})");
  soft_delete_mcp(gone);

  Json extra = {
      {"selected_mcp_server_ids", {c, "unknown", builtin, b, gone, c}},
      {"session_mcp_servers",
       Json::parse(R"([{"id":"s-beta","name":"beta","transport":{"type":"sse","url":"","headers":{"H":"v"}}},
                                {"id":"s-new","name":"new","transport":{"type":"stdio","command":"/bin/sh","args":["-c"],"env":{"TOKEN":"t"}}},
                                {"id":"s-dup","name":"new","transport":{"type":"stdio","command":"x","args":[],"env":{}}}])")}};
  ASSERT_TRUE(
      run(create::freeze_mcp_selection(*service, mirbex::common::AgentType::Mirbex, extra, std::nullopt)));
  // The unknown id and the shipped server are dropped, while the disabled and the deleted one stay
  // because they were asked for by id. The repeated id is kept here, but its name and status
  // appear once in the lists below.
  EXPECT_EQ(extra["mcp_server_ids"], Json({c, b, gone, c}));
  EXPECT_EQ(extra["mcp_servers"], Json({"gamma", "beta", "gone", "new"}));
  // The session server "beta" stands where the stored one was, with its own id and a status from
  // its own empty url. "new" matches no stored name and goes to the end; the second server called
  // "new" is dropped, as the first one wins.
  EXPECT_EQ(extra["mcp_statuses"], Json::parse(R"([{"id":")" + c + R"(","name":"gamma","status":"loaded"},
      {"id":"s-beta","name":"beta","reason":"sse transport is missing url","status":"failed"},
      {"id":")" + gone + R"(","name":"gone","status":"loaded"},
      {"id":"s-new","name":"new","status":"loaded"}])"));
  // Headers and env are gone from the kept copy, so the values "v" and "t" do not end up in the
  // stored conversation.
  EXPECT_EQ(extra["session_mcp_servers"], Json::parse(R"([
      {"id":"s-beta","name":"beta","transport":{"type":"sse","url":""}},
      {"id":"s-new","name":"new","transport":{"type":"stdio","command":"/bin/sh","args":["-c"]}}])"));
  EXPECT_FALSE(extra.contains("selected_mcp_server_ids"));

  // Without a selection: every enabled stored server that is not shipped, oldest first.
  Json plain = Json::object();
  ASSERT_TRUE(
      run(create::freeze_mcp_selection(*service, mirbex::common::AgentType::Acp, plain, std::nullopt)));
  // The deleted server is missing here although the explicit selection above kept it; "beta" is
  // out because it is disabled.
  EXPECT_EQ(plain["mcp_server_ids"], Json({a, c}));
  EXPECT_EQ(plain["mcp_statuses"][1]["status"], "unsupported");  // http on an agent without that capability
  EXPECT_FALSE(plain.contains("session_mcp_servers"));

  // The assistant's list is the selection only when it names something.
  create::AssistantSnapshot s;
  s.resolved_defaults.mcp_ids = {c};
  Json from_assistant = Json::object();
  ASSERT_TRUE(
      run(create::freeze_mcp_selection(*service, mirbex::common::AgentType::Mirbex, from_assistant, s)));
  EXPECT_EQ(from_assistant["mcp_server_ids"], Json({c}));
  s.resolved_defaults.mcp_ids.clear();
  // The key is present but holds no list, and the assistant names nothing. The result is an empty
  // selection, not the default one that an absent key gave above.
  Json empty_assistant = {{"selected_mcp_server_ids", "not a list"}};
  ASSERT_TRUE(
      run(create::freeze_mcp_selection(*service, mirbex::common::AgentType::Mirbex, empty_assistant, s)));
  EXPECT_EQ(empty_assistant["mcp_server_ids"], Json::array());
}

TEST_F(CreatePartsTest, CloneSelectionIsInheritedOnlyFromAFrozenList) {
  struct Case {
    Json extra;
    bool copied;
  };
  // The list is copied as it stands, including the number 1. An existing selected_mcp_server_ids
  // blocks the copy even when it is empty, so a clone can ask for no servers at all. A value that
  // is not a list, or an extra that is not an object, is left unchanged.
  const std::vector<Case> cases = {
      {Json::parse(R"({"mcp_server_ids":["a",1]})"), true},
      {Json::parse(R"({"mcp_server_ids":["a"],"selected_mcp_server_ids":[]})"), false},
      {Json::parse(R"({"mcp_server_ids":"a"})"), false},
      {Json::parse(R"({})"), false},
      {Json::parse(R"([])"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Json extra = c.extra;
    EXPECT_EQ(create::inherit_repo_mcp_selection(extra), c.copied);
    if (c.copied) {
      EXPECT_EQ(extra["selected_mcp_server_ids"], c.extra["mcp_server_ids"]);
    } else {
      EXPECT_EQ(extra, c.extra);
    }
  }
}

// Reads plain text and needs neither database nor service, so it is a bare TEST without the
// fixture.
TEST(NotifyTargetReader, ReadsItsFieldsWithExactTexts) {
  using mirbex::api_types::cron::NotifyTargetDto;
  namespace record = mirbex::common::record;
  struct Case {
    std::string text;
    std::optional<NotifyTargetDto> read;
    std::string error;  // the start of the reader's message
  };
  // A null label equals an absent one, and an unknown key is skipped together with its nested
  // value. The array form is read by position and may leave out the label, but one element is too
  // few. A repeated key is an error and does not overwrite the first value; when both required
  // fields are missing, plugin_id is the one reported.
  const std::vector<Case> cases = {
      {R"({"plugin_id":"p","chat_id":"c"})", NotifyTargetDto{"p", "c", std::nullopt}, ""},
      {R"({"plugin_id":"p","chat_id":"c","label":null})", NotifyTargetDto{"p", "c", std::nullopt}, ""},
      {R"({"plugin_id":"p","chat_id":"c","more":[1,{"x":2}],"label":"L"})", NotifyTargetDto{"p", "c", "L"},
       ""},
      {R"(["p","c"])", NotifyTargetDto{"p", "c", std::nullopt}, ""},
      {R"({"chat_id":"c"})", std::nullopt, "missing field `plugin_id`"},
      {R"({})", std::nullopt, "missing field `plugin_id`"},
      {R"({"plugin_id":"p","chat_id":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"plugin_id":"p","plugin_id":"q","chat_id":"c"})", std::nullopt, "duplicate field `plugin_id`"},
      {R"(["p"])", std::nullopt, "invalid length 1, expected struct NotifyTargetDto with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = record::read_text<NotifyTargetDto>(c.text);
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      // The expected text may stand anywhere in the message, so extra detail around it does not
      // break a case.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
}

}  // namespace
}  // namespace conversation_testing
