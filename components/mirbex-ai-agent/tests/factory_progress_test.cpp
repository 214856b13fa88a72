// What a conversation's clients see while its ACP agent waits for the
// managed Node.js runtime and the managed Codex ACP tool: the built-in Codex
// entry is built by the factory in bundled mode, from a bundle holding a real
// Node.js and a Codex ACP tool whose bridge hands its input and output to the
// stand-in agent, and a WebSocket client of the server's "/ws" receives one
// "runtime.statusChanged" event per step, in order, with exact payloads; a
// failed preparation reaches it before the build's error. Also: a build
// resolves each distinct command of its stdio MCP servers once, however many
// servers share it. Each case runs in a process of its own, so that the
// process-wide runtime root and Node.js cache start empty.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "factory_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace factory_progress_tests {

namespace fs = std::filesystem;
namespace acp_tool = mirbex::runtime::acp_tool_runtime;
namespace managed = mirbex::runtime::managed_resources;
using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;

constexpr const char* kConversation = "conv-progress";
constexpr const char* kAloneMarker = "MIRBEX_FACTORY_PROGRESS_ALONE";

// Skips without the real Node.js; otherwise runs the test again in a
// process of its own, where the rest of the test body runs.
#define RUN_ALONE_WITH_REAL_NODE(bundle)                                                       \
  const auto bundle = common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);        \
  if (!bundle) GTEST_SKIP() << common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR); \
  if (std::getenv(kAloneMarker) == nullptr) {                                                  \
    ASSERT_EQ(rerun_current_test_alone(kAloneMarker), 0) << "the run in a process of its own"; \
    return;                                                                                    \
  }

enum class Bundle { Complete, ToolWithoutPlatformBinary, WithoutNode };

struct Case {
  const char* name;
  Bundle bundle;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A Codex ACP tool root as the preparation leaves it, whose bridge script
// runs the recording stand-in agent with its own input and output.
void lay_out_codex_tool(const fs::path& root, const fs::path& agent_log, bool with_binary) {
  const fs::path package = root / "node_modules" / "@agentclientprotocol" / "codex-acp";
  fs::create_directories(package / "dist");
  fs::create_directories(root / "node_modules" / ".bin");
  std::ofstream(package / "package.json")
      << R"({"name":"@agentclientprotocol/codex-acp","version":"2.1.1","bin":{"codex-acp":"dist/index.js"}})";
  std::ofstream(package / "dist" / "index.js")
      << "const { spawnSync } = require('child_process');\n"
      << "const run = spawnSync('python3', "
      << Json::array({MIRBEX_ACP_DUMP_AGENT, agent_log.string(), ""}).dump() << ", { stdio: 'inherit' });\n"
      << "process.exit(run.status === null ? 1 : run.status);\n";
  std::ofstream(root / "manifest.json") << acp_tool::manifest_text(
      {"node_modules/@agentclientprotocol/codex-acp/dist/index.js", {"node_modules/.bin"}});
  if (with_binary) {
    const auto binary =
        acp_tool::platform_binary_path(acp_tool::ManagedAcpTool::CodexAcp, root, acp_tool::platform_spec());
    fs::create_directories(binary.parent_path());
    std::ofstream(binary) << "never run here\n";
  }
}

Json status(const char* resource, const char* phase, const std::string& message) {
  Json data = {{"resource", resource},
               {"scope", {{"kind", "conversation"}, {"id", kConversation}}},
               {"phase", phase},
               {"message", message}};
  if (std::string_view(resource) == "acp_tool") data["resource_id"] = "codex-acp";
  return {{"name", "runtime.statusChanged"}, {"data", data}};
}

class FactoryProgress : public ::testing::TestWithParam<Case> {};

TEST_P(FactoryProgress, PreparationStepsReachTheConversationsClients) {
  RUN_ALONE_WITH_REAL_NODE(node_bundle);
  const Case& c = GetParam();
  FactoryWorld w;
  const fs::path bundle = w.data.path / "bundle";
  const fs::path agent_log = w.data.path / "agent.jsonl";
  const auto key = acp_tool::platform_spec().platform_key;
  const fs::path bundled_tool = bundle / "acp" / "codex-acp" / "2.1.1" / key;
  fs::create_directories(bundle / "node");
  if (c.bundle != Bundle::WithoutNode)
    fs::create_directory_symlink(*node_bundle / "node" / kNodeFolder, bundle / "node" / kNodeFolder);
  lay_out_codex_tool(bundled_tool, agent_log, c.bundle != Bundle::ToolWithoutPlatformBinary);

  // The built-in entry as the catalogue ships it; its check for the Codex
  // CLI finds a program of that name on PATH.
  const fs::path bin = w.data.path / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "codex") << "#!/bin/sh\n";
  fs::permissions(bin / "codex", fs::perms::owner_all);
  common::testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  env.set("SHELL", "/bin/sh");
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.string());
  managed::set_managed_resources_mode(managed::ManagedResourcesMode::Bundled);
  runtime::cache::init(w.data.path);
  const fs::path runtime_root = w.data.path / "runtime";
  w.db.exec(
      "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, agent_source_info, enabled, "
      "command, args, env, sort_order, created_at, updated_at) VALUES ('8e1acf31', 'Codex CLI', 'codex', "
      "'acp', "
      "'builtin', '{\"binary_name\":\"codex\",\"bridge_binary\":\"npx\"}', 1, 'npx', "
      "'[\"-y\",\"@zed-industries/codex-acp@0.14.0\"]', '[]', 0, 1, 1)");
  w.load_catalogue();

  // The realtime endpoint over the factory's event bus, and one client.
  auto router = std::make_shared<http::Router>();
  realtime::add_ws_route(*router, w.bus);
  router->layer(http::error_envelope_layer());
  auto server = http::Server::bind(w.runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server.has_value());
  (*server)->start(router);
  http::testing::WsClient client((*server)->local_endpoint().port(), "/ws");

  AcpBuildExtra extra;
  extra.backend = "codex";
  BuildTaskOptions options{AcpSessionBuildContext{std::nullopt, extra, std::nullopt, std::nullopt},
                           ConversationContext{kConversation, "u1", std::nullopt},
                           WorkspaceContext{w.workspace.path.string(), "", false},
                           {},
                           {},
                           std::nullopt};
  auto built = w.build(std::move(options), w.deps());

  const std::string node_target = (runtime_root / "node" / kNodeFolder).string();
  const fs::path tool_root = runtime_root / "managed-tools" / "acp" / "codex-acp" / "2.1.1" / key;
  const std::string validating_tool = "validating managed Codex ACP artifact under " + tool_root.string();
  std::vector<Json> expected;
  if (c.bundle == Bundle::WithoutNode) {
    const std::string missing =
        "bundled Node runtime missing under " + (bundle / "node" / kNodeFolder).string();
    Json failed = status("node", "failed", missing);
    failed["data"]["failure_kind"] = "bundled_resource_missing";
    expected = {failed};
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().public_message(), "Agent 'Codex CLI' CLI unavailable: " + missing);
  } else {
    expected = {
        status("node", "extracting",
               "activating bundled Node runtime from " + (bundle / "node" / kNodeFolder).string()),
        status("node", "validating", "validating managed Node runtime under " + node_target),
        status("node", "ready", "bundled Node runtime 24.11.0 is ready"),
        // The tool folder is checked before and again under the install lock.
        status("acp_tool", "validating", validating_tool),
        status("acp_tool", "validating", validating_tool),
        status("acp_tool", "extracting",
               "activating managed Codex ACP artifact from " + bundled_tool.string()),
        status("acp_tool", "validating", validating_tool),
    };
    if (c.bundle == Bundle::Complete) {
      expected.push_back(status("acp_tool", "ready", "managed Codex ACP artifact is ready"));
      ASSERT_TRUE(built) << built.error().to_string();
    } else {
      const std::string invalid = "bundled managed Codex ACP artifact failed validation under " +
                                  bundled_tool.string() +
                                  ": expected managed Codex ACP platform binary missing: " +
                                  acp_tool::platform_binary_path(acp_tool::ManagedAcpTool::CodexAcp,
                                                                 tool_root, acp_tool::platform_spec())
                                      .string();
      Json failed = status("acp_tool", "failed", invalid);
      failed["data"]["failure_kind"] = "bundled_resource_invalid";
      expected.push_back(failed);
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().public_message(), "Agent 'Codex CLI' CLI unavailable: " + invalid);
    }
  }
  std::vector<Json> seen;
  while (seen.size() < expected.size()) {
    auto frame = client.receive();
    if (!frame) break;
    seen.push_back(Json::parse(*frame));
  }
  EXPECT_EQ(Json(seen).dump(2), Json(expected).dump(2));

  if (built) {
    // The bridge ran on the managed Node.js with the tool's folders on PATH
    // (the Python of the stand-in may put its own in front), and the Codex
    // default mode.
    std::ifstream in(agent_log);
    std::string first;
    std::getline(in, first);
    const Json started = Json::parse(first)["start"];
    const std::string path = started["env"]["PATH"];
    EXPECT_NE(path.find((tool_root / "node_modules" / ".bin").string() + ":" + node_target + "/bin:"),
              std::string::npos)
        << path;
    EXPECT_EQ(started["env"]["INITIAL_AGENT_MODE"], "workspace-write");
    w.runtime.block_on(built->kill_and_wait(std::nullopt));
  }
  client.close();
  w.runtime.block_on((*server)->shutdown());
  managed::set_managed_resources_mode(managed::ManagedResourcesMode::Download);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, FactoryProgress,
    ::testing::Values(Case{"complete", Bundle::Complete},
                      Case{"tool_without_platform_binary", Bundle::ToolWithoutPlatformBinary},
                      Case{"without_node", Bundle::WithoutNode}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Three stored servers and a snapshot entry, started by "node" or "npx": an
// ACP build and an engine build each validate the managed runtime once per
// distinct command (two, not four), the engine build's clients see it ready
// once per command, and every server runs the managed program.
TEST(FactoryStdioCommands, EachDistinctCommandIsResolvedOncePerBuild) {
  RUN_ALONE_WITH_REAL_NODE(node_bundle);
  FactoryWorld w;
  const fs::path bundle = w.data.path / "bundle";
  fs::create_directories(bundle / "node");
  fs::create_directory_symlink(*node_bundle / "node" / kNodeFolder, bundle / "node" / kNodeFolder);
  common::testing::ScopedEnv env;
  env.set("SHELL", "/bin/sh");
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.string());
  managed::set_managed_resources_mode(managed::ManagedResourcesMode::Bundled);
  runtime::cache::init(w.data.path);
  const fs::path node_bin = w.data.path / "runtime" / "node" / kNodeFolder / "bin";

  w.add_server("a", "stdio", R"({"command":"node","args":["-e",""]})");
  w.add_server("b", "stdio", R"({"command":"node","args":["-e",""]})");
  w.add_server("c", "stdio", R"({"command":"npx","args":["--version"]})");
  const std::vector<api_types::agent_build_extra::SessionMcpServer> snapshot = {
      {"s-d", "d", api_types::agent_build_extra::SessionMcpStdio{"node", {"-e", ""}, {}}}};
  const fs::path agent_log = w.data.path / "agent.jsonl";
  w.add_agent(fmt::format("'stand-in', 'Stand-in', 'acp', 'custom', 'qwen', 'python3', '{}', NULL, NULL",
                          Json::array({MIRBEX_ACP_DUMP_AGENT, agent_log.string(), ""}).dump()));
  w.load_catalogue();

  {
    common::testing::LogCapture log("mirbex_runtime::node_runtime");
    AcpBuildExtra extra;
    extra.agent_id = "stand-in";
    extra.session_mcp_servers = snapshot;
    auto built =
        w.build(BuildTaskOptions{AcpSessionBuildContext{std::nullopt, extra, std::nullopt, std::nullopt},
                                 ConversationContext{"conv-acp", "u1", std::nullopt},
                                 WorkspaceContext{w.workspace.path.string(), "", false},
                                 {},
                                 {},
                                 std::nullopt},
                w.deps());
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(log.count("node runtime selected"), 2) << log.text();
    Json servers;
    std::ifstream in(agent_log);
    for (std::string line; std::getline(in, line);)
      if (const Json message = Json::parse(line); message.value("method", "") == "session/new")
        servers = message["params"]["mcpServers"];
    std::map<std::string, std::string> commands;
    for (const auto& server : servers) commands[server["name"]] = server["command"];
    EXPECT_EQ(commands, (std::map<std::string, std::string>{{"a", (node_bin / "node").string()},
                                                            {"b", (node_bin / "node").string()},
                                                            {"c", (node_bin / "npx").string()},
                                                            {"d", (node_bin / "node").string()}}));
    w.runtime.block_on(built->kill_and_wait(std::nullopt));
  }

  const auto provider = w.add_provider("custom", "http://127.0.0.1:9/v1", "k");
  auto events = w.bus->subscribe();
  common::testing::LogCapture log("mirbex_runtime::node_runtime");
  MirbexBuildExtra extra;
  extra.max_turns = 4;
  extra.session_mcp_servers = snapshot;
  auto built = w.build(BuildTaskOptions{MirbexSessionBuildContext{extra, std::nullopt},
                                        ConversationContext{"conv-engine", "u1", std::nullopt},
                                        WorkspaceContext{w.workspace.path.string(), "", false},
                                        common::ProviderWithModel{provider.id, "m", std::nullopt},
                                        {},
                                        std::nullopt},
                       w.deps());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(log.count("node runtime selected"), 2) << log.text();
  int ready = 0;
  while (auto event = events.try_recv()) {
    ASSERT_TRUE(event->has_value());
    const Json& data = (*event)->data;
    EXPECT_EQ(data["scope"]["id"], "conv-engine");
    ready += data["phase"] == "ready" ? 1 : 0;
  }
  EXPECT_EQ(ready, 2);
  w.runtime.block_on(built->kill_and_wait(std::nullopt));
  managed::set_managed_resources_mode(managed::ManagedResourcesMode::Download);
}

#undef RUN_ALONE_WITH_REAL_NODE

}  // namespace factory_progress_tests
