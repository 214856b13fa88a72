#pragma once
// What the tests of agent children look at: the living members of a process
// group, read from /proc, a pipe read to its end, a bounded run of work that
// leaves children behind, and an agent started as the agent layer starts it.

#include <sys/types.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace mirbex::ai_agent::testing {

// State, parent and group of the process whose /proc folder is `dir`; none
// when it is gone.
struct ProcStat {
  char state = 0;  // 'Z': a zombie, ended and waiting for its parent to reap it
  long ppid = 0;
  long pgrp = 0;
};
inline std::optional<ProcStat> read_proc_stat(const std::filesystem::path& dir) {
  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state, ppid, pgrp.
  ProcStat out;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &out.state, &out.ppid, &out.pgrp) != 3)
    return std::nullopt;
  return out;
}

// Whether `pid` still runs: a zombie has ended, however late its reaper
// (for an orphan, the first process of the machine) collects it.
inline bool process_running(pid_t pid) {
  const auto stat = read_proc_stat(std::filesystem::path("/proc") / std::to_string(pid));
  return stat && stat->state != 'Z';
}

// The processes of group `pgid` that still run (zombies left out).
inline std::vector<pid_t> living_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_proc_stat(entry.path());
    if (stat && stat->pgrp == pgid && stat->state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline bool wait_group_empty(pid_t pgid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return common::testing::wait_until([pgid] { return living_group_members(pgid).empty(); }, limit);
}

inline boost::asio::awaitable<std::string> read_to_end(boost::asio::posix::stream_descriptor& pipe) {
  std::string out;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(chunk),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    out.append(chunk.data(), n);
    if (ec) co_return out;
  }
}

// Runs `work` and what it leaves running for at most `limit`: a child that is
// never stopped fails the test instead of holding it up (the io_context's end
// then releases what is left).
template <class T>
T run_within(boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the work did not end in time");
  return future.get();
}

// Polls, without blocking the coroutine's thread, until `done` holds (true)
// or `limit` has passed (false).
template <class F>
boost::asio::awaitable<bool> eventually(F done, std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// The same until nothing of group `pgid` runs.
inline boost::asio::awaitable<bool> group_emptied(pid_t pgid, std::chrono::milliseconds limit) {
  auto empty = [pgid] { return living_group_members(pgid).empty(); };
  co_return co_await eventually(empty, limit);
}

// An agent started through CliAgentProcess, its standard input and output
// taken for the ACP client.
struct StartedAgent {
  std::shared_ptr<CliAgentProcess> process;
  CliAgentProcess::Pipe stdin_pipe;
  CliAgentProcess::Pipe stdout_pipe;
};

// Throws when the agent cannot be started.
inline boost::asio::awaitable<StartedAgent> start_agent(CommandSpec spec, std::filesystem::path data_dir) {
  std::expected<std::shared_ptr<CliAgentProcess>, AgentError> spawned =
      std::unexpected(AgentError::internal(""));
  spawned = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), std::move(data_dir));
  if (!spawned.has_value()) throw std::runtime_error("spawn failed: " + spawned.error().to_string());
  std::shared_ptr<CliAgentProcess> process = std::move(*spawned);
  std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
  stdio = co_await process->take_stdio();
  if (!stdio.has_value()) throw std::runtime_error("no standard input or output");
  co_return StartedAgent{std::move(process), std::move(stdio->first), std::move(stdio->second)};
}

}  // namespace mirbex::ai_agent::testing
