// The mirbex-core executable.

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <variant>

#include "bootstrap/login_path.hpp"
#include "bootstrap/startup_signals.hpp"
#include "commands/async_main.hpp"
#include "commands/cli.hpp"

int main(int argc, char** argv) {
  using namespace mirbex::app;
  // The secrets leave the environment before anything else happens, so that
  // no child process ever inherits them.
  RemoteControlEnv remote;
  remote.relay_host = take_env_secret("MIRBEX_RELAY_HOST");
  remote.admin_token = take_env_secret("MIRBEX_TUNNEL_ADMIN_TOKEN");
  auto local_token = take_env_secret("MIRBEX_LOCAL_API_TOKEN");
  // Read by the service container; no child process may see it either.
  auto jwt_secret = take_env_secret("JWT_SECRET");
  auto market = market_environment();

  auto parsed = parse_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  auto& cli = std::get<Cli>(parsed);

  // A write to a pipe or socket whose reader is gone fails with EPIPE instead
  // of killing the process: a parent that closes our standard output (or
  // `mirbex-core | grep -m1 MIRBEX_CORE_LISTENING`) must not end the server.
  // Child processes get the default action back when they are started.
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing is logged until the server sets logging up; the subcommands
  // never do (their standard output may be a protocol stream).
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));

  // The server remembers SIGINT and SIGTERM from here on and ends its
  // start-up at the next step (the login shell below may take seconds).
  if (!cli.command) catch_startup_signals();

  const bool stdio_subcommand = cli.command && (std::holds_alternative<McpBridgeCommand>(*cli.command) ||
                                                std::holds_alternative<McpGuideStdioCommand>(*cli.command) ||
                                                std::holds_alternative<McpTeamStdioCommand>(*cli.command));
  if (!stdio_subcommand) {
    set_managed_resources_mode(cli.managed_resources_mode);
    init_runtime_cache_root(cli.data_dir);
  }
  std::string path_text = enhance_process_path();
  return run_process(ServerInputs{std::move(cli), std::move(path_text), std::move(local_token),
                                  std::move(remote), std::move(market), std::move(jwt_secret)});
}
