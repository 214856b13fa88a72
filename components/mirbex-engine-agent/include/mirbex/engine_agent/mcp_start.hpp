#pragma once
// The MCP servers of an engine being built: all configured servers connect
// at once, each under its own start-up time limit, over the process's one
// outgoing HTTP client; those that fail or are too slow are logged and left
// out. The manager they give is then read by the skill loader through
// `McpManagerResourcePort`.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_skills/mcp.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::engine_agent {

// Connects every server of `servers` concurrently and waits for all of them
// (at most the slowest one's time limit). Null when `servers` is empty;
// otherwise a manager holding the servers that connected, possibly none.
// Remote servers are reached through `http` (without it they fail to connect).
// The stdio servers named in `known` are not started now: they list the
// known tools and start at their first call.
boost::asio::awaitable<std::shared_ptr<engine_mcp::McpManager>> connect_mcp_servers(
    std::map<std::string, engine_config::McpServerConfig> servers, std::shared_ptr<http::HttpClient> http,
    engine_mcp::McpKnownTools known = {});

// The connected MCP servers as a source of skill resources.
class McpManagerResourcePort final : public engine_skills::McpResourcePort {
 public:
  explicit McpManagerResourcePort(std::shared_ptr<engine_mcp::McpManager> manager);

  std::vector<std::string> server_names() const override;
  bool server_supports_resources(std::string_view server) const override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_resources(
      std::string server) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string server,
                                                                                std::string uri) override;

 private:
  std::shared_ptr<engine_mcp::McpManager> manager_;
};

}  // namespace mirbex::engine_agent
