#include "mirbex/mcp/adapters/adapters.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

asio::awaitable<McpResult<bool>> HostAdapter::is_installed() const { co_return true; }

// Every stored server, reported enabled whatever its own flag; one row that
// cannot be read fails the whole list.
asio::awaitable<McpResult<std::vector<DetectedServer>>> HostAdapter::detect_existing() const {
  auto rows = co_await repository_->list();
  if (!rows) co_return std::unexpected(McpError::Db(std::move(rows.error())));
  std::vector<DetectedServer> servers;
  servers.reserve(rows->size());
  for (auto& row : *rows) {
    auto server = McpServer::from_row(std::move(row));
    if (!server) co_return std::unexpected(std::move(server.error()));
    servers.push_back(
        DetectedServer{std::move(server->name), std::move(server->transport), true, std::nullopt});
  }
  co_return servers;
}

asio::awaitable<McpResult<void>> HostAdapter::install_server(std::string, McpServerTransport) const {
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> HostAdapter::remove_server(std::string) const {
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
