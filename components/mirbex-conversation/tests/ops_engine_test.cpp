// The operations on a live built-in engine agent over loopback HTTP, and the
// carrying of a mode or model change into the assistant's stored data.

#include <limits>

#include "mirbex/ai_agent/backend_output_sink.hpp"
#include "mirbex/ai_agent/backend_protocol_sink.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/engine_agent/bootstrap.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/client.hpp"
#include "ops_fixture.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;

class OpsEngineTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    store_conversation("e1", "system_default_user", "mirbex");
    serve_ops();
  }

  // The builder is taken by value so that it lives in the coroutine's frame for as long as build()
  // is suspended.
  static boost::asio::awaitable<
      std::optional<std::expected<engine_agent::BootstrapOutput, engine_agent::AgentBootstrapError>>>
  build_engine(engine_agent::AgentBootstrap builder) {
    co_return co_await std::move(builder).build();
  }

  // The output sink, the wiring and the manager are all given the same runtime, and the wiring and
  // the manager share approvals and pending. With separate objects, a mode set through the manager
  // would not be the one the engine's wiring was given.
  std::shared_ptr<ai_agent::MirbexAgentManager> run_engine_agent(const std::string& conversation_id) {
    ai_agent::AgentRuntime agent_runtime(conversation_id, workspace.path.string(),
                                         ai_agent::kEngineEventCapacity);
    auto config = llm.config(engine_config::ProviderKind::OpenAI);
    config.shell.default_ = "sh";
    config.session.directory = (workspace.path / ".sessions").string();
    // The largest value, so that the number of stored sessions does not come into play.
    config.session.max_sessions = std::numeric_limits<std::uint64_t>::max();
    engine_agent::AgentBootstrap builder(config, workspace.path.string(),
                                         std::make_shared<ai_agent::BackendOutputSink>(agent_runtime), http);
    auto approvals = std::make_shared<engine_protocol::ToolApprovalManager>();
    auto pending = std::make_shared<ai_agent::PendingConfirmations>();
    builder.wiring(ai_agent::mirbex_engine_wiring(agent_runtime, approvals, pending));
    auto built = std::move(*run(build_engine(std::move(builder))));
    EXPECT_TRUE(built);
    auto engine = std::move(built->engine);
    EXPECT_TRUE(engine.init_session("stand-in", workspace.path.string(), conversation_id));
    // Must be created while engine is still whole; the next statement moves it into the manager.
    auto unasked = ai_agent::UnaskedFromStart::create(false, {}, engine);
    auto agent = ai_agent::MirbexAgentManager::create(ai_agent::MirbexAgentParts{
        std::move(engine), agent_runtime, approvals, pending, std::nullopt, std::move(unasked), {}, {}});
    // The instance is stored under the conversation id, and the returned pointer refers to the
    // same manager, so a test can look at the approval mode behind the HTTP replies.
    tasks->put(conversation_id, ai_agent::AgentInstance(agent));
    return agent;
  }

  // Dereferences both the result and the row inside it, so the conversation must exist.
  db::ConversationRow row(const std::string& id) { return **run(service->conversation_repo()->get(id)); }

  common::testing::TempDir workspace{"mirbex-ops-engine"};
  engine_agent::testing::StandInLlm llm;
  std::shared_ptr<http::HttpClient> http = std::make_shared<http::HttpClient>();
};

TEST_F(OpsEngineTest, ModeSwitchSetsTheApprovalModeAndKeepsItInTheExtraSettings) {
  auto agent = run_engine_agent("e1");
  struct Case {
    std::string requested;
    std::string in_force;
  };
  // Names are matched exactly, without trimming or folding case, and an unknown one is not refused
  // but read as "default". The third case starts from auto_edit and ends in default, so an unknown
  // name really sets the mode instead of leaving the old one.
  const Case cases[] = {{"yolo", "yolo"},
                        {"auto_edit", "auto_edit"},
                        {"bypassPermissions", "default"},
                        {" yolo", "default"},
                        {"YOLO", "default"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    changed();
    auto reply = request("PUT", "/api/conversations/e1/mode", Json{{"mode", c.requested}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["data"], (Json{{"mode", c.in_force}, {"initialized", true}}));
    EXPECT_EQ(agent->approvals()->current_mode(), c.in_force);
    const auto stored = row("e1");
    // The mode in force is stored, not the text that was asked for: "YOLO" is kept as "default".
    EXPECT_EQ(stored.extra, (Json{{"session_mode", c.in_force}}.dump()));
    EXPECT_EQ(stored.updated_at, 1);  // the switch does not reorder the list
    EXPECT_EQ(changed(), std::vector<std::string>{"e1"});
    EXPECT_EQ(body_of(request("GET", "/api/conversations/e1/mode"))["data"]["mode"], c.in_force);
  }
}

// A mode has a length: at the limit read (as an unknown mode, "default"),
// one character past it or with a NUL character refused 400 naming the field.
TEST_F(OpsEngineTest, AModeIsBounded) {
  auto agent = run_engine_agent("e1");
  // In UTF-8 "é" is one character of two bytes, so 64 of them take 128 bytes. That this is
  // accepted and one more refused shows the limit counts characters, not bytes.
  std::string at_limit;
  for (int i = 0; i < 64; ++i) at_limit += "é";
  struct Case {
    std::string mode;
    int status;
    std::string error;
  };
  // The length 5 is given because a string built from the literal alone would end at the NUL and
  // be a plain, valid "yolo".
  const Case cases[] = {
      {at_limit, 200, ""},
      {at_limit + "é", 400, "mode is 65 characters; the limit is 64 characters"},
      {std::string("yolo\0", 5), 400, "mode must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    auto reply = request("PUT", "/api/conversations/e1/mode", Json{{"mode", c.mode}}.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(body_of(reply)["error"], c.error);
      EXPECT_EQ(body_of(reply)["details"]["field"], "mode");
    }
    // Holds for all three: the accepted text is an unknown mode, and the refused ones never reach
    // the agent, not even the one that begins with "yolo".
    EXPECT_EQ(agent->approvals()->current_mode(), "default");
  }
  // The service holds the bound, whoever calls it (a team, a scheduled job).
  auto refused = run(service->set_mode("e1", at_limit + "é"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field(), "mode");
  EXPECT_EQ(refused.error().to_api_error().status(), 400);
}

// The settings write fails (the row is gone while its agent still runs):
// the agent is not switched and nothing is announced.
TEST_F(OpsEngineTest, ModeSwitchLeavesTheAgentAloneWhenTheSettingsCannotBeWritten) {
  auto agent = run_engine_agent("e1");
  // The row goes only after the agent is running; tasks still holds the agent, so set_mode finds
  // it and fails on the write.
  ASSERT_TRUE(run(service->conversation_repo()->remove("e1")));
  changed();
  // Called on the service because the route would stop at the owner check and never get to the
  // write.
  auto switched = run(service->set_mode("e1", "yolo"));
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), conversation::ConversationError::not_found("e1"));
  // Had the agent been switched despite the failed write, it would run in a mode that no stored
  // setting shows.
  EXPECT_EQ(agent->approvals()->current_mode(), "default");
  // Over HTTP the owner check answers first, as for any missing conversation.
  auto reply = request("PUT", "/api/conversations/e1/mode", R"({"mode":"yolo"})");
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(body_of(reply)["error"], "No active agent for this conversation");
  EXPECT_TRUE(changed().empty());
}

TEST_F(OpsEngineTest, TheEngineHasNoModelUsageOrSideQuestions) {
  run_engine_agent("e1");
  EXPECT_EQ(request("GET", "/api/conversations/e1/model").body,
            R"({"success":true,"data":{"model_info":null}})");
  // Reading a model from the engine gives null with success, while changing it is an error, since
  // the request cannot be carried out.
  auto reply = request("PUT", "/api/conversations/e1/model", R"({"model_id":"gpt"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"], "Model switching is not supported for this agent type");
  EXPECT_EQ(request("GET", "/api/conversations/e1/usage").body, R"({"success":true,"data":null})");
  EXPECT_EQ(request("POST", "/api/conversations/e1/side-question", R"({"question":"q"})").body,
            R"({"success":true,"data":{"status":"unsupported"}})");
  auto commands = body_of(request("GET", "/api/conversations/e1/slash-commands"))["data"];
  ASSERT_TRUE(commands.is_array());
  ASSERT_FALSE(commands.empty());
  // Exactly two members: engine commands carry none of the completion or empty-turn hints that an
  // ACP agent's commands may have.
  for (const auto& item : commands) {
    EXPECT_EQ(item.size(), 2U) << item.dump();
    EXPECT_TRUE(item.contains("command") && item.contains("description")) << item.dump();
  }
}

// A conversation made from an assistant: a switch writes the snapshot's
// resolved value always and the assistant's remembered choice only where its
// default mode is "auto".
TEST_F(OpsEngineTest, SwitchesAreCarriedIntoTheAssistantsStoredData) {
  auto definitions = std::make_shared<db::SqliteAssistantDefinitionRepository>(*db);
  auto preferences = std::make_shared<db::SqliteAssistantPreferenceRepository>(*db);
  // The repositories have to be in deps before the service is rebuilt, and the routes served again
  // after it, since SetUp had already served the service made without them.
  deps.assistant_definition_repo = definitions;
  deps.assistant_preference_repo = preferences;
  rebuild_service();
  serve_ops();
  // The two assistants differ, apart from their names, only in default_permission_mode, so a
  // different outcome below comes from that.
  for (const auto& [key, permission_mode] :
       {std::pair{"auto-one", "auto"}, std::pair{"fixed-one", "fixed"}}) {
    db::UpsertAssistantDefinitionParams definition;
    definition.definition_id = std::string("def-") + key;
    definition.assistant_key = key;
    definition.source = "user";
    definition.owner_type = "user";
    definition.name = key;
    definition.name_i18n = definition.description_i18n = definition.recommended_prompts_i18n = "{}";
    definition.avatar_type = "none";
    definition.agent_backend = "mirbex";
    definition.rule_resource_type = "none";
    definition.recommended_prompts = definition.custom_skill_names = "[]";
    definition.default_skill_ids = definition.default_disabled_builtin_skill_ids =
        definition.default_mcp_ids = "[]";
    definition.default_model_mode = "auto";
    definition.default_permission_mode = permission_mode;
    definition.default_skills_mode = definition.default_mcps_mode = "fixed";
    auto stored = run(definitions->upsert(definition));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  // Snapshots and preferences refer to an assistant by its definition id, not by its key, so the
  // id is read back from the stored row.
  const auto defined = [&](const char* key) { return (*run(definitions->get_by_key(key)))->definition_id; };

  // e1 keeps a snapshot row; e2 only names its assistant in its extra settings.
  db::AssistantSnapshotInput snapshot;
  // No resolved permission or model is set here, so a value found after the switch was put there
  // by the switch.
  snapshot.conversation_id = "e1";
  snapshot.assistant_definition_id = defined("auto-one");
  snapshot.assistant_key = "auto-one";
  snapshot.assistant_source = "user";
  snapshot.assistant_name = "auto-one";
  snapshot.assistant_avatar_type = "none";
  snapshot.agent_backend = "mirbex";
  snapshot.default_model_mode = "auto";
  snapshot.default_permission_mode = "auto";
  snapshot.default_skills_mode = snapshot.default_mcps_mode = "fixed";
  snapshot.resolved_skill_ids = snapshot.resolved_disabled_builtin_skill_ids = snapshot.resolved_mcp_ids =
      "[]";
  auto kept = run(service->conversation_repo()->upsert_assistant_snapshot(snapshot));
  ASSERT_TRUE(kept) << kept.error().to_string();
  store_conversation("e2", "system_default_user", "mirbex");
  db::ConversationRowUpdate named;
  // The assistant is named by its key; the service has to find the definition from it, as e2 has
  // no snapshot.
  named.extra = R"({"preset_assistant_id":"fixed-one"})";
  ASSERT_TRUE(run(service->conversation_repo()->update("e2", named)));

  run_engine_agent("e1");
  run_engine_agent("e2");
  ASSERT_EQ(request("PUT", "/api/conversations/e1/mode", R"({"mode":"yolo"})").status, 200);
  ASSERT_EQ(request("PUT", "/api/conversations/e2/mode", R"({"mode":"auto_edit"})").status, 200);

  auto stored = **run(service->conversation_repo()->get_assistant_snapshot("e1"));
  EXPECT_EQ(stored.resolved_permission_value, "yolo");
  // A mode switch fills in the permission only and leaves the model unresolved.
  EXPECT_EQ(stored.resolved_model_id, std::nullopt);
  // e1 leads to auto-one, whose default permission mode is "auto", so "yolo" is remembered for the
  // assistant as well as in the snapshot.
  auto remembered = **run(preferences->get(defined("auto-one")));
  EXPECT_EQ(remembered.last_permission_value, "yolo");
  EXPECT_EQ(remembered.last_skill_ids, "[]");
  // "fixed": the preference row is written but keeps no value.
  auto fixed = **run(preferences->get(defined("fixed-one")));
  EXPECT_EQ(fixed.last_permission_value, std::nullopt);
  // session_mode is added to the extra settings next to what was there; replacing them would lose
  // the link to the assistant.
  EXPECT_EQ(row("e2").extra, R"({"preset_assistant_id":"fixed-one","session_mode":"auto_edit"})");
}

}  // namespace
}  // namespace conversation_testing
