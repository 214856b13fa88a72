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

struct ProcessState {
  mutable std::mutex mutex;
  std::optional<ExitStatus> exit;  // under `mutex`
  common::async::Event exit_published;
  common::async::Event stderr_ended;
  StderrTail tail;

  // Sets the exit status once (none: waiting failed) and wakes every waiter.
  void publish(std::optional<ExitStatus> status);
};

// Owns the child's standard error: logs and keeps its lines until its end.
boost::asio::awaitable<void> read_stderr(CliAgentProcess::Pipe pipe, std::uint32_t pid,
                                         std::shared_ptr<ProcessState> state);

// Owns the child: waits for it and publishes how it ended.
boost::asio::awaitable<void> watch_exit(common::ChildProcess child, std::uint32_t pid,
                                        std::shared_ptr<ProcessState> state);

}  // namespace mirbex::ai_agent
