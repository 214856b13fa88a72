#pragma once
// Runs one child process to completion with its output captured.
//
// The child starts in a process group of its own, with standard input from
// /dev/null, the inherited environment (less the listed names, plus the added
// variables), signal dispositions and mask reset, and standard output and
// standard error read whole through pipes. When the time limit passes first,
// or the awaiting coroutine is cancelled, the whole group is killed and the
// child reaped: nothing is left running and no zombie remains.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_config {

struct ChildCommand {
  std::string program;  // a path, or a name looked up on the search path
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // added to (or replacing) inherited variables
  std::vector<std::string> env_remove;     // inherited variables left out
};

struct ChildOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_status;  // set when the child exited normally
  std::optional<int> signal;       // set when a signal ended it

  bool success() const { return exit_status == 0; }
};

struct ChildError {
  enum class Kind { Spawn, Wait, TimedOut };
  Kind kind = Kind::Spawn;
  std::string message;  // the system error's text (empty for TimedOut)
};

// Starts `command` and waits at most `limit` (none: no limit) for it to exit
// and close both output pipes.
boost::asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit);

// The server's secret environment variables (read once by the process
// entry); never handed on to a child process.
std::span<const std::string_view> server_secret_variables();

}  // namespace mirbex::engine_config
