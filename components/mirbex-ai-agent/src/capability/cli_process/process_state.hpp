#pragma once
// What a child's two background tasks share with its handle and its waiters.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/child_process.hpp"

namespace mirbex::ai_agent {

// The exit watcher sees the child's exit without reaping it and keeps it a
// zombie until `reap_allowed`: until then its pid, and the group it led, stay
// its own, so the group kill that follows a graceful exit cannot reach a
// process that took the number over. The child is reaped under `mutex`, and
// every signal to its pid or group is sent under `mutex` while `reaped` is
// false (lock_unreaped).
struct ProcessState {
  mutable std::mutex mutex;
  std::optional<ExitStatus> exit;  // under `mutex`
  bool reaped = false;             // under `mutex`
  common::async::Event exit_published;
  common::async::Event stderr_ended;
  // Set once the child may be reaped: its holder has signalled what it left
  // in its group, or has gone.
  common::async::Event reap_allowed;
  StderrTail tail;
  // A pidfd of the agent's program (ChildProcess::pidfd): it and the group
  // it leads are signalled through it, which names them whatever becomes of
  // their numbers (a reaper killed from outside lets the program go).
  common::UniqueFd program;

  // Sets the exit status once (none: waiting failed) and wakes every waiter.
  void publish(std::optional<ExitStatus> status);
  // The mutex, held, while the child is not reaped yet; an empty lock once
  // it is.
  std::unique_lock<std::mutex> lock_unreaped();
};

// Owns the child's standard error: logs and keeps its lines until its end.
boost::asio::awaitable<void> read_stderr(CliAgentProcess::Pipe pipe, std::uint32_t pid,
                                         std::shared_ptr<ProcessState> state);

// Owns the child: waits for its exit, publishes how it ended, and reaps it
// once `reap_allowed` is set (at once when waiting failed).
boost::asio::awaitable<void> watch_exit(common::ChildProcess child, std::uint32_t pid,
                                        std::shared_ptr<ProcessState> state);

}  // namespace mirbex::ai_agent
