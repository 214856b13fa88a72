/*
 * Connects the configured MCP servers and adapts the resulting manager to the resource port
 * interface. The adapter forwards each request to the shared manager and reduces its results to
 * plain strings, with errors as their text.
 */
#include "mirbex/engine_agent/mcp_start.hpp"

#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/engine_mcp/manager.hpp"

namespace mirbex::engine_agent {

boost::asio::awaitable<std::shared_ptr<engine_mcp::McpManager>> connect_mcp_servers(
    std::map<std::string, engine_config::McpServerConfig> servers, std::shared_ptr<http::HttpClient> http,
    engine_mcp::McpKnownTools known) {
  // No servers means a null manager, which callers must test for: the port below dereferences its
  // manager without a check.
  if (servers.empty()) co_return nullptr;
  std::shared_ptr<engine_mcp::McpHttpPort> port;
  // Without an HTTP client the port stays null and is handed on that way.
  if (http) port = engine_mcp::make_http_client_port(std::move(http));
  co_return co_await engine_mcp::McpManager::connect_all(std::move(servers), std::move(port),
                                                         std::move(known));
}

McpManagerResourcePort::McpManagerResourcePort(std::shared_ptr<engine_mcp::McpManager> manager)
    : manager_(std::move(manager)) {}

std::vector<std::string> McpManagerResourcePort::server_names() const { return manager_->server_names(); }

bool McpManagerResourcePort::server_supports_resources(std::string_view server) const {
  // The manager is given an owned string, so the view is copied here.
  return manager_->server_supports_resources(std::string(server));
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>
McpManagerResourcePort::list_resources(std::string server) {
  auto listed = co_await manager_->list_resources(std::move(server));
  if (!listed.has_value()) co_return std::unexpected(listed.error().text());
  std::vector<std::string> uris;
  uris.reserve(listed->size());
  // The listing is local, so each URI can be moved out; the other resource fields are dropped.
  for (auto& resource : *listed) uris.push_back(std::move(resource.uri));
  co_return uris;
}

boost::asio::awaitable<std::expected<std::string, std::string>> McpManagerResourcePort::read_resource(
    std::string server, std::string uri) {
  auto text = co_await manager_->read_resource(std::move(server), std::move(uri));
  if (!text.has_value()) co_return std::unexpected(text.error().text());
  co_return std::move(*text);
}

}  // namespace mirbex::engine_agent
