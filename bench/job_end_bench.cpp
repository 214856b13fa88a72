// The cost of ending a job: a child that started 100 processes in 10
// process groups (ten shells, each leading a session and group of its own
// with nine sleeps below it) is ended the way an owner ends it (kill_group:
// its whole job, until every process is gone), in a process that is a child
// subreaper as the server is. Each end is timed alone, the start of the job
// and the wait for its 100 processes left out; p50 and p99 of the ends.
// Beside it, the whole life of one child that runs /bin/true (its start,
// its exit awaited, its job ended): what every command a tool runs costs
// the server. And the latency of the loop that ends jobs (a handler posted
// to a loop of one thread, timed until it runs), idle and while twenty jobs
// with grandchildren are ended at once on it: the ends run off the loop,
// so the two rows' figures stay within a millisecond of each other.
//
//   job_end_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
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
    // (Awaited: the end runs off the loop.)
    auto ended = boost::asio::co_spawn(io, child->end(), boost::asio::use_future);
    io.restart();
    io.run();
    (void)ended.get();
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

// `contained`: in a control group of its own where the machine gives one
// (counter contained: whether it did); else below its reaper alone.
void start_and_end_a_child(benchmark::State& state, bool contained) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  mirbex::common::allow_job_containment(contained);
  state.counters["contained"] = mirbex::common::jobs_contained() ? 1 : 0;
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
  mirbex::common::allow_job_containment(true);
}
void BM_StartAndEndAChild(benchmark::State& state) { start_and_end_a_child(state, true); }
void BM_StartAndEndAChildBelowItsReaperAlone(benchmark::State& state) { start_and_end_a_child(state, false); }
BENCHMARK(BM_StartAndEndAChild)->Iterations(mirbex::bench::iterations(200))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartAndEndAChildBelowItsReaperAlone)
    ->Iterations(mirbex::bench::iterations(200))
    ->Unit(benchmark::kMillisecond);

// The latency of a loop of one thread: a handler posted to it from this
// thread, timed until it runs, one probe every 100 us; while `busy` holds,
// or `samples` probes.
class LoopProbe {
 public:
  LoopProbe() : guard_(boost::asio::make_work_guard(io_)), loop_([this] { io_.run(); }) {}
  ~LoopProbe() {
    guard_.reset();
    io_.stop();
    loop_.join();
  }
  boost::asio::io_context& io() { return io_; }

  void probe(const std::function<bool()>& more) {
    while (more()) {
      std::promise<std::chrono::steady_clock::time_point> ran;
      auto seen = ran.get_future();
      const auto posted = std::chrono::steady_clock::now();
      boost::asio::post(io_, [&ran] { ran.set_value(std::chrono::steady_clock::now()); });
      waits_.push_back(std::chrono::duration<double, std::micro>(seen.get() - posted).count());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  void report(benchmark::State& state) {
    if (waits_.empty()) return;
    std::sort(waits_.begin(), waits_.end());
    const auto at = [this](std::size_t percent) {
      return waits_[std::min(waits_.size() - 1, waits_.size() * percent / 100)];
    };
    state.counters["p50_us"] = at(50);
    state.counters["p99_us"] = at(99);
    state.counters["max_us"] = waits_.back();
    state.counters["probes"] = static_cast<double>(waits_.size());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread loop_;
  std::vector<double> waits_;
};

constexpr int kJobsAtOnce = 20;
constexpr int kIdleProbes = 2000;

// A job with two grandchildren: a sleep in its group and one in a session
// of its own.
ChildCommand job_with_grandchildren() {
  return ChildCommand{"/bin/sh", {"-c", "sleep 600 & setsid sleep 600 & wait"}};
}

bool ended_or_gone(pid_t pid) {
  const auto stat = tree::read_stat(pid);
  return !stat || stat->ended();
}

void BM_LoopLatencyIdle(benchmark::State& state) {
  LoopProbe loop;
  for (auto _ : state) {
    int left = kIdleProbes;
    loop.probe([&left] { return left-- > 0; });
  }
  loop.report(state);
}
BENCHMARK(BM_LoopLatencyIdle)->Iterations(mirbex::bench::iterations(5))->Unit(benchmark::kMillisecond);

void BM_LoopLatencyWhileTwentyJobsEnd(benchmark::State& state) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  LoopProbe loop;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ChildProcess> jobs;
    std::vector<pid_t> all;
    for (int i = 0; i < kJobsAtOnce; ++i) {
      auto child = ChildProcess::spawn(loop.io().get_executor(), job_with_grandchildren());
      if (!child) return state.SkipWithError("a job did not start");
      jobs.push_back(std::move(*child));
    }
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (auto& job : jobs) {
      while (tree::descendants_of(job.pid()).size() < 2) {
        if (std::chrono::steady_clock::now() > given_up)
          return state.SkipWithError("the grandchildren did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      all.push_back(job.pid());
      for (const pid_t below : tree::descendants_of(job.pid())) all.push_back(below);
    }
    state.ResumeTiming();
    // All ended at once, on the loop, as a stop or a delete ends them.
    boost::asio::post(loop.io(), [&jobs] {
      for (auto& job : jobs) job.kill_group();
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    loop.probe(
        [&] { return std::chrono::steady_clock::now() < bound && !std::ranges::all_of(all, ended_or_gone); });
    state.PauseTiming();
    if (!std::ranges::all_of(all, ended_or_gone)) state.SkipWithError("the jobs were not ended within 30 s");
    std::promise<void> dropped;
    boost::asio::post(loop.io(), [&jobs, &dropped] {
      jobs.clear();
      dropped.set_value();
    });
    dropped.get_future().get();
    (void)mirbex::common::reap_adopted_children();
    state.ResumeTiming();
  }
  loop.report(state);
  state.counters["processes"] = kJobsAtOnce * 3;
}
BENCHMARK(BM_LoopLatencyWhileTwentyJobsEnd)
    ->Iterations(mirbex::bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace
