/*
 * Puts real repositories, a registry and a session sync behind the agent factory, so a test can
 * build an agent and hold a turn with it. Rows go into the database first, load_catalogue() then
 * brings the agent rows into the registry, and build() runs the factory with what deps() hands
 * over. The repositories, the bus and the data key are shared between the fixture and the factory,
 * so a test sees what a build reads and publishes. Coroutines run on the fixture's runtime while
 * the test's thread blocks for their results. Tests that depend on process-wide state first start
 * themselves again in a new process.
 */
#pragma once
// The agent factory over a real database file, the agent catalogue, the
// session sync and an event bus, as the server builds it, on a runtime of
// its own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

#include "db_fixture.hpp"
#include "engine_agent_harness.hpp"
#include "mirbex/ai_agent/acp_session_sync.hpp"
#include "mirbex/ai_agent/factory/factory.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::ai_agent::testing {

// The tests' shared fixtures in the build tree; the Node.js 24 that set-up
// lays out is <MIRBEX_NODE_FIXTURE_DIR>/node/<kNodeFolder>.
inline const std::filesystem::path kFactoryFixtures = MIRBEX_TEST_FIXTURE_DIR;
inline constexpr const char* kNodeFolder = "node-v24.11.0-linux-x64";

// Runs the current test again, alone, in a new process whose environment
// has `marker`=1 (so that process-wide state such as the runtime root and
// the Node.js cache starts empty there); its exit status (0: passed).
inline int rerun_current_test_alone(const char* marker) {
  // The caller must look for the marker before it calls this; without that check the new process
  // would start yet another one, without end.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The link is resolved here because inside the shell that runs the command /proc/self/exe would
  // name another program. The assignment in front of the program sets the marker for that one
  // process and leaves this one's environment alone.
  const std::string command = std::string(marker) + "=1 '" +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter='" + filter + "'";
  const int status = std::system(command.c_str());
  // A process ended by a signal, or one that could not be started, counts as 1. A skipped test
  // also exits with 0, so a caller that must tell a skip from a pass needs another sign, such as a
  // file.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Members are initialised in the order written and destroyed in reverse: the runtime comes first
// so that it outlives what runs on it, and the database and key stand above the repositories built
// from them.
class FactoryWorld {
 public:
  common::async::Runtime runtime{3};
  TestDatabase db;
  common::testing::TempDir data{"factory-data"};
  common::testing::TempDir workspace{"factory-ws"};
  common::DataKey key = [] {
    common::DataKey k{};
    // A fixed pattern, the same in every run: the bytes start 1, 8, 15.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  std::shared_ptr<db::SqliteMcpServerRepository> servers =
      std::make_shared<db::SqliteMcpServerRepository>(*db.database, key);
  std::shared_ptr<db::SqliteProviderRepository> providers =
      std::make_shared<db::SqliteProviderRepository>(*db.database, key);
  std::shared_ptr<realtime::BroadcastEventBus> bus = std::make_shared<realtime::BroadcastEventBus>();
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<AcpSessionSyncService> sync;

  FactoryWorld() {
    // Empties both tables, so that a test meets only the agents and servers it adds.
    db.exec("DELETE FROM agent_metadata; DELETE FROM mcp_servers;");
    registry = AgentRegistry::create(runtime.executor(),
                                     std::make_shared<db::SqliteAgentMetadataRepository>(*db.database, key));
    sync = AcpSessionSyncService::create(runtime.executor(),
                                         std::make_shared<db::SqliteAcpSessionRepository>(*db.database));
  }
  // The body runs before any member is destroyed, so the shutdown still has its runtime and
  // database.
  ~FactoryWorld() { runtime.block_on(sync->shutdown()); }

  // Each call returns a new set that a test may change before build(), for example by replacing
  // claude_provider_env; the repositories, registry, sync and bus in it stay the fixture's own.
  AgentFactoryDeps deps() const {
    AgentFactoryDeps deps;
    deps.provider_repository = providers;
    deps.agent_registry = registry;
    deps.acp_session_sync = sync;
    deps.data_dir = data.path.string();
    deps.work_dir = data.path.string();
    deps.events = bus;
    deps.mcp_server_repository = servers;
    deps.image_usage_token = std::make_shared<const std::string>("usage-token");
    deps.data_key = key;
    deps.server_port = 4321;
    deps.self_executable = "/opt/mirbex/mirbex-core";
    deps.http_client = std::make_shared<http::HttpClient>();
    // An empty set of variables, so that a build does not depend on the Claude settings of the
    // machine.
    deps.claude_provider_env = [] { return std::map<std::string, std::string>{}; };
    return deps;
  }

  // A catalogue row; `values` fills id, name, agent_type, agent_source,
  // backend, command, args, env and agent_capabilities, in that order.
  void add_agent(std::string_view values) {
    // `values` is pasted in as SQL, so the caller quotes its texts and writes NULL bare. The fixed
    // tail makes the row enabled, with sort order 0.
    db.exec(fmt::format(
        "INSERT INTO agent_metadata (id, name, agent_type, agent_source, backend, command, args, env, "
        "agent_capabilities, enabled, sort_order, created_at, updated_at) VALUES ({}, 1, 0, 1, 1)",
        values));
  }
  // Call it after the rows are added and before build(). A failed assertion leaves only this
  // function, and the test goes on.
  void load_catalogue() {
    auto loaded = runtime.block_on(registry->hydrate());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
  }

  db::McpServerRow add_server(std::string name, std::string type, std::string config, bool enabled = true,
                              bool builtin = false) {
    db::CreateMcpServerParams params;
    params.name = std::move(name);
    params.transport_type = std::move(type);
    params.transport_config = std::move(config);
    params.enabled = enabled;
    params.builtin = builtin;
    auto row = runtime.block_on(servers->create(std::move(params)));
    EXPECT_TRUE(row) << row.error().to_string();
    return *row;
  }

  db::Provider add_provider(std::string platform, std::string base_url, std::string key_text,
                            std::optional<std::string> model_protocols = std::nullopt,
                            bool full_url = false) {
    db::CreateProviderParams params;
    params.platform = std::move(platform);
    // Reads the platform from params because the argument has been moved from by now; "custom"
    // gives "provider custom".
    params.name = "provider " + params.platform;
    params.base_url = std::move(base_url);
    // Encrypted with the key the repository and deps() also hold, so that the factory can decrypt
    // it.
    params.api_key_encrypted = *common::encrypt_string(key_text, key);
    params.models = "[]";
    params.model_protocols = std::move(model_protocols);
    params.is_full_url = full_url;
    auto row = runtime.block_on(providers->create(std::move(params)));
    EXPECT_TRUE(row) << row.error().to_string();
    return *row;
  }

  std::expected<AgentInstance, AgentError> build(BuildTaskOptions options, AgentFactoryDeps with) {
    // The dereference takes off only the optional that call() adds; a failed build still reaches
    // the test as the expected's error.
    return std::move(*runtime.block_on(call(build_agent_factory(std::move(with)), std::move(options))));
  }

  // One prompt turn with the stand-in model service's "[[stream]]" marker,
  // followed to its "finish" event.
  struct StreamedTurn {
    bool sent = false;
    bool finished = false;
    std::string text;  // of the content events, in order
    std::vector<Json> events;
  };
  StreamedTurn stream_a_turn(const AgentInstance& agent) {
    // Subscribed before the message is sent, so that events published early in the turn are not
    // missed.
    EventLog log(runtime, agent.subscribe());
    // The agent is a parameter taken by value, so the coroutine's frame keeps its own copy while
    // it is suspended.
    const auto turn = [](AgentInstance instance) -> boost::asio::awaitable<bool> {
      SendMessageData data{"[[stream]] say hello", "m1", {}, {}, std::nullopt};
      std::expected<void, AgentSendError> sent;
      sent = co_await instance.send_message(std::move(data));
      co_return sent.has_value();
    };
    StreamedTurn out;
    // Blocks until send_message has completed; the wait for "finish" follows whether or not the
    // send succeeded.
    out.sent = boost::asio::co_spawn(runtime.executor(), turn(agent), boost::asio::use_future).get();
    out.finished = log.wait_for("finish");
    out.events = log.events();
    for (const auto& event : out.events)
      if (event["type"] == "content") out.text += event["data"]["content"].get<std::string>();
    return out;
  }

 private:
  // The result as a default-constructible value, which block_on needs.
  static boost::asio::awaitable<std::optional<std::expected<AgentInstance, AgentError>>> call(
      AgentFactory factory, BuildTaskOptions options) {
    std::optional<std::expected<AgentInstance, AgentError>> out;
    out.emplace(co_await factory(std::move(options)));
    co_return out;
  }
};

}  // namespace mirbex::ai_agent::testing
