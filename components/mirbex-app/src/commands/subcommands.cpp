#include "commands/subcommands.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "commands/cmd_doctor.hpp"
#include "commands/cmd_mcp_bridge.hpp"
#include "commands/cmd_prepare_managed_resources.hpp"
#include "commands/cmd_team_guide.hpp"
#include "commands/cmd_team_stdio.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/search_path.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

asio::awaitable<std::expected<int, MainError>> as_main(
    asio::awaitable<std::expected<int, CliBoundaryError>> run) {
  std::expected<int, CliBoundaryError> done;
  done = co_await std::move(run);
  std::expected<int, MainError> outcome = 0;
  if (!done) outcome = std::unexpected(MainError{std::move(done.error())});
  co_return outcome;
}

}  // namespace

asio::awaitable<std::expected<int, MainError>> run_subcommand(Cli cli) {
  const auto& command = *cli.command;
  if (std::holds_alternative<McpBridgeCommand>(command)) {
    auto run = run_mcp_bridge();
    co_return co_await as_main(std::move(run));
  }
  if (std::holds_alternative<McpGuideStdioCommand>(command)) {
    auto run = run_mcp_guide_stdio();
    co_return co_await as_main(std::move(run));
  }
  if (std::holds_alternative<McpTeamStdioCommand>(command)) {
    auto run = run_mcp_team_stdio();
    co_return co_await as_main(std::move(run));
  }
  if (std::holds_alternative<DoctorCommand>(command)) {
    std::string path_text = co_await common::async_search_path();
    auto run = run_doctor(std::move(path_text), cli.data_dir);
    co_return co_await as_main(std::move(run));
  }
  // Its status is the run's: 0, or the stop's (128 and the signal's number).
  auto run = run_prepare_managed_resources_until_stopped(std::get<PrepareManagedResourcesArgs>(command));
  std::expected<int, CliBoundaryError> done;
  done = co_await std::move(run);
  if (!done) co_return std::unexpected(MainError{std::move(done.error())});
  co_return *done;
}

}  // namespace mirbex::app
