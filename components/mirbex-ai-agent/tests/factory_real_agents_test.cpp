// ACP agent CLIs from the npm registry (installed by
// scripts/install_acp_agents.sh) built by the agent factory as custom agents
// of the catalogue: the launch command resolved from the catalogue entry,
// the entry's environment pointing the agent at the loopback stand-in for
// its model service, the warm-up's session, and one streamed turn through
// the agent task, then the stop. Each runs inside a network namespace that
// has only the loopback; skipped with a reason when the agents or Node.js
// are missing or no namespace can be made.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "engine_agent_harness.hpp"
#include "factory_fixture.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "standin_llm.hpp"

namespace factory_real_agents_tests {

namespace fs = std::filesystem;
using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;

const fs::path kNode =
    fs::path(MIRBEX_NODE_FIXTURE_DIR) / "node" / "node-v24.11.0-linux-x64" / "bin" / "node";
const fs::path kAgentsDir = MIRBEX_ACP_AGENTS_DIR;

struct CliAgent {
  const char* name;     // its folder under kAgentsDir
  const char* entry;    // its script under node_modules
  const char* backend;  // the catalogue entry's backend
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // "$HOME" and "$BASE" filled in
};

void PrintTo(const CliAgent& agent, std::ostream* out) { *out << agent.name; }

const std::vector<CliAgent> kCliAgents = {
    {"codex-acp",
     "@agentclientprotocol/codex-acp/dist/index.js",
     "codex",
     {},
     {{"HOME", "$HOME"},
      {"CODEX_HOME", "$HOME/.codex"},
      {"STANDIN_API_KEY", "standin-key"},
      {"NO_BROWSER", "1"}}},
    {"claude-agent-acp",
     "@agentclientprotocol/claude-agent-acp/dist/index.js",
     "claude",
     {},
     {{"HOME", "$HOME"},
      {"CLAUDE_CONFIG_DIR", "$HOME/.claude"},
      {"ANTHROPIC_BASE_URL", "$BASE"},
      {"ANTHROPIC_API_KEY", "standin-key"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"IS_SANDBOX", "1"}}},
    {"qwen-code",
     "@qwen-code/qwen-code/cli-entry.js",
     "qwen",
     {"--acp", "--auth-type", "openai", "--openai-base-url", "$BASE/v1", "--model", "standin-model"},
     {{"HOME", "$HOME"}, {"OPENAI_API_KEY", "standin-key"}}},
};

std::string filled(std::string text, const fs::path& home, const std::string& base) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"$HOME", home.string()}, {"$BASE", base}})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), value);
  return text;
}

class FactoryRealAgent : public ::testing::TestWithParam<CliAgent> {};

TEST_P(FactoryRealAgent, BuiltFromTheCatalogueRunsAStreamedTurn) {
  if (!common::testing::in_private_network()) {
    if (!fs::exists(kAgentsDir / GetParam().name / ".installed"))
      GTEST_SKIP() << "the ACP agent CLIs are not installed in " << kAgentsDir
                   << " (scripts/install_acp_agents.sh)";
    if (!common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR))
      GTEST_SKIP() << common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
    if (!common::testing::private_network_available())
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_EQ(
        common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." + info->name()),
        0)
        << "the run in the private network";
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::ScopedEnv shell;
  shell.set("SHELL", "/bin/sh");
  FactoryWorld w;
  const fs::path home = w.data.path / "home";
  fs::create_directories(home);
  StandinLlm llm((w.data.path / "unused").string());
  const auto& agent = GetParam();
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml")
      << "model = \"standin-model\"\nmodel_provider = \"standin\"\n[model_providers.standin]\nname = "
         "\"standin\"\n"
      << "base_url = \"" << llm.base_url()
      << "/v1\"\nwire_api = \"responses\"\nenv_key = \"STANDIN_API_KEY\"\n";

  Json args = Json::array({(kAgentsDir / agent.name / "node_modules" / agent.entry).string()});
  for (const auto& arg : agent.args) args.push_back(filled(arg, home, llm.base_url()));
  Json env = Json::array();
  for (const auto& [name, value] : agent.env)
    env.push_back({{"name", name}, {"value", filled(value, home, llm.base_url())}});
  w.add_agent(fmt::format("'real', 'Real agent', 'acp', 'custom', '{}', '{}', '{}', '{}', NULL",
                          agent.backend, kNode.string(), args.dump(), env.dump()));
  w.load_catalogue();

  AcpBuildExtra extra;
  extra.agent_id = "real";
  BuildTaskOptions options{AcpSessionBuildContext{std::nullopt, extra, std::nullopt, std::nullopt},
                           ConversationContext{"conv-real", "u1", std::nullopt},
                           WorkspaceContext{w.workspace.path.string(), "", false},
                           {},
                           {},
                           std::nullopt};
  auto built = w.build(std::move(options), w.deps());
  ASSERT_TRUE(built) << built.error().to_string();
  const auto turn = w.stream_a_turn(*built);
  EXPECT_TRUE(turn.sent);
  ASSERT_TRUE(turn.finished);
  // Codex may put a notice of its own before the answer.
  EXPECT_TRUE(turn.text.ends_with("hello from the stand-in")) << turn.text;
  w.runtime.block_on(built->kill_and_wait(std::nullopt));
}

std::string cli_test_name(const ::testing::TestParamInfo<CliAgent>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(NpmAgents, FactoryRealAgent, ::testing::ValuesIn(kCliAgents), cli_test_name);

}  // namespace factory_real_agents_tests
