// Provisioning the conversations of agent slots: the backend rules, the
// binding each conversation gets when it is created or adopted, the provider
// of a built-in engine model (real provider rows on a database file), and
// attaching a slot's agent process to a new team MCP endpoint.

#include "mirbex/team/provisioning.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/team/spawn_support.hpp"
#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using testing::run_to_end;

// Records what the provisioner asks; a call fails when told to.
class RecordingPort final : public TeamConversationProvisioningPort {
 public:
  boost::asio::awaitable<TeamResult<SlotConversation>> create_team_conversation(
      TeamConversationCreateRequest request) override {
    calls.push_back("create");
    created.push_back(std::move(request));
    if (fail_create)
      co_return std::unexpected(TeamError::invalid_request("failed to create conversation: boom"));
    co_return SlotConversation{"conv-new", made_workspace, false};
  }
  boost::asio::awaitable<TeamResult<void>> adopt_team_conversation(
      TeamConversationAdoptRequest request) override {
    calls.push_back("adopt");
    adopted.push_back(std::move(request));
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                                Json patch) override {
    calls.push_back("patch " + conversation_id);
    patches.push_back(std::move(patch));
    if (fail_patch) co_return std::unexpected(TeamError::invalid_request("store down"));
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> warmup_agent_process(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager>) override {
    calls.push_back("warmup " + user_id + " " + conversation_id);
    if (fail_warmup) co_return std::unexpected(TeamError::invalid_request("no agent"));
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> delete_team_conversation(std::string, std::string) override {
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> take_back_team_conversation(std::string, std::string,
                                                                       std::optional<std::string>) override {
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<std::vector<TeamBoundConversation>>> list_team_bound_conversations(
      std::optional<std::string>) override {
    co_return std::vector<TeamBoundConversation>{};
  }
  boost::asio::awaitable<TeamResult<bool>> conversation_holds_messages(std::string) override {
    co_return false;
  }
  boost::asio::awaitable<TeamResult<void>> clear_acp_runtime_mode(std::string conversation_id) override {
    calls.push_back("clear " + conversation_id);
    if (fail_clear) co_return std::unexpected(TeamError::invalid_request("acp row locked"));
    co_return TeamResult<void>{};
  }

  std::vector<std::string> calls;
  std::vector<TeamConversationCreateRequest> created;
  std::vector<TeamConversationAdoptRequest> adopted;
  std::vector<Json> patches;
  // The folder a creation answers it made.
  std::optional<std::string> made_workspace;
  bool fail_create = false, fail_patch = false, fail_warmup = false, fail_clear = false;
};

// Keeps the kills it is asked for; has no agents.
class KillRecorder final : public ai_agent::IWorkerTaskManager {
 public:
  std::optional<ai_agent::AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("not here"));
  }
  std::expected<void, ai_agent::AgentError> kill(std::string_view conversation_id,
                                                 std::optional<ai_agent::AgentKillReason> reason) override {
    kills.emplace_back(conversation_id, reason);
    return std::unexpected(ai_agent::AgentError::not_found("no task"));  // ignored by the caller
  }
  boost::asio::awaitable<void> kill_and_wait(std::string, std::optional<ai_agent::AgentKillReason>) override {
    co_return;
  }
  void clear() override {}
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }

  std::vector<std::pair<std::string, std::optional<ai_agent::AgentKillReason>>> kills;
};

TEST(SpawnSupport, BackendNamesAndTheirFullAutoModes) {
  struct Case {
    std::string backend;
    std::string type_or_error;  // "acp", "mirbex", or the error's text
    std::string mode;
  };
  const std::string retired =
      "Invalid request: This agent type is no longer supported for new conversations.";
  const Case cases[] = {
      {"claude", "acp", "bypassPermissions"},
      {"codebuddy", "acp", "bypassPermissions"},
      {"codex", "acp", "agent-full-access"},
      {"opencode", "acp", "build"},
      {"cursor", "acp", "agent"},
      {"hermes", "acp", "default"},
      {"gemini", "acp", "yolo"},
      {"qwen", "acp", "yolo"},
      {"snow", "acp", "yolo"},
      {"acp", "acp", "yolo"},
      {"mirbex", "mirbex", "yolo"},
      {"tolvrs", "mirbex", "yolo"},
      {"nanobot", retired, "yolo"},
      {"remote", retired, "yolo"},
      {"openclaw-gateway", retired, "yolo"},
      {"Claude", "Invalid request: unsupported backend: Claude", "yolo"},
      {" claude", "Invalid request: unsupported backend:  claude", "yolo"},
      {"", "Invalid request: unsupported backend: ", "yolo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("backend '" + c.backend + "'");
    auto type = spawn_support::parse_agent_type(c.backend);
    if (c.type_or_error == "acp") {
      EXPECT_EQ(type, common::AgentType::Acp);
    } else if (c.type_or_error == "mirbex") {
      EXPECT_EQ(type, common::AgentType::Mirbex);
    } else {
      ASSERT_FALSE(type);
      EXPECT_EQ(type.error().to_string(), c.type_or_error);
    }
    EXPECT_EQ(spawn_support::resolve_full_auto_mode(c.backend), c.mode);
  }
}

TEST(SpawnSupport, CapitalizeAndWorkspaceInheritance) {
  EXPECT_EQ(spawn_support::capitalize(""), "");
  EXPECT_EQ(spawn_support::capitalize("qwen"), "Qwen");
  EXPECT_EQ(spawn_support::capitalize("\xC3\x9F"
                                      "ab"),
            "SSab");  // sharp s
  EXPECT_EQ(spawn_support::capitalize("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");

  Json extra = {{"workspace", "old"}};
  spawn_support::inherit_team_workspace(extra, " \t ");
  EXPECT_EQ(extra["workspace"], "old");
  spawn_support::inherit_team_workspace(extra, " /w ");
  EXPECT_EQ(extra["workspace"], " /w ");
}

TEST(SpawnSupport, WorkspaceOfANewTeam) {
  common::testing::TempDir dir;
  const auto file = (dir.path / "plain.txt").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(spawn_support::validate_create_workspace_path(dir.path.string()), dir.path.string());
  EXPECT_EQ(spawn_support::validate_create_workspace_path("  ").error().to_string(),
            "Invalid request: Workspace directory is empty");
  EXPECT_EQ(spawn_support::validate_create_workspace_path(file).error().to_string(),
            "Workspace path is unavailable: " + file);
  const auto missing = (dir.path / "missing").string();
  EXPECT_EQ(spawn_support::validate_create_workspace_path(missing).error().kind(),
            TeamError::Kind::WorkspacePathUnavailable);
}

class ProvisionerTest : public ::testing::Test {
 protected:
  void add_provider(const std::string& id, const std::string& models, bool enabled, std::int64_t created_at) {
    ASSERT_TRUE(testing::add_provider(database(), id, models, enabled));
    ASSERT_TRUE(database().execute("UPDATE providers SET created_at = ? WHERE id = ?", created_at, id));
  }
  db::Database& database() { return *db.database; }

  SlotConversationInput input(std::string backend, std::optional<std::string> workspace = std::nullopt,
                              std::optional<std::string> existing = std::nullopt) {
    return {"u1",
            "t1",
            "s1",
            TeammateRole::Teammate,
            "Ada",
            std::move(backend),
            "m1",
            std::move(workspace),
            std::move(existing)};
  }

  testing::TeamDatabase db;
  std::shared_ptr<db::SqliteProviderRepository> providers =
      std::make_shared<db::SqliteProviderRepository>(*db.database, db::OptionalDataKey{});
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  TeamAgentProvisioner provisioner{providers, port};
};

TEST_F(ProvisionerTest, CreatedConversationsPerBackendAndWorkspace) {
  struct Case {
    std::string backend;
    std::optional<std::string> workspace;
    std::string extra;  // the binding handed to the port
    common::AgentType type;
    std::optional<common::ProviderWithModel> model;
  };
  const Case cases[] = {
      {"claude", std::nullopt,
       R"({"backend":"claude","current_model_id":"m1","provider_id":"claude","role":"teammate","session_mode":"bypassPermissions","slot_id":"s1","teamId":"t1"})",
       common::AgentType::Acp, std::nullopt},
      {"codex", " /w ",
       R"({"backend":"codex","current_model_id":"m1","provider_id":"codex","role":"teammate","session_mode":"agent-full-access","slot_id":"s1","teamId":"t1","workspace":" /w "})",
       common::AgentType::Acp, std::nullopt},
      {"mirbex", "   ",
       R"({"backend":"mirbex","role":"teammate","session_mode":"yolo","slot_id":"s1","teamId":"t1"})",
       common::AgentType::Mirbex, common::ProviderWithModel{"mirbex", "m1", std::nullopt}},
      {"tolvrs", "/w",
       R"({"backend":"tolvrs","role":"teammate","session_mode":"yolo","slot_id":"s1","teamId":"t1","workspace":"/w"})",
       common::AgentType::Mirbex, common::ProviderWithModel{"tolvrs", "m1", std::nullopt}},
  };
  common::testing::LogCapture log("mirbex_team::provisioning");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    port->created.clear();
    auto id = run_to_end(provisioner.create_or_adopt_conversation(input(c.backend, c.workspace)));
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(*id, (SlotConversation{"conv-new", std::nullopt, false}));
    ASSERT_EQ(port->created.size(), 1u);
    const auto& request = port->created[0];
    EXPECT_EQ(request.user_id, "u1");
    EXPECT_EQ(request.name, "Ada");
    EXPECT_EQ(request.agent_type, c.type);
    EXPECT_EQ(request.model, c.model);
    EXPECT_EQ(common::json::to_text(request.extra), c.extra);
  }
  EXPECT_EQ(
      log.count("Team agent provisioned team_id=t1 slot_id=s1 conversation_id=conv-new outcome=created"), 4);
}

TEST_F(ProvisionerTest, RefusedBackendsWriteNothing) {
  for (const std::string backend : {"Claude", "nanobot", " claude"}) {
    auto id = run_to_end(provisioner.create_or_adopt_conversation(input(backend, "/w", "conv-old")));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), TeamError::Kind::InvalidRequest);
  }
  EXPECT_TRUE(port->calls.empty());
}

TEST_F(ProvisionerTest, AdoptionMergesTheBindingAndCarriesTheCaller) {
  common::testing::LogCapture log("mirbex_team::provisioning");
  for (const std::string backend : {"claude", "mirbex"}) {
    auto id = run_to_end(provisioner.create_or_adopt_conversation(input(backend, "/w", "conv-old")));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, (SlotConversation{"conv-old", std::nullopt, true}));
  }
  ASSERT_EQ(port->adopted.size(), 2u);
  EXPECT_TRUE(port->created.empty());
  EXPECT_EQ(port->adopted[0].conversation_id, "conv-old");
  EXPECT_EQ(port->adopted[0].user_id, "u1");
  // No provider on adoption; the model only for ACP agents.
  EXPECT_EQ(
      common::json::to_text(port->adopted[0].extra),
      R"({"backend":"claude","current_model_id":"m1","role":"teammate","session_mode":"bypassPermissions","slot_id":"s1","teamId":"t1","workspace":"/w"})");
  EXPECT_EQ(
      common::json::to_text(port->adopted[1].extra),
      R"({"backend":"mirbex","role":"teammate","session_mode":"yolo","slot_id":"s1","teamId":"t1","workspace":"/w"})");
  EXPECT_EQ(log.count("outcome=adopted"), 2);
}

TEST_F(ProvisionerTest, EngineModelsTakeTheOldestEnabledProviderListingThem) {
  add_provider("p-disabled", R"(["m1"])", false, 100);
  add_provider("p-unreadable", R"({"m1":true})", true, 200);
  add_provider("p-other", R"(["m2"])", true, 300);
  add_provider("p-older", R"(["m0","m1"])", true, 400);
  add_provider("p-newer", R"(["m1"])", true, 500);
  EXPECT_EQ(run_to_end(provisioner.resolve_provider_for_model("m1")), "p-older");
  EXPECT_EQ(run_to_end(provisioner.resolve_provider_for_model("M1")), std::nullopt);
  EXPECT_EQ(run_to_end(provisioner.resolve_provider_for_model("m3")), std::nullopt);

  ASSERT_TRUE(run_to_end(provisioner.create_or_adopt_conversation(input("mirbex"))));
  EXPECT_EQ(port->created.back().model, (common::ProviderWithModel{"p-older", "m1", std::nullopt}));
}

TEST_F(ProvisionerTest, NewAgentsGetAFreshSlotAndACreatedConversation) {
  NewAgentProvisioning request{"u1", "t1",       "Bob",        "claude",
                               "m1", "custom-7", std::nullopt, TeammateRole::Teammate};
  port->made_workspace = "/work/conversations/claude-temp-conv-new";
  auto made = run_to_end(provisioner.provision_new_agent(request));
  ASSERT_TRUE(made);
  // The folder its creation made comes with the slot, for a take-back.
  EXPECT_EQ(made->made_workspace, "/work/conversations/claude-temp-conv-new");
  const auto* agent = &made->agent;
  EXPECT_EQ(agent->slot_id.size(), 36u);
  EXPECT_EQ(agent->slot_id[14], '7');  // a version-7 UUID
  EXPECT_EQ(agent->conversation_id, "conv-new");
  EXPECT_EQ(agent->custom_agent_id, "custom-7");
  EXPECT_EQ(agent->status, std::nullopt);
  EXPECT_EQ(agent->conversation_type, std::nullopt);
  EXPECT_EQ(agent->cli_path, std::nullopt);
  EXPECT_EQ(port->created.at(0).extra["slot_id"], agent->slot_id);

  port->fail_create = true;
  auto failed = run_to_end(provisioner.provision_new_agent(request));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Invalid request: failed to create conversation: boom");
}

TEST_F(ProvisionerTest, AttachWritesTheRuntimeConfigThenRestartsAndWarmsUp) {
  TeamAgent agent{"s1", "Ada",        TeammateRole::Teammate, "c1",         "codex",
                  "m1", std::nullopt, std::nullopt,           std::nullopt, std::nullopt};
  api_types::team_mcp::TeamMcpStdioConfig config{"t1", 4100, "tok", "s1", "/bin/mirbex-core"};
  auto tasks = std::make_shared<KillRecorder>();

  common::testing::LogCapture log("mirbex_team::provisioning");
  ASSERT_TRUE(run_to_end(provisioner.attach_agent_process("u1", agent, config, tasks)));
  EXPECT_EQ(port->calls, (std::vector<std::string>{"patch c1", "warmup u1 c1"}));
  EXPECT_EQ(
      common::json::to_text(port->patches.at(0)),
      R"({"session_mode":"agent-full-access","team_mcp_stdio_config":{"binary_path":"/bin/mirbex-core","port":4100,"slot_id":"s1","team_id":"t1","token":"tok"}})");
  ASSERT_EQ(tasks->kills.size(), 1u);
  EXPECT_EQ(tasks->kills[0].first, "c1");
  EXPECT_EQ(tasks->kills[0].second, ai_agent::AgentKillReason::TeamMcpRebuild);
  EXPECT_EQ(
      log.count("Team agent provisioner attached runtime process team_id=t1 slot_id=s1 conversation_id=c1 "
                "outcome=attached"),
      1);

  // A failed write stops and warms up nothing.
  port->calls.clear();
  port->fail_patch = true;
  auto unwritten = run_to_end(provisioner.attach_agent_process("u1", agent, config, tasks));
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().to_string(),
            "Invalid request: failed to persist team_mcp_stdio_config for s1: Invalid request: store down");
  EXPECT_EQ(port->calls, (std::vector<std::string>{"patch c1"}));
  EXPECT_EQ(tasks->kills.size(), 1u);

  port->fail_patch = false;
  port->fail_warmup = true;
  auto cold = run_to_end(provisioner.attach_agent_process("u1", agent, config, tasks));
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().to_string(),
            "Invalid request: failed to warm up rebuilt agent s1: Invalid request: no agent");
}

TEST_F(ProvisionerTest, SessionModeSeedClearsTheAcpModeOnlyWhenNotAppliedLive) {
  TeamAgent agent{"s1", "Ada",        TeammateRole::Teammate, "c1",         "codex",
                  "m1", std::nullopt, std::nullopt,           std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    bool applied_live, fail_patch, fail_clear;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  } cases[] = {
      {"live", true, false, false, {"patch c1"}, ""},
      {"not live", false, false, false, {"patch c1", "clear c1"}, ""},
      {"patch fails",
       false,
       true,
       false,
       {"patch c1"},
       "Invalid request: failed to persist session_mode for s1: Invalid request: store down"},
      {"clear fails",
       false,
       false,
       true,
       {"patch c1", "clear c1"},
       "Invalid request: failed to clear ACP runtime mode for s1: Invalid request: acp row locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port->calls.clear();
    port->patches.clear();
    port->fail_patch = c.fail_patch;
    port->fail_clear = c.fail_clear;
    auto seeded = run_to_end(provisioner.update_session_mode_seed(agent, "", c.applied_live));
    EXPECT_EQ(port->calls, c.calls);
    ASSERT_EQ(port->patches.size(), 1u);
    EXPECT_EQ(common::json::to_text(port->patches[0]), R"({"session_mode":""})");
    if (c.error.empty()) {
      EXPECT_TRUE(seeded) << seeded.error().to_string();
    } else {
      ASSERT_FALSE(seeded);
      EXPECT_EQ(seeded.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace mirbex::team
