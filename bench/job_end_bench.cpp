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
// with grandchildren are ended at once on it, in rounds of the same length:
// the ends run off the loop, and what dies is last in line for a CPU, so
// the two rows' figures (p50, p99, the worst probe, and the median of each
// round's worst) stay within a millisecond of each other. Measured on a few
// CPUs of their own (taskset -c 12-14), several runs, their medians.
//
//   job_end_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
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
// thread, timed until it runs, one probe every 100 us; a round of probes
// while `more` holds. Besides p50, p99 and the worst probe of all rounds,
// the median of the rounds' worst probes (worst_median_us): a figure that
// one stall of the machine's (another program's burst) does not make.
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
    double worst = 0;
    while (more()) {
      std::promise<std::chrono::steady_clock::time_point> ran;
      auto seen = ran.get_future();
      const auto posted = std::chrono::steady_clock::now();
      boost::asio::post(io_, [&ran] { ran.set_value(std::chrono::steady_clock::now()); });
      waits_.push_back(std::chrono::duration<double, std::micro>(seen.get() - posted).count());
      worst = std::max(worst, waits_.back());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    worsts_.push_back(worst);
  }

  void report(benchmark::State& state) {
    if (waits_.empty()) return;
    const auto at = [](std::vector<double>& values, std::size_t percent) {
      std::sort(values.begin(), values.end());
      return values[std::min(values.size() - 1, values.size() * percent / 100)];
    };
    state.counters["p50_us"] = at(waits_, 50);
    state.counters["p99_us"] = at(waits_, 99);
    state.counters["max_us"] = waits_.back();
    state.counters["worst_median_us"] = at(worsts_, 50);
    state.counters["probes"] = static_cast<double>(waits_.size());
    state.counters["rounds"] = static_cast<double>(worsts_.size());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread loop_;
  std::vector<double> waits_;
  std::vector<double> worsts_;
};

constexpr int kJobsAtOnce = 20;
constexpr int kRounds = 15;
// An idle round as long as a round of twenty ends (about 50 probes).
constexpr int kIdleProbes = 50;

// A job with two grandchildren: a sleep in its group and one in a session
// of its own.
ChildCommand job_with_grandchildren() {
  return ChildCommand{"/bin/sh", {"-c", "sleep 600 & setsid sleep 600 & wait"}};
}

// The processes of the jobs, each watched through a pidfd: whether all have
// ended is one poll, so that looking costs the probing thread next to
// nothing (reading sixty stat files between probes took a good part of a
// CPU from the loop it measures).
class Watched {
 public:
  explicit Watched(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) fds_.push_back(pollfd{fd, POLLIN, 0});  // (none: gone already)
    }
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    for (const auto& fd : fds_) ::close(fd.fd);
  }
  bool all_ended() {
    if (fds_.empty()) return true;
    const int ready = ::poll(fds_.data(), fds_.size(), 0);
    return ready == static_cast<int>(fds_.size());
  }

 private:
  std::vector<pollfd> fds_;
};

void BM_LoopLatencyIdle(benchmark::State& state) {
  LoopProbe loop;
  for (auto _ : state) {
    int left = kIdleProbes;
    loop.probe([&left] { return left-- > 0; });
  }
  loop.report(state);
}
BENCHMARK(BM_LoopLatencyIdle)->Iterations(mirbex::bench::iterations(kRounds))->Unit(benchmark::kMillisecond);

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
    Watched processes(all);
    // The ends that have run (each job's groups removed, its reaper
    // reaped); each wait has begun on the loop before the jobs are ended.
    auto ends_done = std::make_shared<std::atomic<int>>(0);
    for (auto& job : jobs)
      boost::asio::co_spawn(loop.io(), job.ended(), [ends_done](const std::exception_ptr&) { ++*ends_done; });
    state.ResumeTiming();
    // All ended at once, on the loop, as a stop or a delete ends them.
    boost::asio::post(loop.io(), [&jobs] {
      for (auto& job : jobs) job.kill_group();
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    loop.probe([&] {
      return std::chrono::steady_clock::now() < bound &&
             !(*ends_done == kJobsAtOnce && processes.all_ended());
    });
    state.PauseTiming();
    if (*ends_done != kJobsAtOnce || !processes.all_ended())
      state.SkipWithError("the jobs were not ended within 30 s");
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
    ->Iterations(mirbex::bench::iterations(kRounds))
    ->Unit(benchmark::kMillisecond);

}  // namespace
