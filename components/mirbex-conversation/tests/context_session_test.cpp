// From stored conversation rows to the options the agent layer builds its
// agent from, against a real database: the ACP and built-in engine kinds
// with their legacy settings, the stored ACP session, and every failure of
// the build.

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/conversation/context/extra.hpp"
#include "mirbex/conversation/context/session_context.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::conversation;
using namespace mirbex::conversation::context;
using common::testing::LogCapture;
using common::testing::run_to_end;
using conversation::testing::ContextDatabase;
using conversation::testing::conversation_row;
using Opt = std::optional<std::string>;

// Must match the name the code under test logs to, or the expected messages would be counted as 0.
constexpr const char* kLogger = "mirbex_conversation::session_context";

// GoogleTest makes a new fixture for each test, so the database, the counters and the failure
// fields start fresh there. Cases looped over inside one test share them.
class SessionContext : public ::testing::Test {
 protected:
  // Runs the asynchronous build to its end on the spot, so the counters can be read as soon as it
  // returns. Without an override the workspace comes from the row itself.
  std::expected<BuildTaskOptions, ConversationError> build(
      db::ConversationRow row, std::optional<std::string> override = std::nullopt) {
    return run_to_end(build_task_options_with_workspace_override(
        work_dir(), db.agent_metadata, db.acp_sessions, std::move(row), std::move(override)));
  }
  // Just a path below the temporary directory; the fixture does not create it, so its existence
  // shows that a build has made something.
  std::filesystem::path work_dir() const { return db.dir.path / "work"; }

  ContextDatabase db;
};

// Each case stores an optional ACP session, builds from a row with the given extra and compares
// the result field by field, together with the number of repository reads it took.
TEST_F(SessionContext, AcpRowsGiveTheirAgentSettingsAndStoredSession) {
  struct Case {
    std::string name;
    std::string extra;
    // Empty means no acp_session row is added at all, which differs from a row whose session id is
    // NULL.
    std::optional<std::pair<Opt, std::string>> session;  // session id, session_config
    Opt agent_id, backend, session_mode, current_model_id, cron_job_id, user_id;
    bool team_bound = false;
    // Expected calls of find_builtin_by_backend: one when a backend is named without a usable
    // agent id, as in the two cases with an empty agent_id, and zero when the id is given.
    int lookups = 0;
    Opt acp_session_id;
    // Tells three situations apart: nullopt when there is no row, an empty state when the row has
    // no runtime part, and a filled state otherwise.
    std::optional<db::PersistedSessionState> persisted;
  };
  // An empty agent_id with backend claude is replaced by the id found in the catalogue, while
  // nosuch finds nothing and leaves it empty. A newer key beats its legacy alias even when it is
  // empty: session_mode "" wins over current_mode_id "plan". An empty backend is dropped when a
  // team is bound and kept as "" otherwise. In the stored session, the number in config_selections
  // costs the whole selection, and the usage comes back with its keys sorted, size before used.
  const Case cases[] = {
      {"empty", "{}", {}, {}, {}, {}, {}, {}, "u1"},
      {"builtin backend",
       R"({"agent_id":"","backend":"claude"})",
       {},
       "2d23ff1c",
       "claude",
       {},
       {},
       {},
       "u1",
       false,
       1},
      {"unknown backend",
       R"({"agent_id":"","backend":"nosuch"})",
       {},
       "",
       "nosuch",
       {},
       {},
       {},
       "u1",
       false,
       1},
      {"custom with id",
       R"({"agent_source":"custom","agent_id":"x1","backend":"claude"})",
       {},
       "x1",
       "claude",
       {},
       {},
       {},
       "u1"},
      {"legacy mode seed", R"({"current_mode_id":"plan"})", {}, {}, {}, "plan", {}, {}, "u1"},
      {"stored mode wins, empty too",
       R"({"current_mode_id":"plan","session_mode":""})",
       {},
       {},
       {},
       "",
       {},
       {},
       "u1"},
      {"cron alias", R"({"cronJobId":"job1"})", {}, {}, {}, {}, {}, "job1", "u1"},
      {"cron key wins, empty too", R"({"cronJobId":"job1","cron_job_id":""})", {}, {}, {}, {}, {}, "", "u1"},
      {"empty cron alias", R"({"cronJobId":""})", {}, {}, {}, {}, {}, {}, "u1"},
      {"empty user stays", R"({"user_id":""})", {}, {}, {}, {}, {}, {}, ""},
      {"team seed",
       R"({"teamId":"t1","backend":"","session_mode":"  ","current_model_id":"m2"})",
       {},
       {},
       {},
       "  ",
       "m2",
       {},
       "u1",
       true},
      {"no team, empty backend stays", R"({"backend":""})", {}, {}, "", {}, {}, {}, "u1"},
      {"array form", R"(["agent-9","claude"])", {}, "agent-9", "claude", {}, {}, {}, "u1"},
      {"stored session",
       "{}",
       std::pair<Opt, std::string>{
           "s-1",
           R"({"runtime":{"current_mode_id":"plan","current_model_id":"m","config_selections":{"a":"x","b":2},"context_usage":{"used":5,"size":10}}})"},
       {},
       {},
       {},
       {},
       {},
       "u1",
       false,
       0,
       "s-1",
       db::PersistedSessionState{"plan", "m", std::nullopt, R"({"size":10,"used":5})"}},
      {"row without session id",
       "{}",
       std::pair<Opt, std::string>{std::nullopt, "{}"},
       {},
       {},
       {},
       {},
       {},
       "u1",
       false,
       0,
       {},
       db::PersistedSessionState{}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, because session rows added by earlier cases stay in the shared
    // database.
    const std::string id = "c" + std::to_string(n++);
    if (c.session) db.add_acp_session(id, c.session->first, c.session->second);
    // Counters run on across the cases, so the checks below compare differences from these
    // starting values.
    const int lookups = db.agent_metadata->lookups;
    const int gets = db.acp_sessions->gets;
    const int loads = db.acp_sessions->loads;
    auto built = build(conversation_row(id, "acp", c.extra));
    ASSERT_TRUE(built) << c.name << ": " << built.error().to_string();
    // Asserted before std::get, which would throw if the variant held another kind.
    ASSERT_EQ(built->agent_type(), common::AgentType::Acp) << c.name;
    const auto& acp = std::get<ai_agent::AcpSessionBuildContext>(built->kind);
    EXPECT_EQ(acp.extra.agent_id, c.agent_id) << c.name;
    EXPECT_EQ(acp.extra.backend, c.backend) << c.name;
    EXPECT_EQ(acp.extra.session_mode, c.session_mode) << c.name;
    EXPECT_EQ(acp.extra.current_model_id, c.current_model_id) << c.name;
    EXPECT_EQ(acp.extra.cron_job_id, c.cron_job_id) << c.name;
    EXPECT_EQ(acp.extra.user_id, c.user_id) << c.name;
    // The team binding shows up both on the ACP context and on the outer options; the two must
    // agree.
    EXPECT_EQ(acp.team_bound(), c.team_bound) << c.name;
    EXPECT_EQ(built->team_binding.has_value(), c.team_bound) << c.name;
    EXPECT_EQ(acp.acp_session_id, c.acp_session_id) << c.name;
    EXPECT_EQ(acp.persisted_state, c.persisted) << c.name;
    EXPECT_EQ(db.agent_metadata->lookups - lookups, c.lookups) << c.name;
    // One row read and one state read are expected even when no session is stored, since the build
    // learns that only by asking.
    EXPECT_EQ(db.acp_sessions->gets - gets, 1) << c.name;
    EXPECT_EQ(db.acp_sessions->loads - loads, 1) << c.name;
    EXPECT_EQ(built->conversation.conversation_id, id);
    EXPECT_EQ(built->conversation.user_id, "u1");
    EXPECT_EQ(built->conversation.source, Opt("mirbex"));
  }
}

// The capture is opened at debug level, so that messages below the usual levels are counted too.
TEST_F(SessionContext, LegacySeedsAreLogged) {
  LogCapture log(kLogger, spdlog::level::debug);
  // c1 has no stored session, so both legacy values are used and each is reported once.
  ASSERT_TRUE(build(conversation_row("c1", "acp", R"({"current_mode_id":"plan","current_model_id":"m"})")));
  EXPECT_EQ(log.count("session_context: using legacy ACP extra.current_mode_id as startup seed"), 1);
  EXPECT_EQ(log.count("session_context: using legacy ACP extra.current_model_id as startup seed"), 1);
  EXPECT_TRUE(log.contains("conversation_id=c1"));

  log.clear();
  // The stored runtime already has a model, so the legacy "m" is not used as a seed and the
  // message must stay away.
  db.add_acp_session("c2", "s", R"({"runtime":{"current_model_id":"stored"}})");
  ASSERT_TRUE(build(conversation_row("c2", "acp", R"({"current_model_id":"m"})")));
  EXPECT_EQ(log.count("current_model_id as startup seed"), 0);
  log.clear();
  ASSERT_TRUE(build(conversation_row("c3", "acp", R"({"backend":"claude"})")));
  // claude is found in the catalogue and nosuch is not, yet both builds succeed; just the message
  // differs. The two texts are distinct, so the log need not be cleared between them.
  EXPECT_EQ(log.count("session_context: resolved legacy ACP backend fallback"), 1);
  ASSERT_TRUE(build(conversation_row("c4", "acp", R"({"backend":"nosuch"})")));
  EXPECT_EQ(log.count("session_context: legacy ACP backend fallback left for factory resolution"), 1);
}

// Goes through the build's failures with the kind, the text and the number of session reads that
// each one has, which also pins down the order in which the checks run.
TEST_F(SessionContext, EveryFailureOfTheBuild) {
  const db::DbError broken = db::DbError::query("disk I/O error");
  // Names the repository read that is told to fail in a case; None leaves the error to the row's
  // own content.
  enum class Fail { None, Lookup, Row, State };
  struct Case {
    std::string name;
    std::string type;
    std::string extra;
    Fail fail;
    ConversationError::Kind kind;
    std::string reason;  // exact, or the start when it ends with "..."
    // Zero means the build stopped before it asked for the stored session.
    int reads = 0;       // ACP session reads (row, state)
  };
  const std::string retired = kRetiredConversationReason;
  // The order of checks shows in the data. The gemini row has unreadable extra and is still
  // reported as archived, so the type is judged before the extra is parsed. The same bad port
  // gives a team context error when teamId is present and an ACP options error when it is not.
  const Case cases[] = {
      {"unknown type", "bogus", "{}", Fail::None, ConversationError::Kind::Internal,
       "Invalid enum value 'bogus': unknown variant `bogus`..."},
      {"gemini", "gemini", "not json", Fail::None, ConversationError::Kind::Archived, retired},
      {"codex", "codex", "{}", Fail::None, ConversationError::Kind::Archived, retired},
      {"remote", "remote", "{}", Fail::None, ConversationError::Kind::Archived, retired},
      {"nanobot", "nanobot", "{}", Fail::None, ConversationError::Kind::Archived, retired},
      {"openclaw", "openclaw-gateway", "{}", Fail::None, ConversationError::Kind::Archived, retired},
      {"extra not json", "acp", "{oops", Fail::None, ConversationError::Kind::Internal,
       "Invalid extra JSON: ..."},
      {"empty extra text", "mirbex", "", Fail::None, ConversationError::Kind::Internal,
       "Invalid extra JSON: ..."},
      {"missing workspace", "acp", R"({"workspace":"/nonexistent/ws"})", Fail::None,
       ConversationError::Kind::WorkspacePathRuntimeUnavailable, "/nonexistent/ws"},
      {"bad team config acp", "acp", R"({"teamId":"t","team_mcp_stdio_config":{"port":"x"}})", Fail::None,
       ConversationError::Kind::BadRequest, "Invalid Team runtime context: ..."},
      {"bad team config engine", "mirbex", R"({"teamId":"t","team_mcp_stdio_config":{"port":"x"}})",
       Fail::None, ConversationError::Kind::BadRequest, "Invalid Team runtime context: ..."},
      {"A1 null extra", "acp", "null", Fail::None, ConversationError::Kind::BadRequest,
       "Invalid ACP build options: ..."},
      {"A1 wrong kind", "acp", R"({"backend":5})", Fail::None, ConversationError::Kind::BadRequest,
       "Invalid ACP build options: ..."},
      {"A1 team config without team", "acp", R"({"team_mcp_stdio_config":{"port":"x"}})", Fail::None,
       ConversationError::Kind::BadRequest, "Invalid ACP build options: ..."},
      {"A6 custom without id", "acp", R"({"agent_source":"custom","backend":"claude"})", Fail::None,
       ConversationError::Kind::BadRequest, "ACP non-builtin agent requires agent_id in extra"},
      {"A6 lookup fails", "acp", R"({"backend":"claude"})", Fail::Lookup, ConversationError::Kind::Internal,
       "agent_metadata lookup: " + broken.to_string()},
      {"A8 row fails", "acp", "{}", Fail::Row, ConversationError::Kind::Internal,
       "Failed to load acp_session row: " + broken.to_string(), 2},  // both are read at once
      {"A9 state fails", "acp", "{}", Fail::State, ConversationError::Kind::Internal,
       "Failed to load acp_session runtime state: " + broken.to_string(), 2},
  };
  for (const auto& c : cases) {
    // All three failures are set anew for each case, so one from an earlier case cannot leak into
    // the next.
    db.agent_metadata->failure = c.fail == Fail::Lookup ? std::optional(broken) : std::nullopt;
    db.acp_sessions->get_failure = c.fail == Fail::Row ? std::optional(broken) : std::nullopt;
    db.acp_sessions->load_failure = c.fail == Fail::State ? std::optional(broken) : std::nullopt;
    const int reads = db.acp_sessions->gets + db.acp_sessions->loads;
    auto built = build(conversation_row("c1", c.type, c.extra));
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().kind(), c.kind) << c.name << ": " << built.error().to_string();
    // An unavailable workspace carries its path instead of a reason, so the expected text is
    // compared with that.
    const auto& reason = c.kind == ConversationError::Kind::WorkspacePathRuntimeUnavailable
                             ? built.error().path()
                             : built.error().reason();
    if (c.reason.ends_with("...")) {
      // Cuts off the three dots and compares the start: "Invalid extra JSON: ..." accepts whatever
      // parser message follows the colon and space.
      EXPECT_TRUE(reason.starts_with(c.reason.substr(0, c.reason.size() - 3))) << c.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
    if (c.kind == ConversationError::Kind::Archived) {
      EXPECT_EQ(built.error().id(), "c1");
      // Holds only while no earlier case has created the directory, so keep the retired types
      // ahead of cases that could get as far as making a workspace.
      EXPECT_FALSE(std::filesystem::exists(work_dir())) << c.name << ": nothing is made for a retired type";
    }
    // A failing row read still gives 2, because the state read is started without waiting for the
    // row's result.
    EXPECT_EQ(db.acp_sessions->gets + db.acp_sessions->loads - reads, c.reads) << c.name;
  }
}

TEST_F(SessionContext, AStoredStateThatIsNotJsonFailsTheBuild) {
  // The broken text sits in the real table here, so the error comes from the repository's own
  // decoding and not from a probe's failure field.
  db.add_acp_session("c1", "s", "{broken");
  auto built = build(conversation_row("c1", "acp", "{}"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), ConversationError::Kind::Internal);
  // The build puts its usual prefix in front, and the repository's own message must survive behind
  // it.
  EXPECT_TRUE(built.error().reason().starts_with("Failed to load acp_session runtime state: "))
      << built.error().reason();
  EXPECT_TRUE(built.error().reason().find("invalid session_config JSON") != std::string::npos)
      << built.error().reason();
}

// Unlike an ACP row, an engine row with unreadable settings still builds: it logs a warning and
// falls back to the defaults.
TEST_F(SessionContext, EngineRowsGetTheirSettingsOrTheDefaults) {
  struct Case {
    std::string name;
    std::string type;
    std::string extra;
    // Whether the row's extra could not be read and the fallback warning is expected.
    bool warned;
    Opt created_by, user_id, backend, session_mode;
    bool team_bound = false;
  };
  // max_tokens "x" makes the whole extra unreadable, yet created_by survives if it is exactly
  // "remote"; "Remote" is lost. A missing user_id is filled from the row as u1, while an empty one
  // stays empty. The type tolvrs leads to the same agent type as mirbex.
  const Case cases[] = {
      {"legacy type name", "tolvrs", R"({"session_mode":"plan"})", false, {}, "u1", {}, "plan"},
      {"null extra", "mirbex", "null", true, {}, "u1", {}, {}},
      {"unreadable, remote kept",
       "mirbex",
       R"({"max_tokens":"x","created_by":"remote"})",
       true,
       "remote",
       "u1",
       {},
       {}},
      {"unreadable, other case",
       "mirbex",
       R"({"max_tokens":"x","created_by":"Remote"})",
       true,
       {},
       "u1",
       {},
       {}},
      {"empty user stays", "mirbex", R"({"user_id":""})", false, {}, "", {}, {}},
      {"team seed",
       "mirbex",
       R"({"teamId":"t1","backend":"","session_mode":"auto"})",
       false,
       {},
       "u1",
       {},
       "auto",
       true},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so the count below covers one build.
    LogCapture log(kLogger, spdlog::level::warn);
    auto built = build(conversation_row("e1", c.type, c.extra));
    ASSERT_TRUE(built) << c.name << ": " << built.error().to_string();
    ASSERT_EQ(built->agent_type(), common::AgentType::Mirbex) << c.name;
    const auto& engine = std::get<ai_agent::MirbexSessionBuildContext>(built->kind);
    EXPECT_EQ(log.count("session_context: invalid mirbex extra; using defaults"), c.warned ? 1 : 0) << c.name;
    EXPECT_EQ(engine.extra.created_by, c.created_by) << c.name;
    EXPECT_EQ(engine.extra.user_id, c.user_id) << c.name;
    EXPECT_EQ(engine.extra.backend, c.backend) << c.name;
    EXPECT_EQ(engine.extra.session_mode, c.session_mode) << c.name;
    EXPECT_EQ(engine.team_bound(), c.team_bound) << c.name;
    // The folder is named after the agent type and the conversation id, so tolvrs rows get the
    // mirbex prefix too.
    EXPECT_EQ(built->workspace.path, (work_dir() / "conversations" / "mirbex-temp-e1").string()) << c.name;
  }
  // Absolute values are enough here, as the fixture is new and engine rows must not touch the ACP
  // repositories at all.
  EXPECT_EQ(db.agent_metadata->lookups, 0);
  EXPECT_EQ(db.acp_sessions->gets + db.acp_sessions->loads, 0);
}

TEST_F(SessionContext, SkillsAreTakenOnlyAsAListOfTexts) {
  // Order, duplicates and empty texts are kept as stored. A single number among the texts empties
  // the whole list instead of being skipped, and a lone text is not taken as a list of one.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"skills":["b","a","b",""]})", {"b", "a", "b", ""}},
      {R"({"skills":["a",1]})", {}},
      {R"({"skills":"a"})", {}},
      {"{}", {}},
  };
  for (const auto& [extra, skills] : cases) {
    auto built = build(conversation_row("s1", "mirbex", extra));
    ASSERT_TRUE(built) << extra;
    EXPECT_EQ(built->skills, skills) << extra;
    // Reading the names back from the finished options must give the same list.
    EXPECT_EQ(context_skill_names(*built), skills) << extra;
  }
}

TEST_F(SessionContext, AJobsWorkspaceReplacesTheConversationsOwn) {
  const auto job_folder = db.dir.path / "job";
  // The folder must exist before the build, since a workspace that is missing makes the build
  // fail.
  std::filesystem::create_directories(job_folder);
  // The row's own path does not exist and would fail the build by itself, so success shows that
  // the override is used in its place. The leading space must be trimmed away for the path check
  // below to hold.
  auto built =
      build(conversation_row("w1", "acp", R"({"workspace":"/nonexistent"})"), " " + job_folder.string());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->workspace.path, job_folder.string());
  // The conversation's own path is still reported, although it is not the one used.
  EXPECT_EQ(built->workspace.requested_path, "/nonexistent");
  EXPECT_TRUE(built->workspace.custom);

  // The variant without an override, on a row that names no workspace: the folder is made by the
  // build and takes its prefix from the backend, giving codex-temp-w2.
  auto plain = run_to_end(build_task_options(work_dir(), db.agent_metadata, db.acp_sessions,
                                             conversation_row("w2", "acp", R"({"backend":"codex"})")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->workspace.path, (work_dir() / "conversations" / "codex-temp-w2").string());
  EXPECT_TRUE(std::filesystem::is_directory(plain->workspace.path));
}

TEST_F(SessionContext, BackendValueOnlyForAcpWithABackend) {
  auto acp = build(conversation_row("b1", "acp", R"({"backend":"codex"})"));
  ASSERT_TRUE(acp);
  EXPECT_EQ(context_backend_value(*acp), Json("codex"));
  // Without a team the empty backend stays in the ACP settings as "", but it must not be offered
  // as a value.
  auto empty = build(conversation_row("b2", "acp", R"({"backend":""})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(context_backend_value(*empty), std::nullopt);
  // An engine row can name a backend too; the agent type alone rules it out.
  auto engine = build(conversation_row("b3", "mirbex", R"({"backend":"codex"})"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(context_backend_value(*engine), std::nullopt);
}

TEST_F(SessionContext, ModelChoiceFromEveryStoredForm) {
  using PM = common::ProviderWithModel;
  // Once provider_id is present, the camel-case keys are not consulted: provider_id 5 beside
  // providerId "p" gives an empty choice, and use_model 3 beside useModel "u" gives no use_model.
  // An empty provider_id keeps the model, while an empty providerId discards it. With a good
  // provider, a model of the wrong kind becomes empty text. Bare text such as gpt-4o, a JSON
  // string and a number give the empty choice.
  const std::pair<Opt, PM> cases[] = {
      {std::nullopt, PM{}},
      {R"({"provider_id":"p","model":"m"})", PM{"p", "m", std::nullopt}},
      {R"({"provider_id":"p","model":"m","use_model":null,"other":1})", PM{"p", "m", std::nullopt}},
      {R"({"provider_id":"","model":"m"})", PM{"", "m", std::nullopt}},
      {R"({"providerId":"p","model":"m","useModel":"u"})", PM{"p", "m", "u"}},
      {R"({"id":"p"})", PM{"p", "", std::nullopt}},
      {R"({"providerId":"","model":"m"})", PM{}},
      {R"({"provider_id":5,"providerId":"p","model":"m"})", PM{}},
      {R"({"provider_id":"p","model":7,"use_model":""})", PM{"p", "", ""}},
      {R"({"provider_id":"p","model":"m","use_model":3,"useModel":"u"})", PM{"p", "m", std::nullopt}},
      {"gpt-4o", PM{}},
      {R"("text")", PM{}},
      {"42", PM{}},
  };
  for (const auto& [model, want] : cases) {
    // The model column is read straight from the row, so this needs neither a build nor a stored
    // conversation.
    auto row = conversation_row("m1", "mirbex", "{}", model);
    EXPECT_EQ(provider_model_from_conversation_row(row), want) << model.value_or("(absent)");
  }
}

// A plain TEST, since decoding works on a value alone and needs no database.
TEST(SessionState, UnreadablePartsOfTheStoredStateAreDropped) {
  using S = db::PersistedSessionState;
  // Selections and usage are judged apart: a usage of -1 is dropped while the mode "m" and the
  // selections beside it stay. One selection that is not text drops them all, as "b":2 does, and a
  // repeated key keeps its last value, so a is "2". Usage needs both used and size, and a
  // malformed cost drops it whole.
  const std::pair<S, S> cases[] = {
      {S{"m", "x", R"( {"a":"1","b":"2"} )", std::nullopt},
       S{"m", "x", R"({"a":"1","b":"2"})", std::nullopt}},
      {S{{}, {}, R"({"a":"1","a":"2"})", {}}, S{{}, {}, R"({"a":"2"})", {}}},
      {S{{}, {}, R"({"a":"1","b":2})", {}}, S{}},
      {S{{}, {}, R"(["a"])", {}}, S{}},
      {S{{}, {}, R"({"a":"1"} x)", {}}, S{}},
      {S{"m", {}, {}, R"({"used":1,"size":2,"cost":{"amount":0.5,"currency":"USD"},"_meta":{}})"},
       S{"m", {}, {}, R"({"used":1,"size":2,"cost":{"amount":0.5,"currency":"USD"},"_meta":{}})"}},
      {S{"m", {}, R"({"a":"1"})", R"({"used":-1,"size":2})"}, S{"m", {}, R"({"a":"1"})", {}}},
      {S{{}, {}, {}, R"({"used":1})"}, S{}},
      {S{{}, {}, {}, R"({"used":1,"size":2,"cost":{"amount":"1"}})"}, S{}},
      {S{{}, {}, {}, "not json"}, S{}},
  };
  // Each pair holds the stored state and the decoded one; on a mismatch the message shows the two
  // raw texts, with a dash for an absent one.
  for (const auto& [stored, want] : cases) {
    EXPECT_EQ(decode_persisted_session_state(stored), want)
        << stored.config_selections.value_or("-") << " / " << stored.context_usage.value_or("-");
  }
}

}  // namespace
