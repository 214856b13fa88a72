#pragma once
// CliAgentProcess: a command-line agent (Claude, Codex, a custom ACP agent)
// running as a child of the server and speaking over its standard input and
// output.
//
//   auto process = co_await CliAgentProcess::spawn_for_sdk(spec, data_dir);
//   auto stdio = co_await (*process)->take_stdio();   // to the ACP client
//   connected = co_await (*process)->exit_watch().unless_exited(handshake);
//   co_await (*process)->kill(kStopGrace);             // when the agent goes
//
// The child starts through spawn::Builder as the leader of a process group of
// its own, from a cleared environment built in layers (later ones win): the
// agent environment (the server's variables under the user's login-shell
// variables, runtime::agent_env), the package caches under the data folder
// (BUN_INSTALL_CACHE_DIR, BUN_TMPDIR), then the spec's own variables. All
// three standard streams are pipes.
//
// Two background tasks run per child: the exit watcher, which owns the child
// handle, waits for the child and publishes its exit status once, leaving
// the child unreaped (a zombie) until a completed kill() or the last handle
// lets it go, so that until then its pid and group number cannot name
// another process (pid() and process_group() stay safe to signal); and the
// stderr reader, which logs each non-blank line of the child's standard error
// (warning "CLI process stderr") and keeps the last 8 KiB of it, cut on a
// character boundary. Both end by themselves when the child (and whatever
// holds its standard error) ends.
//
// Stopping: kill() closes standard input, waits the grace for the child to
// end, then sends SIGKILL to its process group (the child itself when the
// group is gone) and waits at most 5 s more; after a graceful exit whatever
// the child left in its group is killed too. Releasing the last handle
// without a completed kill() (a failed handshake, an abandoned connection
// test, a failed start) kills the process group at once, so no agent and none
// of its helpers outlive their holder.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/types.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/child_process.hpp"

namespace mirbex::ai_agent {

// How the child ended: its exit code or the signal that ended it.
using ExitStatus = common::ChildExit;

// "exit code 3", "signal 9" ("unknown" when neither is set).
std::string exit_status_text(const ExitStatus& status);

// The most standard error kept per child.
inline constexpr std::size_t kStderrTailLimit = 8192;
// How long kill() waits after SIGKILL for the child to be gone.
inline constexpr std::chrono::seconds kForceKillWait{5};
// How long a stop waits, after the child's exit, for what it left running in
// its group to be gone (each look kills the group again).
inline constexpr std::chrono::seconds kGroupGoneWait{3};

// The last standard-error lines of a child: each line followed by "\n", the
// oldest bytes dropped so that at most kStderrTailLimit remain (never half a
// character). Thread-safe; each call holds the lock only for its copy.
class StderrTail {
 public:
  void append_line(std::string_view line);
  // The last `max_lines` lines, oldest first, joined by "\n", trailing line
  // breaks left out; empty for 0 lines or an empty tail.
  std::string peek(std::size_t max_lines) const;
  // The whole tail; it is empty afterwards.
  std::string take();
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// What a child's exit watcher publishes, shared with everyone who waits.
struct ProcessState;

// A view of a child's exit that does not keep the child: the process
// registry's watch holds one, so that releasing the process still stops it.
class ExitWatch {
 public:
  explicit ExitWatch(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  // The exit status once the watcher has published it; never waits.
  std::optional<ExitStatus> current() const;
  // Returns once the watcher has published (at once when it has): the exit
  // status, or none when waiting for the child failed.
  boost::asio::awaitable<std::optional<ExitStatus>> wait() const;
  // The same, giving up after `limit`; true when the watcher has published.
  boost::asio::awaitable<bool> wait_within(std::chrono::milliseconds limit) const;
  // Awaits `work` unless the child's exit is published first: true when
  // `work` ended first, false when the exit came first (`work` is then
  // cancelled and waited for). A handshake with a child that may die.
  boost::asio::awaitable<bool> unless_exited(boost::asio::awaitable<void> work) const;

 private:
  std::shared_ptr<ProcessState> state_;
};

class CliAgentProcess {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Starts the child of `spec` on the calling coroutine's executor; its
  // package caches lie under `data_dir`. Waits only for the one-time capture
  // of the login shell's environment.
  static boost::asio::awaitable<std::expected<std::shared_ptr<CliAgentProcess>, AgentError>> spawn_for_sdk(
      CommandSpec spec, std::filesystem::path data_dir);

  // BUN_INSTALL_CACHE_DIR = <data_dir>/bun-cache, BUN_TMPDIR = <data_dir>/bun-tmp.
  static std::vector<std::pair<std::string, std::string>> agent_spawn_env(
      const std::filesystem::path& data_dir);

  // The launch in one line, without argument or variable values:
  // `program=<command> args=<n> explicit_env_keys=<n>
  // explicit_env_key_names=["A", "B"] cwd=<cwd or <inherit>>`.
  static std::string sdk_spawn_preview(const CommandSpec& spec);

  CliAgentProcess(const CliAgentProcess&) = delete;
  CliAgentProcess& operator=(const CliAgentProcess&) = delete;
  // Closes the pipes still held, then, unless kill() completed, sends
  // SIGKILL to the process group.
  ~CliAgentProcess();

  std::uint32_t pid() const { return pid_; }
  // The child leads its own group, so this is its pid.
  std::optional<std::uint32_t> process_group() const { return process_group_; }

  std::optional<ExitStatus> exit_status() const;
  boost::asio::awaitable<std::optional<ExitStatus>> wait_for_exit() const;
  ExitWatch exit_watch() const { return ExitWatch(state_); }

  // Standard input and output, moved out once; none when either was taken
  // before (a pipe taken from the other slot in that call is closed).
  boost::asio::awaitable<std::optional<std::pair<Pipe, Pipe>>> take_stdio();
  // Closes standard input when it is still held, so the child reads its end.
  boost::asio::awaitable<void> close_stdin();

  boost::asio::awaitable<std::string> peek_stderr_tail(std::size_t max_lines) const;
  boost::asio::awaitable<std::string> take_stderr();
  boost::asio::awaitable<void> clear_stderr();
  // Waits at most `limit` for the stderr reader to reach the end of the
  // child's standard error, so that what a child wrote before it exited is
  // in the tail; a helper still holding the pipe open cannot hold this up.
  boost::asio::awaitable<void> wait_stderr_end(std::chrono::milliseconds limit) const;

  // The stop sequence (see above). Fails only when SIGKILL is refused or the
  // child outlives it by kForceKillWait.
  boost::asio::awaitable<std::expected<void, AgentError>> kill(std::chrono::milliseconds grace);
  // SIGKILL at once, as force_kill(pid(), process_group()) does, while the
  // child is not reaped yet; a reaped child counts as killed.
  std::expected<void, AgentError> force_kill();

 private:
  CliAgentProcess(std::uint32_t pid, Pipe stdin_pipe, Pipe stdout_pipe, std::shared_ptr<ProcessState> state,
                  common::async::TaskHandle stderr_reader, common::async::TaskHandle exit_watcher);

  std::uint32_t pid_;
  std::optional<std::uint32_t> process_group_;
  std::mutex pipes_mutex_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::shared_ptr<ProcessState> state_;
  common::async::TaskHandle stderr_reader_;
  common::async::TaskHandle exit_watcher_;
  std::atomic<bool> stopped_{false};
};

// Checks the working folder of a launch: blank is "Workspace directory is
// empty" (BadRequest); a path that is not an existing folder is
// WorkspacePathRuntimeUnavailable with the path as given.
std::expected<std::filesystem::path, AgentError> prepare_command_cwd(const std::string& cwd);

// SIGKILL to the process group (when given and above 1), else to the pid;
// with the group gone, to the pid. A process or group already gone counts as
// success. Only for ids known to be still held (a child not reaped yet): a
// reaped child's number may name another process.
std::expected<void, AgentError> force_kill(std::uint32_t pid, std::optional<std::uint32_t> process_group);
// SIGKILL to the pid alone; a process already gone counts as success.
std::expected<void, AgentError> kill_pid(std::uint32_t pid);

}  // namespace mirbex::ai_agent
