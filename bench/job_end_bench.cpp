// The cost of ending a job: a child that started 100 processes in 10
// process groups (ten shells, each leading a session and group of its own
// with nine sleeps below it) is ended the way an owner ends it (kill_group:
// its whole job, until every process is gone), in a process that is a child
// subreaper as the server is. Each end is timed alone, the start of the job
// and the wait for its 100 processes left out; p50 and p99 of the ends.
// Beside it, the whole life of one child that runs /bin/true (its start,
// its exit awaited, its job ended): what every command a tool runs costs
// the server.
//
//   job_end_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "smoke.hpp"

namespace {

namespace tree = mirbex::common::process_tree;
using mirbex::common::ChildCommand;
using mirbex::common::ChildProcess;

constexpr int kGroups = 10;
constexpr int kPerGroup = 10;  // the group's shell and its nine sleeps
constexpr int kEnds = 40;

ChildCommand job_command() {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "for g in 0 1 2 3 4 5 6 7 8 9; do "
                  "setsid sh -c 'for i in 1 2 3 4 5 6 7 8 9; do sleep 600 & done; wait' & "
                  "done; wait"};
  return command;
}

// The job's processes once all have started (its own child left out).
std::size_t started(pid_t pid) { return tree::descendants_of(pid).size(); }

void BM_EndJobOf100In10Groups(benchmark::State& state) {
  // (As the server: the orphans of what is ended come to this process.)
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  boost::asio::io_context io;
  std::vector<double> ends;
  for (auto _ : state) {
    auto child = ChildProcess::spawn(io.get_executor(), job_command());
    if (!child) {
      state.SkipWithError("the job did not start");
      return;
    }
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (started(child->pid()) < static_cast<std::size_t>(kGroups * kPerGroup)) {
      if (std::chrono::steady_clock::now() > given_up) {
        child->kill_group();
        state.SkipWithError("the job's processes did not all start within a minute");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    child->kill_group();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    ends.push_back(seconds);
    // (What the end left would show as children of this process.)
    if (!tree::children_of(::getpid()).empty()) {
      (void)mirbex::common::reap_adopted_children();
      if (!tree::children_of(::getpid()).empty()) state.SkipWithError("the job left processes running");
    }
  }
  std::sort(ends.begin(), ends.end());
  const auto at = [&ends](std::size_t percent) {
    return ends[std::min(ends.size() - 1, ends.size() * percent / 100)];
  };
  if (ends.empty()) return;
  state.counters["p50_ms"] = at(50) * 1000.0;
  state.counters["p99_ms"] = at(99) * 1000.0;
  state.counters["processes"] = kGroups * kPerGroup;
}
BENCHMARK(BM_EndJobOf100In10Groups)
    ->Iterations(mirbex::bench::iterations(kEnds))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StartAndEndAChild(benchmark::State& state) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  boost::asio::io_context io;
  for (auto _ : state) {
    auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/true", {}});
    if (!child) {
      state.SkipWithError("the child did not start");
      return;
    }
    auto waited = boost::asio::co_spawn(io, child->wait(), boost::asio::use_future);
    io.restart();
    io.run();
    (void)waited.get();
  }
}
BENCHMARK(BM_StartAndEndAChild)->Iterations(mirbex::bench::iterations(200))->Unit(benchmark::kMillisecond);

}  // namespace
