/*
 * Shared steps of the adapters that work through a command-line program, and the list of all
 * adapters. Every run first passes require_installed, so an absent program gives
 * AgentCliNotInstalled rather than a start failure. After that, run_cli does the work under the
 * list or the change time limit, and its errors are passed on unchanged.
 */
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

// Looked up anew on each call, so a program installed later is noticed without a restart.
asio::awaitable<McpResult<bool>> CliAdapter::is_installed() const {
  co_return command_installed(executable_);
}

asio::awaitable<McpResult<void>> CliAdapter::require_installed() const {
  auto installed = co_await is_installed();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (!*installed) co_return std::unexpected(not_installed(executable_));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<CliOutput>> CliAdapter::listing(std::vector<std::string> args) const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  McpResult<CliOutput> listed;
  listed = co_await run_cli(executable_, std::move(args), kListLimit);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::move(*listed);
}

// Succeeds once the program has run to its end within the limit; its output and exit status are
// not looked at here. `secrets` serves only to mask error texts.
asio::awaitable<McpResult<void>> CliAdapter::change(std::vector<std::string> args, Secrets secrets) const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  McpResult<CliOutput> run;
  run = co_await run_cli(executable_, std::move(args), kChangeLimit, std::move(secrets));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return McpResult<void>{};
}

// Runs the argument lists one after another until one reports a removal. The installation is
// checked once, before the first run, and a run that fails ends the whole attempt, leaving the
// later lists untried. False means that every run ended without such a report.
asio::awaitable<McpResult<bool>> CliAdapter::remove_until_reported(std::vector<std::vector<std::string>> runs,
                                                                   bool or_not_found) const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  for (auto& args : runs) {
    McpResult<CliOutput> run;
    run = co_await run_cli(executable_, std::move(args), kChangeLimit);
    if (!run) co_return std::unexpected(std::move(run.error()));
    // Either stream may carry the report, so both are searched.
    if (reports_removal(run->stdout_text, or_not_found) || reports_removal(run->stderr_text, or_not_found))
      co_return true;
  }
  co_return false;
}

}  // namespace mirbex::mcp::adapters

namespace mirbex::mcp {

// The order matters: detection reports the tools in the order of this list. Only the last adapter
// is given the repository.
AdapterList default_adapters(std::shared_ptr<const db::IMcpServerRepository> repository) {
  using namespace adapters;
  return {std::make_shared<ClaudeAdapter>(),    std::make_shared<GeminiAdapter>(),
          std::make_shared<QwenAdapter>(),      std::make_shared<CodexAdapter>(),
          std::make_shared<CodeBuddyAdapter>(), std::make_shared<OpencodeAdapter>(),
          std::make_shared<MirbexAdapter>(),    std::make_shared<HostAdapter>(std::move(repository))};
}

}  // namespace mirbex::mcp
