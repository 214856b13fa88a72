#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace gemini_remove {
constexpr const char* kScopes[] = {"user", "project"};
}  // namespace gemini_remove

asio::awaitable<McpResult<std::vector<DetectedServer>>> GeminiAdapter::detect_existing() const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::vector<std::string> listed_args{"mcp", "list"};
  McpResult<CliOutput> listed;
  listed = co_await run_cli(executable(), std::move(listed_args), kListLimit);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return parse_standard_list_output(listed->stdout_text);
}

// The tool takes no secrets here: environment and headers are not passed.
asio::awaitable<McpResult<void>> GeminiAdapter::install_server(std::string name,
                                                               McpServerTransport transport) const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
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
  McpResult<CliOutput> run;
  run = co_await run_cli(executable(), std::move(args), kChangeLimit, secrets_of(transport));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> GeminiAdapter::remove_server(std::string name) const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  for (const char* scope : gemini_remove::kScopes) {
    std::vector<std::string> run_args{"mcp", "remove", name, "-s", scope};
    McpResult<CliOutput> run;
    run = co_await run_cli(executable(), std::move(run_args), kChangeLimit);
    if (!run) co_return std::unexpected(std::move(run.error()));
    if (reports_removal(run->stdout_text, true)) break;
  }
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
