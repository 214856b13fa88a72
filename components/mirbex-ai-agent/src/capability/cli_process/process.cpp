// A running agent child: its exit watch, pipes, stderr tail and the stop
// sequence.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "log.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_within.hpp"
#include "mirbex/common/pidfd.hpp"
#include "mirbex/common/process_tree.hpp"
#include "process_state.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

std::string exit_status_text(const ExitStatus& status) {
  if (status.exit_status.has_value()) return fmt::format("exit code {}", *status.exit_status);
  if (status.signal.has_value()) return fmt::format("signal {}", *status.signal);
  return "unknown";
}

void ProcessState::publish(std::optional<ExitStatus> status) {
  {
    std::lock_guard lock(mutex);
    exit = status;
  }
  exit_published.set();
}

std::unique_lock<std::mutex> ProcessState::lock_unreaped() {
  std::unique_lock lock(mutex);
  if (reaped) lock.unlock();
  return lock;
}

std::optional<ExitStatus> ExitWatch::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit;
}

asio::awaitable<std::optional<ExitStatus>> ExitWatch::wait() const {
  co_await state_->exit_published.wait();
  co_return current();
}

namespace {

// Waits for `event`, giving up after `limit`; true when it was set. A
// watch of the process tree waits so every few milliseconds: the limit
// that passes costs no exception.
asio::awaitable<bool> wait_event_within(common::async::Event& event, std::chrono::milliseconds limit) {
  co_return co_await common::async::wait_within(event, limit);
}

}  // namespace

asio::awaitable<bool> ExitWatch::wait_within(std::chrono::milliseconds limit) const {
  co_return co_await wait_event_within(state_->exit_published, limit);
}

asio::awaitable<bool> ExitWatch::unless_exited(asio::awaitable<void> work) const {
  // The state keeps the event alive.
  const std::shared_ptr<common::async::Event> exited(state_, &state_->exit_published);
  bool ended = false;
  ended = co_await common::async::unless_stopped(std::move(work), exited);
  co_return ended;
}

namespace {

// The exit watcher's child: let go (its group killed when it still runs, then
// reaped) under the state's mutex, marked reaped, also when the runtime
// stops and the watcher is dropped.
struct HeldChild {
  common::ChildProcess child;
  std::shared_ptr<ProcessState> state;

  HeldChild(common::ChildProcess c, std::shared_ptr<ProcessState> s)
      : child(std::move(c)), state(std::move(s)) {}
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() {
    std::lock_guard lock(state->mutex);
    child.kill_group();
    state->reaped = true;
  }
};

}  // namespace

asio::awaitable<void> watch_exit(common::ChildProcess child, std::uint32_t pid,
                                 std::shared_ptr<ProcessState> state) {
  HeldChild held(std::move(child), state);
  std::optional<ExitStatus> status;
  try {
    ExitStatus exit;
    exit = co_await held.child.wait_exited();
    status = exit;
    common::log_event(*logger(), spdlog::level::info, "CLI process exited",
                      {{"pid", pid}, {"status", exit_status_text(exit)}});
  } catch (const std::exception& e) {
    // Also a stopped runtime: dropping `held` below kills its group.
    common::log_event(*logger(), spdlog::level::err, "Failed to wait on CLI process",
                      {{"pid", pid}, {"error", e.what()}});
  }
  state->publish(status);
  // The exited child stays a zombie until its holder is done with its group.
  if (!status.has_value()) co_return;
  co_await state->reap_allowed.wait();
  // Then its job's end is awaited here (on the blocking pool), not only
  // handed off: whoever waits for this watcher, a stop above all, finds
  // nothing of the agent left, its zombie and its reaper included. Marked
  // reaped first, so that nobody signals its group meanwhile; its numbers
  // stay taken until the end has reaped it.
  {
    std::lock_guard lock(state->mutex);
    state->reaped = true;
  }
  (void)co_await held.child.end();
}

CliAgentProcess::CliAgentProcess(std::uint32_t pid, Pipe stdin_pipe, Pipe stdout_pipe,
                                 std::shared_ptr<ProcessState> state, common::async::TaskHandle stderr_reader,
                                 common::async::TaskHandle exit_watcher)
    : pid_(pid),
      process_group_(pid),
      stdin_(std::move(stdin_pipe)),
      stdout_(std::move(stdout_pipe)),
      state_(std::move(state)),
      stderr_reader_(std::move(stderr_reader)),
      exit_watcher_(std::move(exit_watcher)) {}

namespace {

bool usable_group(std::optional<std::uint32_t> group) {
  return group.has_value() && *group > 1 &&
         *group <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// SIGKILL to the group the child leads (or led), through the child's pidfd
// (by number where the kernel has none, while the child is unreaped: until
// then the group number is still the child's).
bool kill_group_of(const ProcessState& state, std::uint32_t group) {
  if (state.program) return common::pidfd::send_group_signal(state.program.get(), SIGKILL);
  return ::kill(-static_cast<pid_t>(group), SIGKILL) == 0;
}

// SIGKILL to a group the child led, which may outlive the child, while the
// child is unreaped.
void kill_leftover_group(ProcessState& state, std::uint32_t pid, std::optional<std::uint32_t> group,
                         const char* message) {
  if (!usable_group(group)) return;
  const auto held = state.lock_unreaped();
  if (!held.owns_lock()) return;
  if (kill_group_of(state, *group)) {
    common::log_event(*logger(), spdlog::level::debug, message, {{"pid", pid}, {"process_group", *group}});
  }
}

// The processes of the group the child led that still run (ended ones left
// out), read on the blocking pool.
asio::awaitable<std::vector<pid_t>> running_in_group(std::uint32_t pid, std::uint32_t group) {
  auto members = [pid, group] {
    return common::process_tree::group_members_below_reaper(static_cast<pid_t>(pid), static_cast<pid_t>(group));
  };
  co_return co_await common::async::run_blocking(members);
}

// After the child's exit and the group's SIGKILL: waits, within
// kGroupGoneWait, until nothing of the group runs any more, so that what the
// agent started beside it (the program behind a Node.js front, which may hold
// the session's lock) is gone before the stop returns and the same agent is
// started again. The child is still unreaped, so the group number is still
// its own; a member that a fork brought in since is killed at each look.
asio::awaitable<void> await_group_gone(ProcessState& state, std::uint32_t pid,
                                       std::optional<std::uint32_t> group) {
  if (!usable_group(group)) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kGroupGoneWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds step{1};
  for (;;) {
    std::vector<pid_t> left;
    left = co_await running_in_group(pid, *group);
    if (left.empty()) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      common::log_event(*logger(), spdlog::level::warn,
                        "Processes of the agent's group still run after its stop",
                        {{"pid", pid}, {"process_group", *group}, {"running", left.size()}});
      co_return;
    }
    {
      const auto held = state.lock_unreaped();
      if (!held.owns_lock()) co_return;
      (void)kill_group_of(state, *group);
    }
    timer.expires_after(step);
    co_await timer.async_wait(asio::use_awaitable);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

CliAgentProcess::~CliAgentProcess() {
  {
    std::lock_guard lock(pipes_mutex_);
    stdin_.reset();
    stdout_.reset();
  }
  if (!stopped_.load()) {
    // Released without a stop: nothing of the agent may outlive its holder.
    kill_leftover_group(*state_, pid_, process_group_,
                        "Agent process released without a stop; its process group was killed");
    if (!state_->exit_published.is_set() && !usable_group(process_group_)) {
      const auto held = state_->lock_unreaped();
      if (held.owns_lock() && state_->program)
        (void)common::pidfd::send_signal(state_->program.get(), SIGKILL);
      else if (held.owns_lock())
        (void)kill_pid(pid_);
    }
  }
  state_->reap_allowed.set();
}

std::expected<void, AgentError> CliAgentProcess::force_kill() {
  const auto held = state_->lock_unreaped();
  if (!held.owns_lock()) {
    common::log_event(*logger(), spdlog::level::debug, "Process already exited before SIGKILL",
                      {{"pid", pid_}});
    return {};
  }
  if (state_->program) {
    // (The group first, then the child alone, as force_kill does by number.)
    const bool group = kill_group_of(*state_, process_group_.value_or(pid_));
    if (!common::pidfd::send_signal(state_->program.get(), SIGKILL) && !group && errno != ESRCH)
      return std::unexpected(
          AgentError::internal(fmt::format("Failed to kill process {}: {}", pid_, std::strerror(errno))));
    common::log_event(*logger(), spdlog::level::debug, "SIGKILL sent successfully",
                      {{"pid", pid_}, {"process_group", process_group_.value_or(pid_)}});
    return {};
  }
  return ai_agent::force_kill(pid_, process_group_);
}

std::optional<ExitStatus> CliAgentProcess::exit_status() const { return exit_watch().current(); }

asio::awaitable<std::optional<ExitStatus>> CliAgentProcess::wait_for_exit() const {
  co_return co_await exit_watch().wait();
}

asio::awaitable<std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>>>
CliAgentProcess::take_stdio() {
  std::lock_guard lock(pipes_mutex_);
  std::optional<Pipe> in = std::exchange(stdin_, std::nullopt);
  std::optional<Pipe> out = std::exchange(stdout_, std::nullopt);
  if (!in.has_value() || !out.has_value()) co_return std::nullopt;  // the other one closes here
  co_return std::make_pair(std::move(*in), std::move(*out));
}

asio::awaitable<void> CliAgentProcess::close_stdin() {
  std::optional<Pipe> in;
  {
    std::lock_guard lock(pipes_mutex_);
    in = std::exchange(stdin_, std::nullopt);
  }
  if (!in.has_value()) co_return;
  boost::system::error_code ignored;
  in->close(ignored);
  common::log_event(*logger(), spdlog::level::debug, "Stdin closed", {{"pid", pid_}});
}

asio::awaitable<std::string> CliAgentProcess::peek_stderr_tail(std::size_t max_lines) const {
  co_return state_->tail.peek(max_lines);
}

asio::awaitable<std::string> CliAgentProcess::take_stderr() { co_return state_->tail.take(); }

asio::awaitable<void> CliAgentProcess::clear_stderr() {
  state_->tail.clear();
  co_return;
}

asio::awaitable<void> CliAgentProcess::wait_stderr_end(std::chrono::milliseconds limit) const {
  bool ended = false;
  ended = co_await wait_event_within(state_->stderr_ended, limit);
  (void)ended;
}

asio::awaitable<std::expected<void, AgentError>> CliAgentProcess::kill(std::chrono::milliseconds grace) {
  co_await close_stdin();
  const ExitWatch watch = exit_watch();
  bool published = false;
  published = co_await watch.wait_within(grace);
  if (published && watch.current().has_value()) {
    common::log_event(*logger(), spdlog::level::debug, "CLI process exited gracefully", {{"pid", pid_}});
    // What the agent started in its group and left running goes with it.
    kill_leftover_group(*state_, pid_, process_group_, "Killed processes left in the agent's process group");
    co_await await_group_gone(*state_, pid_, process_group_);
    state_->reap_allowed.set();
    stopped_ = true;
    co_return std::expected<void, AgentError>{};
  }
  common::log_event(*logger(), spdlog::level::warn, "Grace period expired, sending SIGKILL", {{"pid", pid_}});
  if (auto killed = force_kill(); !killed.has_value()) co_return killed;
  published = co_await watch.wait_within(kForceKillWait);
  if (!published) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("Process {} did not exit after force_kill", pid_)));
  }
  co_await await_group_gone(*state_, pid_, process_group_);
  state_->reap_allowed.set();
  stopped_ = true;
  co_return std::expected<void, AgentError>{};
}

}  // namespace mirbex::ai_agent
