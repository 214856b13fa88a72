// The mirbex-core executable.

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "bootstrap/child_processes.hpp"
#include "bootstrap/startup_signals.hpp"
#include "commands/async_main.hpp"
#include "commands/cli.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/shell_env.hpp"
#include "mirbex/runtime/signal_leftovers.hpp"

int main(int argc, char** argv) {
  using namespace mirbex::app;
  // The keeper of a server's children (bootstrap/child_processes.hpp) needs
  // nothing of what follows.
  if (argc == 3 && std::string_view(argv[1]) == kKeeperCommand) return run_child_keeper(argv[2]);
  // The secrets leave the environment before anything else happens, so that
  // no child process ever inherits them.
  RemoteControlEnv remote;
  remote.relay_host = take_env_secret("MIRBEX_RELAY_HOST");
  remote.admin_token = take_env_secret("MIRBEX_TUNNEL_ADMIN_TOKEN");
  auto local_token = take_env_secret("MIRBEX_LOCAL_API_TOKEN");
  // Read by the service container; no child process may see it either.
  auto jwt_secret = take_env_secret("JWT_SECRET");
  // Every folder from the environment and the command line is made absolute
  // here, once, before anything uses it: the server's children run in other
  // folders (a workspace, a staging folder), where a relative path names
  // something else or nothing.
  make_path_variables_absolute();
  auto market = market_environment();

  auto parsed = parse_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  auto& cli = std::get<Cli>(parsed);
  make_cli_paths_absolute(cli);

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
  // start-up at the next step.
  if (!cli.command) catch_startup_signals();
  // Until the bundle command's own stop is set up (it then removes what the
  // run left half-made), a signal ends it and takes the download it was
  // writing with it; so does a second signal once it stops.
  if (cli.command && std::holds_alternative<PrepareManagedResourcesArgs>(*cli.command))
    mirbex::runtime::remove_leftovers_at_termination();
  // Whatever the server's children start stays below the server, even when
  // its parent ends first (setsid, a double fork): the server adopts it, and
  // ends it at its stop (bootstrap/child_processes.hpp).
  if (!cli.command) (void)mirbex::common::process_tree::become_subreaper();

  const bool stdio_subcommand = cli.command && (std::holds_alternative<McpBridgeCommand>(*cli.command) ||
                                                std::holds_alternative<McpGuideStdioCommand>(*cli.command) ||
                                                std::holds_alternative<McpTeamStdioCommand>(*cli.command));
  if (!stdio_subcommand) {
    mirbex::runtime::managed_resources::set_managed_resources_mode(cli.managed_resources_mode);
    mirbex::runtime::cache::init(cli.data_dir);
  }
  // The environment is written only here, while the process has one thread.
  if (!cli.command) ::setenv("MIRBEX_WORK_DIR", resolve_work_dir(cli.work_dir, cli.data_dir).c_str(), 1);
  // The keeper is the first child a server starts (bootstrap/child_processes.hpp):
  // every other start, the login shell's below too, waits for it.
  std::shared_ptr<mirbex::common::ChildStartHold> child_starts;
  if (!cli.command)
    child_starts = std::make_shared<mirbex::common::ChildStartHold>(mirbex::common::hold_child_starts());
  // The login shell's PATH is learnt beside the start-up, not before it:
  // children and command lookups wait for it (at most about 3 s), the ready
  // line does not. A SIGINT or SIGTERM during the start-up kills the shell.
  // The stdio helpers start no program and keep the inherited PATH.
  if (!stdio_subcommand) {
    std::function<bool()> stop;
    if (!cli.command) stop = [] { return startup_signal() != 0; };
    mirbex::runtime::shell_env::start_process_path_enhancement(std::move(stop));
  }
  const int status =
      run_process(ServerInputs{std::move(cli), std::move(local_token), std::move(remote), std::move(market),
                               std::move(jwt_secret), std::move(child_starts)});
  mirbex::runtime::shell_env::stop_process_path_enhancement();
  return status;
}
