#pragma once
// The asynchronous main: a subcommand, or the server.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "bootstrap/process_report.hpp"
#include "commands/cmd_server.hpp"

namespace mirbex::app {

// The server's logging is set up into `log_guards` (see run_server).
boost::asio::awaitable<std::expected<int, MainError>> async_main(ServerInputs inputs, LogGuards& log_guards);

// The process entry after the command line: builds the runtime, runs
// async_main on it, reports a failure (through the server's logging when it
// was set up, then on standard error) and gives the exit status.
int run_process(ServerInputs inputs);

}  // namespace mirbex::app
