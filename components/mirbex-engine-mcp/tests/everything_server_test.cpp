// The MCP client against the reference 'everything' server from the npm
// registry (installed by scripts/setup.sh), over stdio.

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_test_support.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_mcp/tool_proxy.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_mcp;
using mirbex::engine_mcp::testing::run_mcp;

std::string everything_server_program() {
  const char* root = std::getenv("MIRBEX_SOURCE_DIR");
  const auto program = std::filesystem::path(root != nullptr ? root : ".") /
                       ".tools/mcp-servers/node_modules/.bin/mcp-server-everything";
  return std::filesystem::exists(program) ? program.string() : std::string();
}

struct EverythingFacts {
  std::vector<std::string> servers;
  bool has_echo = false;
  bool resources = false;
  std::string echo;
  bool echo_error = true;
  std::string resource_text;
  std::string bad_call;
};

boost::asio::awaitable<EverythingFacts> everything_session(McpServerConfigs configs) {
  EverythingFacts facts;
  auto manager = co_await McpManager::connect_all(configs);
  facts.servers = manager->server_names();
  if (facts.servers.empty()) co_return facts;
  engine_tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob"}, configs);
  auto echo = registry.get("echo");
  facts.has_echo = echo != nullptr;
  if (echo != nullptr) {
    Json input{{"message", "hi there"}};
    auto out = co_await echo->execute(std::move(input));
    facts.echo = out.content;
    facts.echo_error = out.is_error;
  }
  facts.resources = manager->server_supports_resources("everything");
  auto listed = co_await manager->list_resources("everything");
  if (listed.has_value()) {
    for (const auto& resource : *listed) {
      auto text = co_await manager->read_resource("everything", resource.uri);
      if (text.has_value()) {
        facts.resource_text = *text;
        break;
      }
    }
  }
  auto bad = co_await manager->call_tool("everything", "no-such-tool", Json::object());
  facts.bad_call =
      bad.has_value() ? render_tool_result(*bad) + (bad->is_error ? " (error)" : "") : bad.error().text();
  co_return facts;
}

TEST(McpEverythingServerTest, StdioHandshakeToolsAndResources) {
  const std::string program = everything_server_program();
  if (program.empty()) GTEST_SKIP() << "the MCP reference server is not installed: run scripts/setup.sh";
  McpServerConfig config;
  config.command = program;
  config.args = std::vector<std::string>{"stdio"};
  config.startup_timeout_ms = 60000;
  const auto facts = run_mcp(everything_session({{"everything", config}}));
  ASSERT_EQ(facts.servers, std::vector<std::string>{"everything"});
  EXPECT_TRUE(facts.has_echo);
  EXPECT_EQ(facts.echo, "Echo: hi there");
  EXPECT_FALSE(facts.echo_error);
  EXPECT_TRUE(facts.resources);
  EXPECT_FALSE(facts.resource_text.empty());
  EXPECT_FALSE(facts.bad_call.empty());
}

}  // namespace
