// The agent factory's builds, as the worker task manager runs them:
//
// - BM_AcpBuildCold: the first ACP build of the process, which also
//   captures the login shell's environment for agent children (one
//   iteration: the capture is kept for the process's life);
// - BM_AcpBuildWarm: later ACP builds (catalogue lookup, launch resolution,
//   MCP assembly, agent start, initialize and the warm-up's session/new)
//   against the managed stand-in agent of the agent component's tests;
// - BM_EngineBuild50Servers: a built-in engine build with 50 stored MCP
//   servers (25 stdio, each command resolved through the runtime resolver,
//   and 25 HTTP ones), the engine connecting them all (none answers), from
//   stored provider rows.
// The agent is stopped outside the timed part.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>

#include "mirbex/ai_agent/acp_session_sync.hpp"
#include "mirbex/ai_agent/factory/factory.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
namespace fs = std::filesystem;

struct World {
  common::async::Runtime runtime{3};
  fs::path root;
  std::optional<db::Database> database;
  common::DataKey key{};
  AgentFactory factory;
  std::string provider_id;
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<AcpSessionSyncService> sync;

  World() {
    root = fs::temp_directory_path() / ("mirbex-factory-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "ws");
    auto db = db::init_database_staged(root / "mirbex-backend.db");
    if (!db) throw std::runtime_error(db.error().to_string());
    database.emplace(std::move(*db));
    exec("DELETE FROM agent_metadata; DELETE FROM mcp_servers;");
    const Json args = {MIRBEX_ACP_MANAGED_AGENT, "", (root / "agent.log").string()};
    exec(
        "INSERT INTO agent_metadata (id, name, agent_type, agent_source, backend, command, args, enabled, "
        "sort_order, created_at, updated_at) VALUES ('stand-in', 'Stand-in', 'acp', 'custom', 'qwen', "
        "'python3', '" +
        args.dump() + "', 1, 0, 1, 1)");
    registry = AgentRegistry::create(runtime.executor(),
                                     std::make_shared<db::SqliteAgentMetadataRepository>(*database, key));
    if (!runtime.block_on(registry->hydrate())) throw std::runtime_error("catalogue");
    sync = AcpSessionSyncService::create(runtime.executor(),
                                         std::make_shared<db::SqliteAcpSessionRepository>(*database));

    auto servers = std::make_shared<db::SqliteMcpServerRepository>(*database, key);
    for (int i = 0; i < 50; ++i) {
      db::CreateMcpServerParams params;
      params.name = "server-" + std::to_string(i);
      params.transport_type = i % 2 == 0 ? "stdio" : "streamable_http";
      params.transport_config = i % 2 == 0 ? R"({"command":"python3","args":["-c","pass"],"env":{"K":"v"}})"
                                           : R"({"url":"http://127.0.0.1:1/mcp","headers":{"H":"v"}})";
      if (!runtime.block_on(servers->create(std::move(params)))) throw std::runtime_error("server");
    }
    auto providers = std::make_shared<db::SqliteProviderRepository>(*database, key);
    db::CreateProviderParams provider;
    provider.platform = "custom";
    provider.name = "p";
    provider.base_url = "http://127.0.0.1:1/v1";
    provider.api_key_encrypted = *common::encrypt_string("k", key);
    provider.models = "[]";
    auto made = runtime.block_on(providers->create(std::move(provider)));
    if (!made) throw std::runtime_error("provider");
    provider_id = made->id;

    AgentFactoryDeps deps;
    deps.provider_repository = providers;
    deps.agent_registry = registry;
    deps.acp_session_sync = sync;
    deps.data_dir = root.string();
    deps.work_dir = root.string();
    deps.events = std::make_shared<realtime::BroadcastEventBus>();
    deps.mcp_server_repository = servers;
    deps.image_usage_token = std::make_shared<const std::string>("t");
    deps.data_key = key;
    deps.self_executable = "/nonexistent/mirbex-core";
    deps.http_client = std::make_shared<http::HttpClient>();
    deps.claude_provider_env = [] { return std::map<std::string, std::string>{}; };
    factory = build_agent_factory(std::move(deps));
  }
  ~World() {
    runtime.block_on(sync->shutdown());
    runtime.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void exec(const std::string& sql) {
    auto done = database->with_connection([&](db::Connection& c) { return c.execute_script(sql); });
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  BuildTaskOptions acp_options() const {
    AcpBuildExtra extra;
    extra.agent_id = "stand-in";
    extra.mcp_server_ids = std::vector<std::string>{};  // the stored servers are for the engine
    return BuildTaskOptions{AcpSessionBuildContext{std::nullopt, extra, std::nullopt, std::nullopt},
                            ConversationContext{"bench-acp", "u", std::nullopt},
                            WorkspaceContext{(root / "ws").string(), "", false},
                            {},
                            {},
                            std::nullopt};
  }
  BuildTaskOptions engine_options() const {
    MirbexBuildExtra extra;
    extra.max_turns = 8;
    return BuildTaskOptions{MirbexSessionBuildContext{extra, std::nullopt},
                            ConversationContext{"bench-engine", "u", std::nullopt},
                            WorkspaceContext{(root / "ws").string(), "", false},
                            common::ProviderWithModel{provider_id, "m", std::nullopt},
                            {},
                            std::nullopt};
  }

  static boost::asio::awaitable<std::optional<std::expected<AgentInstance, AgentError>>> call(
      AgentFactory f, BuildTaskOptions o) {
    std::optional<std::expected<AgentInstance, AgentError>> out;
    out.emplace(co_await f(std::move(o)));
    co_return out;
  }
  // One build, timed; the agent is stopped afterwards.
  double timed_build(BuildTaskOptions options) {
    const auto start = std::chrono::steady_clock::now();
    auto built = std::move(*runtime.block_on(call(factory, std::move(options))));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) throw std::runtime_error(built.error().to_string());
    runtime.block_on(built->kill_and_wait(std::nullopt));
    return seconds;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_AcpBuildCold(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(world().timed_build(world().acp_options()));
}
BENCHMARK(BM_AcpBuildCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AcpBuildWarm(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(world().timed_build(world().acp_options()));
}
BENCHMARK(BM_AcpBuildWarm)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineBuild50Servers(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(world().timed_build(world().engine_options()));
}
BENCHMARK(BM_EngineBuild50Servers)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
