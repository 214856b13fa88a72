#pragma once
// The MCP servers of one engine agent: all configured servers are opened at
// once, each under its start-up time limit (transport, "initialize", the
// "notifications/initialized" notification and one "tools/list"); a server
// that fails is logged and left out, and kept with its error in failures()
// for its agent to tell (the first turn says it, as a tool error would). Afterwards the set of servers and
// their tools is fixed, shared by the agent, its tool proxies and the skill
// loader.
//
// The processes of the stdio servers can be ended while the agent is idle
// (release_idle_processes): a server keeps its name and its tools, and the
// next request to it starts it again with its configuration, under its
// start-up time limit, before it is sent. So is a server whose process
// ended by itself (it died, or closed its output): the request that was
// under way when it died fails, the next one starts it again, under the
// same limit.
//
// A stdio server whose tools are known without asking it (a bridge of this
// program's own, whose tool list is fixed) is not started with the others:
// it begins as a released one, its tools the known ones, and its process is
// started by its first request, as a released server's is. An agent that
// never calls it never starts it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_mcp/http_port.hpp"
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

using engine_config::McpServerConfig;
using McpServerConfigs = std::map<std::string, McpServerConfig>;
// Per server name: the tools a stdio server is known to list (see above).
using McpKnownTools = std::map<std::string, std::vector<McpToolDef>, std::less<>>;

struct McpServer {
  std::string name;
  std::vector<McpToolDef> tools;
  // None while its process is released (see above).
  std::shared_ptr<McpTransport> transport;
  bool supports_resources = false;
};

// A server that could not be opened, and why (its error's text).
struct McpServerFailure {
  std::string name;
  std::string error;
  // What the user and the model are told: the error's text, after
  // "MCP server '<name>': " unless it names the server itself.
  std::string note() const;
};

// Opens one server: a name and its configuration in, the connected server out.
using McpConnector =
    std::function<boost::asio::awaitable<McpResult<McpServer>>(std::string, McpServerConfig)>;

// The handshake values sent in "initialize".
inline constexpr const char* kMcpProtocolVersion = "2025-03-26";
inline constexpr const char* kMcpClientName = "mirbex";
inline constexpr const char* kMcpClientVersion = "0.3.0";

class McpManager {
 public:
  McpManager();
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // `http` reaches the SSE and streamable HTTP servers (the process's one
  // outgoing client; without it they fail to connect). The servers open
  // concurrently within this operation; abandoning it cancels the opens
  // still running and kills their processes.
  // `known`: the servers of `configs` that start at their first request; a
  // name of `known` that `configs` lacks, or whose server is no stdio one,
  // is connected as the others are.
  static boost::asio::awaitable<std::shared_ptr<McpManager>> connect_all(
      McpServerConfigs configs, std::shared_ptr<McpHttpPort> http = nullptr, McpKnownTools known = {});
  static boost::asio::awaitable<std::shared_ptr<McpManager>> connect_all_with_connector(
      McpServerConfigs configs, McpConnector connector, McpKnownTools known = {});

  boost::asio::awaitable<McpResult<McpToolResult>> call_tool(std::string server, std::string tool,
                                                             Json arguments);
  boost::asio::awaitable<McpResult<std::vector<McpResource>>> list_resources(std::string server);
  boost::asio::awaitable<McpResult<std::string>> read_resource(std::string server, std::string uri);

  // Closes every server's transport at once: stdio servers are killed and
  // the transports' background work is ended, within kMcpCloseLimit. Calls
  // in flight and later calls fail.
  boost::asio::awaitable<void> shutdown();

  // Ends the processes of the stdio servers that no request is using (one
  // being started again is left as well); the next request to such a
  // server starts it again. The number of servers ended.
  boost::asio::awaitable<std::size_t> release_idle_processes();

  std::vector<std::string> server_names() const;
  // The servers left out when they were opened, in the order they failed.
  const std::vector<McpServerFailure>& failures() const { return failures_; }
  bool server_supports_resources(const std::string& server) const;
  // (server name, tool) pairs: servers in name order, tools in listed order.
  std::vector<std::pair<std::string, const McpToolDef*>> all_tools() const;
  const std::map<std::string, McpServer>& servers() const { return servers_; }

 private:
  struct Use;
  class Lease;
  McpServer* find(const std::string& name);
  // The server's transport for one request, started again when released.
  boost::asio::awaitable<McpResult<Lease>> lease(const std::string& name);
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1); }

  std::map<std::string, McpServer> servers_;
  std::vector<McpServerFailure> failures_;
  // Per server: its configuration and its use, for starting it again.
  std::map<std::string, std::unique_ptr<Use>, std::less<>> uses_;
  McpConnector reopen_;
  std::atomic<bool> shut_{false};
  std::atomic<std::uint64_t> next_request_id_{10};
};

// Runs `open` under the server's start-up time limit (30 s unless set).
boost::asio::awaitable<McpResult<McpServer>> with_startup_timeout(std::string name, McpServerConfig config,
                                                                  McpConnector open);

// Opens the transport of one server and runs the handshake and tool listing.
boost::asio::awaitable<McpResult<McpServer>> connect_server(std::string name, McpServerConfig config,
                                                            std::shared_ptr<McpHttpPort> http = nullptr);

// The handshake and tool listing over an open transport.
boost::asio::awaitable<McpResult<McpServer>> initialize_server(std::string name,
                                                               std::unique_ptr<McpTransport> transport);

// The header lines of a remote server, checked ("Invalid header name '…': …",
// "Invalid header value '…': …").
McpResult<std::vector<std::pair<std::string, std::string>>> build_header_lines(
    const std::map<std::string, std::string>& headers);

}  // namespace mirbex::engine_mcp
