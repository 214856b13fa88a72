#pragma once
// Connection tests of MCP server definitions: the opening of an MCP session
// (initialize with id 1, the initialized notification, tools/list with id 2)
// over the engine's MCP client, under one time limit for the exchange.
//
// A stdio server runs in its own process group, its standard error read
// (logged line by line, its end kept); its whole group is killed and the
// child reaped once the test ends, however it ends. One that ends before it
// has answered is told as the engine tells it, by its exit status and the
// end of its standard error: "initialize response: MCP server '<name>'
// ended before it was ready (exit code 3; the end of its stderr: ...)". "node", "npm" and "npx" run on the
// managed Node.js runtime (its installation is reported as "runtime.statusChanged" events of scope kind "mcp"
// and is not counted in the time limit). Remote servers are reached through the process's HTTP client as the
// engine reaches them: answers are matched to their request by id, an endpoint on another origin is refused,
// redirects are not followed (so configured headers never reach another host), and messages are held to the
// engine's size cap (engine_mcp::kMcpMessageLimit, 32 MiB, for a stdio line, an SSE event and a JSON body
// alike).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/engine_mcp/http_port.hpp"
#include "mirbex/engine_mcp/protocol.hpp"
#include "mirbex/mcp/types.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/runtime/node/types.hpp"

namespace mirbex::mcp::connection_test {

using api_types::mcp::McpConnectionTestResult;

inline constexpr std::chrono::seconds kTestLimit{30};

namespace protocol {

// {"jsonrpc":"2.0","id":<id>,"method":"initialize","params":{"capabilities":{},
// "clientInfo":{"name":"mirbex-mcp-test","version":"1.0.0"},"protocolVersion":"2024-11-05"}}
engine_mcp::JsonRpcRequest build_initialize_request(std::uint64_t id);
// {"jsonrpc":"2.0","method":"notifications/initialized"}
engine_mcp::JsonRpcRequest build_initialized_notification();
// {"jsonrpc":"2.0","id":2,"method":"tools/list"}
engine_mcp::JsonRpcRequest build_tools_list_request();

}  // namespace protocol

// How a start failed.
enum class SpawnErrorKind { NotFound, PermissionDenied, Other };
struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::Other;
  std::string text;
};

// The result builders.
McpConnectionTestResult failure_result(std::string error, api_types::mcp::McpConnectionTestErrorCode code,
                                       Json details);
McpConnectionTestResult auth_result(const std::optional<std::string>& www_authenticate);
McpConnectionTestResult success_result(const std::optional<Json>& result);
McpConnectionTestResult timeout_result(std::int64_t seconds);
McpConnectionTestResult rpc_error_result(std::string_view method, std::int64_t code,
                                         std::string_view message);
McpConnectionTestResult spawn_error_result(std::string_view command, const SpawnError& error);
// "node", "bun", "uv", "deno", "python" or "generic".
std::string_view missing_command_runtime(std::string_view command);
// A managed-runtime failure as a start error: NotFound when its text says
// "not found", "unsupported", "unavailable" or "system node".
SpawnError runtime_resolution_error(std::string_view message);
SpawnError spawn_error_of(std::error_code code);

class McpConnectionTestService {
 public:
  McpConnectionTestService(std::shared_ptr<realtime::EventBroadcaster> event_bus,
                           std::shared_ptr<engine_mcp::McpHttpPort> http,
                           std::chrono::milliseconds timeout = kTestLimit)
      : event_bus_(std::move(event_bus)), http_(std::move(http)), timeout_(timeout) {}

  // Never fails: every failure is a result.
  boost::asio::awaitable<McpConnectionTestResult> test_connection_with_runtime_scope(
      std::string name, McpServerTransport transport, std::optional<std::string> scope) const;

  // Publishes each report of the Node.js installer for `scope`.
  runtime::node_runtime::NodeRuntimeProgressReporter runtime_reporter(std::string scope) const;

 private:
  boost::asio::awaitable<McpConnectionTestResult> test_stdio(std::string name, McpStdio transport,
                                                             std::optional<std::string> scope) const;
  boost::asio::awaitable<McpConnectionTestResult> test_remote(McpServerTransport transport) const;

  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  std::shared_ptr<engine_mcp::McpHttpPort> http_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mirbex::mcp::connection_test
