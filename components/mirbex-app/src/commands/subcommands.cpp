#include "commands/subcommands.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "bootstrap/data_key.hpp"
#include "commands/cmd_mcp_bridge.hpp"
#include "commands/cmd_team_guide.hpp"
#include "commands/cmd_team_stdio.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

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

void print_doctor_environment(const std::string& path_text, const std::filesystem::path& data_dir) {
  fmt::print("mirbex-core doctor\n\nEnvironment\n  data dir: {}\n  PATH: {}\n", data_dir.string(), path_text);
  std::fflush(stdout);
}

asio::awaitable<std::expected<int, MainError>> run_doctor(Cli cli) {
  print_doctor_environment(co_await common::async_search_path(), cli.data_dir);
  const auto path = cli.data_dir / "mirbex-backend.db";
  auto open = [&path]() -> std::expected<db::Database, std::string> {
    if (auto copied = db::maybe_copy_legacy_database(path); !copied)
      return std::unexpected(copied.error().to_string());
    auto database = db::init_database_staged(path);
    if (!database) return std::unexpected(database.error().error.to_string());
    return std::move(*database);
  };
  auto database = co_await common::async::run_blocking(open);
  if (!database) {
    co_return std::unexpected(MainError{CliBoundaryError(CliBoundaryCode::CliDoctorDatabaseFailed, "doctor",
                                                         "doctor failed to open the application database")});
  }
  // Read, never created: a diagnostic run must not make the key.
  const auto key = read_data_key(cli.data_dir);
  fmt::print("  data key: {}\n", key ? "present" : "absent");
  // Which node, npm, npx and ACP bridge tools agents would run; nothing is
  // installed or started.
  fmt::print("\nRuntime\n");
  for (const auto& row : runtime::node_runtime::doctor_snapshot())
    fmt::print("  {} {} {}\n", row.name, row.source, row.detail);
  for (const auto& row : runtime::acp_tool_runtime::doctor_snapshot())
    fmt::print("  {} {} {}\n", row.name, row.source, row.detail);
  std::fflush(stdout);
  auto close = [&database] { database->close(); };
  co_await common::async::run_blocking(close);
  co_return 0;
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
  if (std::holds_alternative<DoctorCommand>(command)) co_return co_await run_doctor(std::move(cli));
  co_return std::unexpected(MainError{
      CliBoundaryError(CliBoundaryCode::CliPrepareManagedResourcesFailed, "prepare-managed-resources",
                       "managed resources cannot be prepared by this build")});
}

}  // namespace mirbex::app
