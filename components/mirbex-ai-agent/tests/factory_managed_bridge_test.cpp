// The built-in Claude and Codex catalogue entries end to end. First, in a
// process of its own with the network, the pinned bridge tool is ensured
// from the npm registry by the kept lockfile into a fresh runtime folder,
// next to the managed Node.js (a real Node.js 24 activated from a bundle).
// Then, in a private network that has only the loopback, the factory builds
// the shipped catalogue entry: the tool is found ready, started with the
// managed Node.js, opens its session and streams one prompt turn from the
// loopback stand-in for its model service. Codex finds the stand-in through
// the user's configuration in the home folder, Claude through the provider
// variables of CC Switch. Skipped with a reason when Node.js, the registry or
// a private network is not available here.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine_agent_harness.hpp"
#include "factory_fixture.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/unreachable.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/acp_tool/test_seams.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace factory_managed_bridge_tests {

namespace fs = std::filesystem;
namespace acp_tool = mirbex::runtime::acp_tool_runtime;
namespace managed = mirbex::runtime::managed_resources;
using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;

// The preparation's run, and the folder both runs share.
constexpr const char* kPrepareMarker = "MIRBEX_FACTORY_BRIDGE_PREPARE";
constexpr const char* kRootVariable = "MIRBEX_FACTORY_BRIDGE_ROOT";

struct Bridge {
  const char* name;
  acp_tool::ManagedAcpTool tool;
  // The catalogue entry as it is shipped.
  const char* id;
  const char* entry_name;
  const char* backend;
  const char* binary_name;
  // The stand-in's route the agent's model requests take.
  const char* model_route;
};
void PrintTo(const Bridge& b, std::ostream* out) { *out << b.name; }

const Bridge kBridges[] = {
    {"claude", acp_tool::ManagedAcpTool::ClaudeAcp, "2d23ff1c", "Claude Code", "claude", "claude",
     "/v1/messages"},
    {"codex", acp_tool::ManagedAcpTool::CodexAcp, "8e1acf31", "Codex CLI", "codex", "codex", "/v1/responses"},
};

fs::path shared_root() { return std::getenv(kRootVariable); }

// The process-wide settings both runs take: the runtime folder under the
// shared root and the bundle holding Node.js.
void use_shared_runtime() {
  runtime::cache::init(shared_root() / "data");
  managed::set_managed_resources_mode(managed::ManagedResourcesMode::Bundled);
}

fs::path tool_root(acp_tool::ManagedAcpTool tool) {
  return shared_root() / "data" / "runtime" / "managed-tools" / "acp" / std::string(acp_tool::tool_id(tool)) /
         std::string(acp_tool::pinned_version(tool)) / acp_tool::platform_spec().platform_key;
}

// With the network: the tool from the registry, as a build would ensure it.
void prepare(const Bridge& bridge) {
  use_shared_runtime();
  acp_tool::test_seams::set_npm_cache_dir(kFactoryFixtures / "npm-cache");
  std::vector<std::string> steps;
  const acp_tool::ManagedAcpToolProgressReporter reporter = [&steps](acp_tool::ManagedAcpToolProgress step) {
    steps.push_back(std::string(common::record::to_string(step.phase)) + ": " + step.message);
  };
  const auto command =
      common::testing::run_to_end(acp_tool::ensure_managed_acp_tool_command(bridge.tool, &reporter));
  if (!command && (command.error().message.find("ENOTFOUND") != std::string::npos ||
                   command.error().message.find("package registry cannot be reached") != std::string::npos)) {
    std::ofstream(shared_root() / "unreachable") << command.error().message;
    MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " + command.error().message);
  }
  ASSERT_TRUE(command) << command.error().message;
  const std::string display = bridge.tool == acp_tool::ManagedAcpTool::ClaudeAcp ? "Claude ACP" : "Codex ACP";
  EXPECT_NE(std::find(steps.begin(), steps.end(),
                      "extracting: preparing managed " + display + " artifact under local runtime resources"),
            steps.end());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "ready: managed " + display + " artifact is ready");
  EXPECT_EQ(command->program,
            (shared_root() / "data" / "runtime" / "node" / kNodeFolder / "bin" / "node").string());
}

// CC Switch in `home`, its current Claude provider pointing at the stand-in.
void write_cc_switch(const fs::path& home, const std::string& base_url) {
  fs::create_directories(home / ".cc-switch");
  std::ofstream(home / ".cc-switch" / "settings.json") << R"({"currentProviderClaude":"standin"})";
  const Json env = {{"ANTHROPIC_BASE_URL", base_url},
                    {"ANTHROPIC_API_KEY", "standin-key"},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    // The namespace maps the test's user to root, where the
                    // CLI runs only when told it is in a sandbox.
                    {"IS_SANDBOX", "1"}};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home / ".cc-switch" / "cc-switch.db").c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE providers (id TEXT, app_type TEXT, settings_config TEXT);"
      "INSERT INTO providers VALUES ('standin', 'claude', '" +
      Json{{"env", env}}.dump() + "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Offline: the shipped entry built by the factory, one streamed turn.
void build_and_run_a_turn(const Bridge& bridge) {
  use_shared_runtime();
  FactoryWorld w;
  StandinLlm llm((w.data.path / "unused").string());
  const fs::path home = shared_root() / "home";
  fs::create_directories(home);
  common::testing::ScopedEnv env;
  env.set("HOME", home.string());
  if (bridge.tool == acp_tool::ManagedAcpTool::CodexAcp) {
    // The user's Codex configuration names the stand-in; the agent takes
    // the server's environment.
    for (const auto& [name, value] : codex_launch(home, llm.base_url()).env)
      if (name != "INITIAL_AGENT_MODE") env.set(name, value);
  } else {
    write_cc_switch(home, llm.base_url());
  }
  // The entry's check for its CLI finds the one the tool brings.
  const fs::path bin = w.data.path / "bin";
  fs::create_directories(bin);
  fs::create_symlink(
      acp_tool::platform_binary_path(bridge.tool, tool_root(bridge.tool), acp_tool::platform_spec()),
      bin / bridge.binary_name);
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));

  w.db.exec(fmt::format(
      "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, agent_source_info, enabled, "
      "command, args, env, sort_order, created_at, updated_at) VALUES ('{}', '{}', '{}', 'acp', 'builtin', "
      "'{{\"binary_name\":\"{}\",\"bridge_binary\":\"npx\"}}', 1, 'npx', '[\"-y\"]', '[]', 0, 1, 1)",
      bridge.id, bridge.entry_name, bridge.backend, bridge.binary_name));
  w.load_catalogue();
  auto deps = w.deps();
  deps.claude_provider_env = nullptr;  // the reader of the home folder

  AcpBuildExtra extra;
  extra.backend = bridge.backend;
  BuildTaskOptions options{AcpSessionBuildContext{std::nullopt, extra, std::nullopt, std::nullopt},
                           ConversationContext{"conv-bridge", "u1", std::nullopt},
                           WorkspaceContext{w.workspace.path.string(), "", false},
                           {},
                           {},
                           std::nullopt};
  auto built = w.build(std::move(options), deps);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto turn = w.stream_a_turn(*built);
  EXPECT_TRUE(turn.sent);
  EXPECT_TRUE(turn.finished) << Json(turn.events).dump();
  // Codex may put a notice of its own before the answer.
  EXPECT_TRUE(turn.text.ends_with("hello from the stand-in")) << turn.text;
  bool asked_the_stand_in = false;
  for (const auto& request : llm.requests())
    asked_the_stand_in |= request.target.starts_with(bridge.model_route);
  EXPECT_TRUE(asked_the_stand_in);
  w.runtime.block_on(built->kill_and_wait(std::nullopt));
}

class FactoryManagedBridge : public ::testing::TestWithParam<Bridge> {};

TEST_P(FactoryManagedBridge, EnsuredFromTheRegistryAndRunOfflineOnTheManagedNode) {
  if (common::testing::in_private_network()) return build_and_run_a_turn(GetParam());
  if (std::getenv(kPrepareMarker) != nullptr) return prepare(GetParam());

  const auto node_bundle = common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);
  if (!node_bundle) GTEST_SKIP() << common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
  if (!common::testing::private_network_available())
    GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";
  common::testing::TempDir root{"factory-bridge"};
  const fs::path bundle = root.path / "bundle";
  fs::create_directories(bundle / "node");
  fs::create_directory_symlink(*node_bundle / "node" / kNodeFolder, bundle / "node" / kNodeFolder);
  common::testing::ScopedEnv env;
  env.set(kRootVariable, root.path.string());
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.string());
  env.set("SHELL", "/bin/sh");

  ASSERT_EQ(rerun_current_test_alone(kPrepareMarker), 0) << "the preparation from the registry";
  if (fs::exists(root.path / "unreachable")) {
    std::ifstream why(root.path / "unreachable");
    MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " +
                                    std::string(std::istreambuf_iterator<char>(why), {}));
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_EQ(
      common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." + info->name()), 0)
      << "the offline build and turn";
}

INSTANTIATE_TEST_SUITE_P(BuiltinEntries, FactoryManagedBridge, ::testing::ValuesIn(kBridges),
                         [](const ::testing::TestParamInfo<Bridge>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace factory_managed_bridge_tests
