#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

asio::awaitable<McpResult<bool>> CliAdapter::is_installed() const {
  co_return command_installed(executable_);
}

asio::awaitable<McpResult<void>> CliAdapter::require_installed() const {
  auto installed = co_await is_installed();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (!*installed) co_return std::unexpected(not_installed(executable_));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters

namespace mirbex::mcp {

AdapterList default_adapters(std::shared_ptr<const db::IMcpServerRepository> repository) {
  using namespace adapters;
  return {std::make_shared<ClaudeAdapter>(),    std::make_shared<GeminiAdapter>(),
          std::make_shared<QwenAdapter>(),      std::make_shared<CodexAdapter>(),
          std::make_shared<CodeBuddyAdapter>(), std::make_shared<OpencodeAdapter>(),
          std::make_shared<MirbexAdapter>(),    std::make_shared<HostAdapter>(std::move(repository))};
}

}  // namespace mirbex::mcp
