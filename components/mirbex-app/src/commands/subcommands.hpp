#pragma once
// The auxiliary subcommands: run instead of the server, without logging,
// data-folder lock or listener. A failure is one report line on standard
// error (CliBoundaryError) and the exit status of its code.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "bootstrap/process_report.hpp"
#include "commands/cli.hpp"

namespace mirbex::app {

// Runs the subcommand of `cli` (which has one) and gives its exit status or
// its failure.
boost::asio::awaitable<std::expected<int, MainError>> run_subcommand(Cli cli);

}  // namespace mirbex::app
