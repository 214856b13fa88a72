#pragma once
// spawn::Builder: how the server starts a child process, over the one child
// primitive of the tree (mirbex/common/child_process.hpp).
//
// Every child leads a process group of its own, never reads the server's
// standard input, is started without NODE_OPTIONS, NODE_INSPECT, NODE_DEBUG
// and CLAUDECODE (a later set of one of them wins), and never receives the
// server's secret variables. A child whose handle goes away before it was
// waited for, or whose run is abandoned (the caller's time limit passed, or
// the awaiting coroutine was cancelled or destroyed), is killed together with
// its whole process group, grandchildren included.
//
//   auto out = co_await spawn::Builder::clean_cli("git").args({"--version"}).output();
//   auto out = co_await spawn::Builder(program).arg("x").output_within(5s);
//
// A bare program name (valid UTF-8, no "/" or "\") is resolved with
// resolver::resolve_command_path; one that is not found is started by name
// and looked up in the child's PATH.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/runtime/resolved_command.hpp"

namespace mirbex::runtime::spawn {

using Stdio = common::ChildStdio;
using Output = common::ChildOutput;
using Error = common::ChildError;
using Child = common::ChildProcess;

// The variables removed from every child's environment, in this order.
inline constexpr std::string_view kPollutionVariables[] = {"NODE_OPTIONS", "NODE_INSPECT", "NODE_DEBUG",
                                                           "CLAUDECODE"};

class Builder {
 public:
  // A child with the safety defaults; standard output and error inherited,
  // standard input the null device.
  explicit Builder(std::string_view program);
  // Adds the defaults of a quiet command-line run: output and error piped,
  // NO_COLOR=1 and TERM=dumb.
  static Builder clean_cli(std::string_view program);
  // Runs a resolved command (its program unchanged, no lookup) with its
  // arguments and environment entries; its entries may set the variables
  // removed above.
  static Builder from_resolved(const ResolvedCommand& command);

  Builder& arg(std::string value);
  Builder& args(const std::vector<std::string>& values);
  Builder& args(std::initializer_list<std::string_view> values);
  Builder& env(const std::string& name, std::string value);
  Builder& envs(const std::vector<std::pair<std::string, std::string>>& entries);
  Builder& env_remove(const std::string& name);
  // The child starts from an empty environment: only variables set after
  // this call reach it (PATH included).
  Builder& env_clear();
  Builder& current_dir(std::string folder);
  // The child starts in the open folder `folder` (a descriptor the caller
  // keeps open until the start returns), over current_dir: the folder that
  // was opened, whatever its name names by the time the child runs. PWD is
  // left out of its environment (a shell finds its folder from the kernel).
  Builder& current_dir_fd(int folder);
  // Standard input: Null or Pipe (Inherit counts as Null).
  Builder& stdin_mode(Stdio mode);
  Builder& stdout_mode(Stdio mode);
  Builder& stderr_mode(Stdio mode);
  // The most bytes output() and output_within() keep of standard output, and
  // as many of standard error (common::kDefaultChildOutputCap unless set).
  Builder& output_cap(std::size_t bytes);
  // The most bytes of data memory the child may take (heap and other private
  // writable memory, as RLIMIT_DATA counts it; address space only reserved is
  // not counted): past it its allocations fail, and most programs end.
  Builder& memory_limit(std::uint64_t bytes);
  // An opener handing an item to the user's own programs (see
  // common::ChildCommand::hand_off): what it starts outlives it.
  Builder& hand_off();

  // The command as it stands (for callers that log it and for tests).
  const common::ChildCommand& command() const { return command_; }

  // Starts the child on `executor`; the handle kills the child's group when
  // dropped before the child was reaped.
  std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& executor) const;
  // Starts the child in a session of its own that nobody waits for or kills
  // (common::spawn_detached): success once its program runs.
  std::expected<void, std::error_code> spawn_detached() const;

  // Runs the child to its end with standard output and error captured
  // whole, up to the output cap: a stream that gives more has the child's
  // group killed and the error is Error::Kind::OutputTooLarge. No time limit:
  // abandoning the awaiting coroutine (cancelling or destroying it) kills the
  // child's group. A non-zero exit is a result.
  boost::asio::awaitable<std::expected<Output, Error>> output() const;
  // The same under the caller's time limit: once it passes the child's
  // group is killed and the error is Error::Kind::TimedOut.
  boost::asio::awaitable<std::expected<Output, Error>> output_within(std::chrono::milliseconds limit) const;

 private:
  struct FromResolved {};
  Builder(FromResolved, std::string program);
  void strip_pollution();
  common::ChildCommand command_;
};

// The time limit of a "--version" query: a program that hangs instead of
// answering is killed with its group and the query ends as timed out.
inline constexpr std::chrono::milliseconds kVersionQueryLimit{10000};
// The output cap of a "--version" query: a version is one short line, the
// rest a few warnings at most.
inline constexpr std::size_t kVersionQueryOutputCap = std::size_t{1} << 20;

// Appends "--version" to `builder` and runs it to its end within `limit`,
// its output capped at kVersionQueryOutputCap.
boost::asio::awaitable<std::expected<Output, Error>> query_version(
    Builder builder, std::chrono::milliseconds limit = kVersionQueryLimit);

// The program a Builder runs for `program`: the resolved path of a bare
// name, else `program` unchanged.
std::string command_from_program(std::string_view program);

// SIGKILL to the process group `pgid` (when given and at least 2), falling
// back to the pid alone when the group is gone; without a usable group, to
// the pid. A process or group that no longer exists counts as success; any
// other failure is returned (the pid is then not signalled).
std::expected<void, std::error_code> force_kill_process_tree(std::uint32_t pid,
                                                             std::optional<std::uint32_t> pgid);

}  // namespace mirbex::runtime::spawn
