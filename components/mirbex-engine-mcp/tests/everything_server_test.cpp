// The MCP client against the reference 'everything' server from the npm
// registry (installed by scripts/setup.sh), over stdio.

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_test_support.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/testing/listening_child.hpp"
#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_mcp/tool_proxy.hpp"
#include "mirbex/http/client.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_mcp;
using mirbex::engine_mcp::testing::run_mcp;

// Installed by scripts/setup.sh; the path is set by CMake.
std::string everything_server_program() {
  // An empty string stands for "nothing at the configured path", and the tests then skip instead
  // of failing.
  const std::filesystem::path program = MIRBEX_MCP_EVERYTHING_SERVER;
  return std::filesystem::exists(program) ? program.string() : std::string();
}

// What a session saw, collected inside the coroutine and checked after it has ended. The defaults
// are the failing values where that matters: echo_error starts as true, so a session in which echo
// never ran cannot pass for a good one.
struct EverythingFacts {
  std::vector<std::string> servers;
  bool has_echo = false;
  bool resources = false;
  std::string echo;
  bool echo_error = true;
  std::string resource_text;
  std::string bad_call;
};

// Runs the whole client path against one server: connect, register, call, read a resource, call an
// unknown tool. It only records, because the ASSERT macros of GoogleTest use a plain return, which
// a coroutine does not allow.
boost::asio::awaitable<EverythingFacts> everything_session(McpServerConfigs configs,
                                                           std::shared_ptr<McpHttpPort> http = nullptr) {
  EverythingFacts facts;
  auto manager = co_await McpManager::connect_all(configs, std::move(http));
  facts.servers = manager->server_names();
  // Without a connection the defaults go back, and the test's check on the server list reports it.
  if (facts.servers.empty()) co_return facts;
  engine_tools::ToolRegistry registry;
  // "echo" is neither in this list nor among the engine's names, and only one server is
  // configured, so it is registered without a prefix and the lookup below finds it.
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
  // One readable resource is enough; those that fail to read are passed over.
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
  // A server may refuse an unknown tool with a protocol error or with a result flagged as an
  // error. Both are turned into text, and the test asks only that it is not empty.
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
  // The argument selects the server's mode; the HTTP tests below pass other modes in the same
  // place.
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

// The reference server on a loopback port in one of its HTTP modes; stopped
// with its process group when the value goes.
std::unique_ptr<common::testing::ListeningChild> everything_http_server(const std::string& program,
                                                                        const std::string& mode,
                                                                        std::string& output) {
  // The port reaches the server through the PORT variable. The second callback builds the matching
  // text, for example "on port 4000" for port 4000.
  return common::testing::ListeningChild::start(
      [&](unsigned short port) {
        common::ChildCommand command{program, {mode}};
        command.env = {{"PORT", std::to_string(port)}};
        return command;
      },
      [](unsigned short port) { return "on port " + std::to_string(port); }, &output);
}

// Each parameter pairs the mode argument given to the server program with the client transport
// that speaks to that mode.
class McpEverythingHttpTest
    : public ::testing::TestWithParam<std::pair<const char*, engine_config::TransportType>> {};

TEST_P(McpEverythingHttpTest, HandshakeToolsAndResources) {
  const std::string program = everything_server_program();
  if (program.empty()) GTEST_SKIP() << "the MCP reference server is not installed: run scripts/setup.sh";
  const auto [mode, transport] = GetParam();
  // Declared before the server, which is started with its address, so that it is destroyed after
  // it.
  std::string output;
  const auto server = everything_http_server(program, mode, output);
  ASSERT_NE(server, nullptr) << mode << ": " << output;
  McpServerConfig config;
  config.transport = transport;
  // The path depends on the mode: the event stream is opened at /sse, while streamable HTTP uses
  // /mcp.
  config.url = server->url(transport == engine_config::TransportType::Sse ? "/sse" : "/mcp");
  config.startup_timeout_ms = 30000;
  // The process's one outgoing client, as the engine passes it.
  const auto client = std::make_shared<http::HttpClient>();
  const auto facts = run_mcp(everything_session({{"everything", config}}, make_http_client_port(client)));
  ASSERT_EQ(facts.servers, std::vector<std::string>{"everything"});
  EXPECT_EQ(facts.echo, "Echo: hi there");
  EXPECT_FALSE(facts.echo_error);
  EXPECT_FALSE(facts.resource_text.empty());
}

// The mode doubles as the test's name suffix, as in HandshakeToolsAndResources/sse. GoogleTest
// accepts only letters, digits and underscores there, and each suffix must be unique.
INSTANTIATE_TEST_SUITE_P(Modes, McpEverythingHttpTest,
                         ::testing::Values(std::pair{"streamableHttp",
                                                     engine_config::TransportType::StreamableHttp},
                                           std::pair{"sse", engine_config::TransportType::Sse}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
