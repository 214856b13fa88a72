// The agent factory's builds, as the worker task manager runs them:
//
// - BM_AcpBuildCold: the first ACP build of the process, which also
//   captures the login shell's environment for agent children (one
//   iteration: the capture is kept for the process's life);
// - BM_AcpBuildWarm: later ACP builds (catalogue lookup, launch resolution,
//   MCP assembly, agent start, initialize and the warm-up's session/new)
//   against the managed stand-in agent of the agent component's tests;
// - BM_AcpBuildWarmBuiltinCodex: the same for the built-in Codex entry,
//   whose launch also checks its CLI on PATH, validates the managed Node.js
//   runtime again and finds the managed Codex ACP tool ready (activated from
//   a bundle before timing; its bridge script hands its input and output to
//   the same stand-in agent);
// - BM_EngineBuild50Servers: a built-in engine build with 50 stored MCP
//   servers (25 stdio ones, started as "node" or "npx" and so resolved
//   through the managed Node.js runtime, which each resolution validates
//   again; and 25 HTTP ones), the engine connecting them all (none answers),
//   from stored provider rows.
// The managed Node.js is a real Node.js 24 (laid out once in the build tree
// from the npm registry) activated from a bundle before anything is timed.
// The agent is stopped outside the timed part. The login shell's capture
// gives up after 5 s: where $SHELL's interactive login profile is slow (or
// waits for a terminal), BM_AcpBuildCold shows that limit; SHELL=/bin/sh
// shows the build itself.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mirbex/ai_agent/acp_session_sync.hpp"
#include "mirbex/ai_agent/factory/factory.hpp"
#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
namespace fs = std::filesystem;
namespace acp_tool = mirbex::runtime::acp_tool_runtime;
namespace managed = mirbex::runtime::managed_resources;

constexpr const char* kNodeFolder = "node-v24.11.0-linux-x64";

// The Python interpreter itself: a version manager's "python3" on PATH may
// be a shell script that costs more to start than everything measured here.
std::string python_interpreter() {
  std::string path;
  if (FILE* out = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, out) != nullptr) path = line;
    ::pclose(out);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) throw std::runtime_error("no python3");
  return path;
}

// A bundle with the real Node.js and a Codex ACP tool whose bridge script
// runs the stand-in agent with its own input and output.
void lay_out_bundle(const fs::path& bundle, const fs::path& node_bundle, const std::string& python,
                    const fs::path& agent_log) {
  fs::create_directories(bundle / "node");
  fs::create_directory_symlink(node_bundle / "node" / kNodeFolder, bundle / "node" / kNodeFolder);
  const fs::path tool = bundle / "acp" / "codex-acp" / "2.1.1" / acp_tool::platform_spec().platform_key;
  const fs::path package = tool / "node_modules" / "@agentclientprotocol" / "codex-acp";
  fs::create_directories(package / "dist");
  fs::create_directories(tool / "node_modules" / ".bin");
  std::ofstream(package / "dist" / "index.js")
      << "const { spawnSync } = require('child_process');\n"
      << "const run = spawnSync(" << Json(python).dump() << ", "
      << Json::array({MIRBEX_ACP_MANAGED_AGENT, "", agent_log.string()}).dump()
      << ", { stdio: 'inherit' });\n"
      << "process.exit(run.status === null ? 1 : run.status);\n";
  std::ofstream(tool / "manifest.json") << acp_tool::manifest_text(
      {"node_modules/@agentclientprotocol/codex-acp/dist/index.js", {"node_modules/.bin"}});
  const auto binary =
      acp_tool::platform_binary_path(acp_tool::ManagedAcpTool::CodexAcp, tool, acp_tool::platform_spec());
  fs::create_directories(binary.parent_path());
  std::ofstream(binary) << "never run here\n";
}

struct World {
  common::async::Runtime runtime{3};
  std::shared_ptr<common::async::TaskGroup> watches =
      std::make_shared<common::async::TaskGroup>(runtime.executor(), "agent-process-watches");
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

    // The managed Node.js, activated now; a CLI named codex on PATH for the
    // built-in entry's check.
    const auto node_bundle = common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);
    if (!node_bundle)
      throw std::runtime_error(common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR));
    const std::string python = python_interpreter();
    lay_out_bundle(root / "bundle", *node_bundle, python, root / "agent.log");
    ::setenv("MIRBEX_BUNDLED_MANAGED_RESOURCES", (root / "bundle").c_str(), 1);
    managed::set_managed_resources_mode(managed::ManagedResourcesMode::Bundled);
    mirbex::runtime::cache::init(root);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "codex") << "#!/bin/sh\n";
    fs::permissions(root / "bin" / "codex", fs::perms::owner_all);
    ::setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    auto activate = []() -> boost::asio::awaitable<bool> {
      auto node = co_await mirbex::runtime::node_runtime::ensure_node_runtime_with_reporter(nullptr);
      co_return node.has_value();
    };
    if (!runtime.block_on(activate())) throw std::runtime_error("the managed Node.js could not be activated");

    exec(
        R"(INSERT INTO agent_metadata (id, name, agent_type, agent_source, agent_source_info, backend, command,
            args, enabled, sort_order, created_at, updated_at)
            VALUES ('8e1acf31', 'Codex CLI', 'acp', 'builtin', '{"binary_name":"codex","bridge_binary":"npx"}',
                    'codex', 'npx', '["-y"]', 1, 0, 1, 1))");
    const Json args = {MIRBEX_ACP_MANAGED_AGENT, "", (root / "agent.log").string()};
    exec(
        "INSERT INTO agent_metadata (id, name, agent_type, agent_source, backend, command, args, enabled, "
        "sort_order, created_at, updated_at) VALUES ('stand-in', 'Stand-in', 'acp', 'custom', 'qwen', "
        "'" +
        python + "', '" + args.dump() + "', 1, 0, 1, 1)");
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
      params.transport_config = i % 4 == 0   ? R"({"command":"node","args":["-e",""],"env":{"K":"v"}})"
                                : i % 4 == 2 ? R"({"command":"npx","args":["--version"],"env":{"K":"v"}})"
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
    // The agents' registry watches in a group of their own, as the server
    // holds them: an agent's stop leaves its watch to take the entry out.
    deps.process_watches = watches;
    factory = build_agent_factory(std::move(deps));
  }
  ~World() {
    runtime.block_on(watches->shutdown(std::chrono::seconds(5)));
    runtime.block_on(sync->shutdown());
    runtime.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void exec(const std::string& sql) {
    if (!database) throw std::runtime_error("no database");
    auto done = database->with_connection([&](db::Connection& c) { return c.execute_script(sql); });
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  // The custom stand-in entry, or the built-in entry of `backend`.
  BuildTaskOptions acp_options(std::optional<std::string> backend = std::nullopt) const {
    AcpBuildExtra extra;
    if (backend)
      extra.backend = backend;
    else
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
    auto result = runtime.block_on(call(factory, std::move(options)));
    if (!result) throw std::runtime_error("the build did not end");
    auto built = std::move(*result);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) throw std::runtime_error(built.error().to_string());
    runtime.block_on(built->kill_and_wait(std::nullopt));
    // The agent's watch takes its registry entry out once its process tree
    // is gone, on the blocking pool: waited for here (outside the timed
    // part), so that no such job still runs while the program ends among
    // static objects already destroyed.
    const auto registry = process_registry::registry_path(root);
    for (int i = 0; i < 3000; ++i) {
      const auto read = process_registry::read_registry_file(registry);
      if (!read || read->processes.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!common::async::settle_blocking_pool(std::chrono::seconds(30)))
      throw std::runtime_error("blocking jobs still run 30 s after the agent ended");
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
BENCHMARK(BM_AcpBuildWarm)
    ->Iterations(mirbex::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AcpBuildWarmBuiltinCodex(benchmark::State& state) {
  world().timed_build(world().acp_options("codex"));  // activates the tool, untimed
  for (auto _ : state) state.SetIterationTime(world().timed_build(world().acp_options("codex")));
}
BENCHMARK(BM_AcpBuildWarmBuiltinCodex)
    ->Iterations(mirbex::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_EngineBuild50Servers(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(world().timed_build(world().engine_options()));
}
BENCHMARK(BM_EngineBuild50Servers)
    ->Iterations(mirbex::bench::iterations(5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
