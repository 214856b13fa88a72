#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace gemini_remove {
constexpr const char* kScopes[] = {"user", "project"};
}  // namespace gemini_remove

asio::awaitable<McpResult<std::vector<DetectedServer>>> GeminiAdapter::detect_existing() const {
  std::vector<std::string> args{"mcp", "list"};
  McpResult<CliOutput> listed;
  listed = co_await listing(std::move(args));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return parse_standard_listing(*listed);
}

// The tool takes no secrets here: environment and headers are not passed.
asio::awaitable<McpResult<void>> GeminiAdapter::install_server(std::string name,
                                                               McpServerTransport transport) const {
  std::vector<std::string> args{"mcp", "add", name};
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    args.push_back(stdio->command);
    args.insert(args.end(), stdio->args.begin(), stdio->args.end());
  } else {
    args.push_back(*transport_url(transport));
    args.emplace_back("--transport");
    args.emplace_back(transport_type(transport));
  }
  args.insert(args.end(), {"-s", "user"});
  co_return co_await change(std::move(args), secrets_of(transport));
}

asio::awaitable<McpResult<void>> GeminiAdapter::remove_server(std::string name) const {
  std::vector<std::vector<std::string>> runs;
  for (const char* scope : gemini_remove::kScopes) runs.push_back({"mcp", "remove", name, "-s", scope});
  McpResult<bool> removed;
  removed = co_await remove_until_reported(std::move(runs), true);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
