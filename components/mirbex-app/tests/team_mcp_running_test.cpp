// A running team over the application's real services: slot conversations
// on the built-in engine against the loopback stand-in model service, the
// session started by the team service (settings written, agents warmed up),
// and a client speaking the team MCP endpoint's frames as the lead's agent
// would: it messages a teammate (whose turn reads the message), keeps the
// task board, spawns a teammate (whose first turn reads its welcome) and
// asks a teammate to shut down; the teammate's own connection refuses once
// (the lead hears of it) and then approves (it is removed shortly after).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/team/service.hpp"
#include "router/team_conversation_adapters.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {
namespace {

namespace asio = boost::asio;
using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;
constexpr const char* kOwner = "system_default_user";

// The endpoint's frames over a blocking loopback socket.
class FrameClient {
 public:
  explicit FrameClient(std::uint16_t port) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }
  Json call(std::uint64_t id, const std::string& method, const Json& params) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = params;
    const std::string body = common::json::to_text(request);
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
    frame += body;
    asio::write(socket_, asio::buffer(frame));
    unsigned char head[4];
    asio::read(socket_, asio::buffer(head));
    std::string reply((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | std::size_t{head[3]},
                      '\0');
    asio::read(socket_, asio::buffer(reply));
    return common::json::parse(reply).value_or(Json());
  }
  bool initialize(const std::string& slot, const std::string& token) {
    Json params = Json::object();
    params["slot_id"] = slot;
    params["auth_token"] = token;
    return call(1, "initialize", params).contains("result");
  }
  // The tool's text; "ERROR: " in front of a failure.
  std::string tool(std::uint64_t id, const std::string& name, const std::string& arguments) {
    Json params = Json::object();
    params["name"] = name;
    params["arguments"] = common::json::parse(arguments).value();
    Json result = call(id, "tools/call", params)["result"];
    std::string text = result["content"][0]["text"].get<std::string>();
    return result.value("isError", false) ? "ERROR: " + text : text;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

TEST(TeamMcpRunningTeam, TheLeadsToolsOverTheEndpointDriveARealTeam) {
  // The engine agents start this server's executable (here: this test
  // program) as their team relay; the relay subcommand is not there yet, and
  // a test program started so must run no tests of its own.
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  common::testing::TempDir dir;
  auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  db::Database database = std::move(*opened);
  common::async::Runtime rt{3};
  AppConfig config;
  config.data_dir = dir.path;
  auto built = rt.block_on(AppServices::from_config(config, database));
  ASSERT_TRUE(built) << built.error();
  auto services = *built;

  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  auto providers = std::make_shared<db::SqliteProviderRepository>(database, services->data_key());
  db::CreateProviderParams params;
  params.platform = "anthropic";
  params.name = "stand-in";
  params.base_url = llm.base_url();
  params.api_key_encrypted = *common::encrypt_string("stand-in-key", services->data_key());
  params.models = R"(["stand-in-model"])";
  ASSERT_TRUE(rt.block_on(providers->create(params)));

  // The team's two slots, stored as a team creation stores them.
  auto port = std::make_shared<TeamConversationProvisioning>(services->conversation_service(),
                                                             services->conversation_repo());
  team::TeamAgentProvisioner provisioner(providers, port);
  auto lead =
      rt.block_on(provisioner.provision_new_agent({kOwner, "t1", "Lead", "mirbex", "stand-in-model",
                                                   std::nullopt, std::nullopt, team::TeammateRole::Lead}));
  ASSERT_TRUE(lead) << lead.error().to_string();
  auto mate = rt.block_on(
      provisioner.provision_new_agent({kOwner, "t1", "Mate", "mirbex", "stand-in-model", std::nullopt,
                                       std::nullopt, team::TeammateRole::Teammate}));
  ASSERT_TRUE(mate) << mate.error().to_string();
  auto teams = std::make_shared<db::SqliteTeamRepository>(database);
  db::TeamRow row;
  row.id = "t1";
  row.user_id = kOwner;
  row.name = "Alpha";
  row.workspace_mode = "shared";
  row.agents = team::write_agents({*lead, *mate});
  row.agents_version = "1";
  ASSERT_TRUE(rt.block_on(teams->create_team(row)));

  auto events = services->event_bus();
  auto store = std::make_shared<TeamConversationAdapters>(services->conversation_repo(), events);
  auto turns =
      std::make_shared<TeamConversationTurns>(services->conversation_service(), services->task_manager());
  auto service = team::TeamSessionService::create({.teams = teams,
                                                   .providers = providers,
                                                   .provisioning = port,
                                                   .projection_store = store,
                                                   .events = events,
                                                   .turn_execution = turns,
                                                   .turn_cancellation = turns,
                                                   .backend_executable = "/nonexistent/mirbex-core",
                                                   .worker_tasks = services->task_manager(),
                                                   .executor = rt.executor()});
  auto started = rt.block_on(service->ensure_session_inner("t1", true));
  ASSERT_TRUE(started) << started.error().to_string();
  auto session = service->find_session("t1");
  ASSERT_NE(session, nullptr);
  // A run is open (as a user's message opens one) and held open by a wake
  // nobody claims, so the lead's tools have a run to act in.
  bool held = false;
  for (int i = 0; i < 50 && !held; ++i) {
    ASSERT_TRUE(rt.block_on(session->run_manager()->accept_user_message(std::nullopt, lead->slot_id,
                                                                        team::TeammateRole::Lead, true)));
    held = rt.block_on(session->run_manager()->record_pending_wake("nobody", team::TeammateRole::Teammate,
                                                                   team::TeamWakeSource::UserMessage))
               .has_value();
  }
  ASSERT_TRUE(held);

  const auto endpoint = session->mcp()->port();
  FrameClient as_lead(endpoint);
  ASSERT_TRUE(as_lead.initialize(lead->slot_id, session->slot_tokens()->issue(lead->slot_id)));
  auto llm_saw = [&](const std::string& text) {
    for (const auto& request : llm.requests()) {
      if (request.body.dump().find(text) != std::string::npos) return true;
    }
    return false;
  };

  EXPECT_EQ(as_lead.tool(2, "team_send_message", R"({"to":"mate","message":"Please draft the changelog"})"),
            "Message sent to mate");
  EXPECT_TRUE(wait_until([&] { return llm_saw("Please draft the changelog"); }, std::chrono::seconds(60)));

  EXPECT_EQ(
      as_lead.tool(3, "team_task_create", R"({"subject":"Changelog","owner":")" + mate->slot_id + "\"}"),
      "Task 'Changelog' created");
  auto tasks = rt.block_on(session->scheduler()->list_tasks());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1U);
  EXPECT_EQ(as_lead.tool(4, "team_task_update",
                         R"({"task_id":")" + tasks->front().id + R"(","status":"completed"})"),
            "Task '" + tasks->front().id + "' updated");
  EXPECT_NE(as_lead.tool(5, "team_task_list", "{}").find(R"("status": "completed")"), std::string::npos);

  const std::string spawned =
      as_lead.tool(6, "team_spawn_agent", R"({"name":"Scout","model":"stand-in-model"})");
  ASSERT_TRUE(spawned.starts_with("Agent 'Scout' spawned (slot_id=")) << spawned;
  EXPECT_TRUE(
      wait_until([&] { return llm_saw("You have been spawned as a teammate."); }, std::chrono::seconds(60)));

  // The shutdown handshake, the teammate answering on its own connection.
  FrameClient as_mate(endpoint);
  ASSERT_TRUE(as_mate.initialize(mate->slot_id, session->slot_tokens()->issue(mate->slot_id)));
  EXPECT_EQ(as_lead.tool(7, "team_shutdown_agent", R"({"slot_id":"Mate"})"),
            "Shutdown request sent to agent '" + mate->slot_id + "'");
  EXPECT_EQ(
      as_mate.tool(2, "team_send_message", R"({"to":"lead","message":"shutdown_rejected: still writing"})"),
      "shutdown_rejected: still writing");
  EXPECT_TRUE(wait_until([&] { return llm_saw("Teammate 'Mate' declined shutdown: still writing"); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(as_lead.tool(8, "team_shutdown_agent", R"({"slot_id":"Mate"})"),
            "Shutdown request sent to agent '" + mate->slot_id + "'");
  EXPECT_EQ(as_mate.tool(3, "team_send_message", R"({"to":"lead","message":"shutdown_approved"})"),
            R"({"status":"shutdown_approved_received"})");
  EXPECT_TRUE(wait_until(
      [&] {
        auto stored = rt.block_on(service->load_owned_team("t1", kOwner));
        return stored && stored->agents.size() == 2;  // the lead and the spawned teammate
      },
      std::chrono::seconds(30)));
  auto gone = rt.block_on(services->conversation_repo()->get(mate->conversation_id));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  service->stop_session_unchecked("t1");
  rt.block_on(session->loops()->join(std::chrono::seconds(10)));
  rt.block_on(session->tasks()->shutdown(std::chrono::seconds(10)));
  rt.block_on(service->tasks()->shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace mirbex::app
