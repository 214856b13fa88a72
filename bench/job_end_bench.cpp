// The cost of ending a job: a child that started 100 processes in 10
// process groups (ten shells, each leading a session and group of its own
// with nine sleeps below it) is ended the way an owner ends it (kill_group:
// its whole job, until every process is gone), in a process that is a child
// subreaper as the server is. Each end is timed alone, the start of the job
// and the wait for its 100 processes left out; p50 and p99 of the ends.
// Beside it, the whole life of one child that runs /bin/true (its start,
// its exit awaited, its job ended): what every command a tool runs costs
// the server. And the running server's latency (ServerHealth, below), idle
// and while twenty ACP agents with grandchildren end at once: the ends run
// off its loops, so the two rows' figures stay within a millisecond of
// each other; HealthOverTheEnding reads the ending window itself beside an
// idle window of the same server. Several runs, their medians.
//
//   build-release/bench/job_end_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "busy_load.hpp"
#include "conversation_e2e.hpp"
#include "cpu_split.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/client.hpp"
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

// The processes of the jobs, each watched through a pidfd: whether all have
// ended is one poll, so that looking costs the probing thread next to
// nothing (reading sixty stat files between probes took a good part of a
// CPU from the loop it measures). Each look notes when a process was first
// seen gone (within one probe of its end).
class Watched {
 public:
  using Clock = std::chrono::steady_clock;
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
    if (fds_.size() == gone_) return true;
    const int ready = ::poll(fds_.data(), fds_.size(), 0);
    const auto now = Clock::now();
    if (ready <= 0) {
      if (gone_ == 0) none_gone_ = now;
      return false;
    }
    if (gone_ == 0) first_gone_ = now;
    if (static_cast<std::size_t>(ready) > gone_) last_gone_ = now;
    gone_ = static_cast<std::size_t>(ready);
    return gone_ == fds_.size();
  }
  // The last look that saw none gone, and when the first and the last were
  // seen gone (meaningful once any was).
  Clock::time_point none_gone() const { return none_gone_; }
  Clock::time_point first_gone() const { return first_gone_; }
  Clock::time_point last_gone() const { return last_gone_; }

 private:
  std::vector<pollfd> fds_;
  std::size_t gone_ = 0;
  Clock::time_point none_gone_{};
  Clock::time_point first_gone_{};
  Clock::time_point last_gone_{};
};

// The server's own latency while its jobs end: the real mirbex-core with
// twenty conversations of an ACP agent (the stand-in agent, started by a
// shell that leaves a sleep in its group and one in a session of its own:
// two grandchildren each), each warmed by a turn. Its `/health` is asked
// every millisecond over a kept-alive connection by a thread on a CPU of
// its own, the server on the others; a round of probes either as long
// (kIdleProbes) with nothing else going on (Ends 0), or while the twenty
// conversations are deleted at once from another connection, until every
// process of their jobs has ended (Ends 1). Load 1: each of the server's
// CPUs busy with a spinning thread of this program's meanwhile. Counters
// in microseconds: p50, p99, the worst probe, and the median of each
// round's worst (a figure one stall of the machine's does not make).
//
//   job_end_bench --benchmark_filter=ServerHealth

constexpr int kAgents = 20;
constexpr int kServerRounds = 15;
// An idle round about as long as a round of twenty deletes.
constexpr int kIdleProbes = 200;
constexpr auto kProbeEvery = std::chrono::milliseconds(1);
constexpr auto kRoundBound = std::chrono::seconds(30);

using mirbex::Json;
using mirbex::app::testing::e2e::CoreServer;
using mirbex::app::testing::e2e::EventSocket;
using mirbex::app::testing::e2e::json_of;

// Probes of `/health`, each timed from its request to its answer.
class HealthProbe {
 public:
  HealthProbe(unsigned short port, const cpu_set_t& cpu) : port_(port), cpu_(cpu) {}

  // A round: probes every kProbeEvery while `more` holds (asked between
  // probes); false when a probe was not answered 200.
  bool round(const std::function<bool()>& more) {
    bool answered = true;
    std::thread prober([&] {
      (void)::sched_setaffinity(0, sizeof cpu_, &cpu_);
      mirbex::http::testing::Connection connection(port_);
      double worst = 0;
      auto next = std::chrono::steady_clock::now();
      while (more()) {
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = connection.request("GET", "/health");
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count();
        if (reply.status != 200) {
          answered = false;
          return;
        }
        waits_.push_back(us);
        worst = std::max(worst, us);
        next += kProbeEvery;
        std::this_thread::sleep_until(next);  // (the pace of the probes, not a wait for an event)
      }
      worsts_.push_back(worst);
    });
    prober.join();
    return answered;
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
  unsigned short port_;
  cpu_set_t cpu_;
  std::vector<double> waits_;
  std::vector<double> worsts_;
};

// The real server on the server's CPUs, with a custom agent of the stand-in
// whose shell leaves two grandchildren.
struct AgentServer {
  mirbex::common::testing::TempDir tmp{"mirbex-job-end-bench"};
  CoreServer server{tmp.path};
  std::unique_ptr<EventSocket> events;
  std::string agent_id;
  std::string error;

  explicit AgentServer(const cpu_set_t& cpus) {
    server.run_on(cpus);
    server.start();
    if (server.port() == 0) {
      error = "the server did not start";
      return;
    }
    const Json agent = {
        {"name", "Stand-in agent with grandchildren"},
        {"command", "/bin/sh"},
        {"args", {"-c", "sleep 600 & setsid sleep 600 & exec \"$0\" 1 0", MIRBEX_ACP_STAND_IN}},
        {"env", Json::array()}};
    const auto made =
        server.send(mirbex::http::testing::RequestBuilder::post("/api/agents/custom").json(agent.dump()));
    const Json body = json_of(made.body);
    agent_id = body.contains("data") && body["data"].is_object() ? body["data"].value("id", "") : "";
    if (agent_id.empty()) {
      error = "no custom agent: " + made.body;
      return;
    }
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    if (!events->upgraded()) error = "the event socket was refused";
  }

  // Twenty conversations of the agent, each warmed by a turn, and the
  // processes their jobs started (the server's descendants not in `before`);
  // empty with `error` set when that failed.
  std::vector<std::string> conversations(const std::set<pid_t>& before, std::vector<pid_t>& started) {
    std::vector<std::string> ids;
    const std::size_t seen = events->count();
    for (int i = 0; i < kAgents; ++i) {
      const auto id = server.create_conversation(
          Json{{"type", "acp"}, {"name", "ending"}, {"extra", {{"agent_id", agent_id}}}}.dump());
      if (id.empty()) {
        error = "a conversation could not be created";
        return {};
      }
      if (server.send_message(id, R"({"content":"go"})").status != 202) {
        error = "a send was refused";
        return {};
      }
      ids.push_back(id);
    }
    for (const auto& id : ids) {
      if (events->wait_for("turn.completed", id, std::chrono::seconds(60), 1, seen).is_null()) {
        error = "a warming turn did not complete";
        return {};
      }
    }
    // Each agent: its reaper, its process and two grandchildren.
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      started.clear();
      for (const pid_t pid : CoreServer::descendants(server.pid()))
        if (!before.contains(pid)) started.push_back(pid);
      if (started.size() >= static_cast<std::size_t>(kAgents * 4)) break;
      if (std::chrono::steady_clock::now() > given_up) {
        error = "the agents' grandchildren did not start";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ids;
  }
};

void BM_ServerHealth(benchmark::State& state) {
  const bool ending = state.range(0) == 1;
  const bool loaded = state.range(1) == 1;
  const mirbex::bench::CpuSplit cpus;
  AgentServer side(cpus.server);
  if (!side.error.empty()) return state.SkipWithError(side.error.c_str());
  std::set<pid_t> before;
  for (const pid_t pid : CoreServer::descendants(side.server.pid())) before.insert(pid);
  HealthProbe probe(side.server.port(), cpus.bench);
  mirbex::bench::BusyLoad load;
  std::size_t processes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pid_t> started;
    const auto ids = side.conversations(before, started);
    if (ids.empty()) return state.SkipWithError(side.error.c_str());
    processes = started.size();
    Watched watched(started);
    if (loaded) load.start(&cpus.server);
    state.ResumeTiming();
    bool probed = false;
    if (!ending) {
      int left = kIdleProbes;
      probed = probe.round([&left] { return left-- > 0; });
    } else {
      // All deleted at once, back to back on a connection of their own.
      std::atomic<int> deleted{0};
      std::thread deleter([&] {
        mirbex::http::testing::Connection connection(side.server.port());
        const std::vector<std::pair<std::string, std::string>> headers{
            {"Authorization", "Bearer " + CoreServer::token_of()},
            {"Cookie", "mirbex-csrf-token=t"},
            {"x-csrf-token", "t"}};
        for (const auto& id : ids)
          if (connection.request("DELETE", "/api/conversations/" + id, {}, headers).status / 100 == 2)
            ++deleted;
      });
      const auto bound = std::chrono::steady_clock::now() + kRoundBound;
      probed = probe.round([&] {
        return std::chrono::steady_clock::now() < bound && !(deleted == kAgents && watched.all_ended());
      });
      deleter.join();
      if (deleted != kAgents || !watched.all_ended()) {
        load.stop();
        return state.SkipWithError("the conversations' jobs did not end within the bound");
      }
    }
    state.PauseTiming();
    load.stop();
    if (!probed) return state.SkipWithError("a probe of /health was not answered 200");
    if (!ending) {
      // (The idle round's conversations go between rounds, unmeasured.)
      for (const auto& id : ids)
        (void)side.server.send(mirbex::http::testing::RequestBuilder::del("/api/conversations/" + id));
      const auto given_up = std::chrono::steady_clock::now() + kRoundBound;
      while (!watched.all_ended() && std::chrono::steady_clock::now() < given_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
  }
  probe.report(state);
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["probe_cpu_apart"] = cpus.split ? 1 : 0;
}
BENCHMARK(BM_ServerHealth)
    ->ArgNames({"Ends", "Load"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(mirbex::bench::iterations(kServerRounds))
    ->Unit(benchmark::kMillisecond);

// The ending window itself, beside an idle window of the same server: each
// round probes `/health` (every millisecond, on one kept-alive connection,
// from the probe's CPU) for kIdleProbes with nothing going on, then from
// the moment the twenty conversations' deletes are sent until the last
// process of their jobs (80: each agent, its two grandchildren and its
// reaper) is seen gone, and no longer. The agents are given their grace
// first (they end together some 500 ms after the deletes, first_gone_ms);
// the ending itself is the span from the last look that saw none of them
// gone to the last seen gone (some 40 ms in which the server's CPUs are
// nearly full). Counters in microseconds over all rounds: idle_p50,
// idle_p99; ending_p50, ending_p99, ending_max over the ending itself, and
// ending_over_idle_p99_us (the figure held within a millisecond);
// deletes_p99_us over the whole window from the deletes on; ending_ms and
// window_ms the median spans. PromptSlice 0: the server's HTTP workers put
// back on the kernel's default time slice from here (prompt_slice.hpp),
// the figure without it in the same run; loop_slice_us the workers' slice.
//
//   job_end_bench --benchmark_filter=HealthOverTheEnding

struct TimedProbe {
  std::chrono::steady_clock::time_point asked;
  double us = 0;
};

// Probes every kProbeEvery from `cpu` while `more` holds (asked between
// probes), appending each; false when one was not answered 200.
bool probe_while(mirbex::http::testing::Connection& connection, const cpu_set_t& cpu,
                 const std::function<bool()>& more, std::vector<TimedProbe>& out) {
  bool answered = true;
  std::thread prober([&] {
    (void)::sched_setaffinity(0, sizeof cpu, &cpu);
    auto next = std::chrono::steady_clock::now();
    while (more()) {
      const auto asked = std::chrono::steady_clock::now();
      const auto reply = connection.request("GET", "/health");
      const auto answered_at = std::chrono::steady_clock::now();
      if (reply.status != 200) {
        answered = false;
        return;
      }
      out.push_back(
          TimedProbe{asked, std::chrono::duration<double, std::micro>(answered_at - asked).count()});
      next += kProbeEvery;
      std::this_thread::sleep_until(next);  // (the pace of the probes, not a wait for an event)
    }
  });
  prober.join();
  return answered;
}

double percentile(std::vector<double> values, std::size_t percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// The server's HTTP workers' time slice (the kernel's sched_attr runtime,
// in microseconds; 0: the default, or a kernel that keeps none of a
// thread's own); with `set`, first set to *set (0: back to the default).
double worker_slice_us(pid_t server, std::optional<std::uint64_t> set = std::nullopt) {
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t util_min, util_max;
  } attr{};
  double slice = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "mirbex-http") continue;
    const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
    if (::syscall(SYS_sched_getattr, tid, &attr, static_cast<unsigned>(sizeof attr), 0U) != 0) continue;
    if (set) {
      attr.size = sizeof attr;
      attr.flags = 0;
      attr.runtime = *set * 1000;
      (void)::syscall(SYS_sched_setattr, tid, &attr, 0U);
      (void)::syscall(SYS_sched_getattr, tid, &attr, static_cast<unsigned>(sizeof attr), 0U);
    }
    slice = static_cast<double>(attr.runtime) / 1000.0;
  }
  return slice;
}

void BM_HealthOverTheEnding(benchmark::State& state) {
  const mirbex::bench::CpuSplit cpus;
  AgentServer side(cpus.server);
  if (!side.error.empty()) return state.SkipWithError(side.error.c_str());
  std::set<pid_t> before;
  for (const pid_t pid : CoreServer::descendants(side.server.pid())) before.insert(pid);
  // (Workers: 0, put back on the default slice from here: the figure
  // without the prompt slice, beside it in the same run.)
  const double loop_slice_us = state.range(0) == 1 ? worker_slice_us(side.server.pid())
                                                   : worker_slice_us(side.server.pid(), std::uint64_t{0});
  mirbex::http::testing::Connection connection(side.server.port());
  std::vector<double> idle;
  std::vector<double> deletes;
  std::vector<double> ending;
  std::vector<double> windows_ms;
  std::vector<double> ending_ms;
  std::vector<double> first_ms;
  std::size_t processes = 0;
  for (auto _ : state) {
    std::vector<pid_t> started;
    const auto ids = side.conversations(before, started);
    if (ids.empty()) return state.SkipWithError(side.error.c_str());
    processes = started.size();
    Watched watched(started);
    std::vector<TimedProbe> probes;
    int left = kIdleProbes;
    if (!probe_while(
            connection, cpus.bench, [&left] { return left-- > 0; }, probes))
      return state.SkipWithError("a probe of /health was not answered 200");
    for (const auto& probe : probes) idle.push_back(probe.us);
    probes.clear();
    // All deleted at once, back to back on a connection of their own; the
    // window opens as the first is sent.
    std::atomic<int> deleted{0};
    std::atomic<bool> sending{false};
    std::chrono::steady_clock::time_point opened;
    std::thread deleter([&] {
      mirbex::http::testing::Connection deletes(side.server.port());
      const std::vector<std::pair<std::string, std::string>> headers{
          {"Authorization", "Bearer " + CoreServer::token_of()},
          {"Cookie", "mirbex-csrf-token=t"},
          {"x-csrf-token", "t"}};
      opened = std::chrono::steady_clock::now();
      sending = true;
      for (const auto& id : ids)
        if (deletes.request("DELETE", "/api/conversations/" + id, {}, headers).status / 100 == 2) ++deleted;
    });
    while (!sending) std::this_thread::yield();
    const auto bound = std::chrono::steady_clock::now() + kRoundBound;
    const bool probed = probe_while(
        connection, cpus.bench,
        [&] {
          return std::chrono::steady_clock::now() < bound && !(deleted == kAgents && watched.all_ended());
        },
        probes);
    deleter.join();
    if (!probed) return state.SkipWithError("a probe of /health was not answered 200");
    if (deleted != kAgents || !watched.all_ended())
      return state.SkipWithError("the conversations' jobs did not end within the bound");
    const auto closed = watched.last_gone();
    for (const auto& probe : probes) {
      if (probe.asked < opened || probe.asked > closed) continue;
      deletes.push_back(probe.us);
      if (probe.asked >= watched.none_gone()) ending.push_back(probe.us);
    }
    windows_ms.push_back(std::chrono::duration<double, std::milli>(closed - opened).count());
    ending_ms.push_back(std::chrono::duration<double, std::milli>(closed - watched.none_gone()).count());
    first_ms.push_back(std::chrono::duration<double, std::milli>(watched.first_gone() - opened).count());
  }
  state.counters["idle_p50_us"] = percentile(idle, 50);
  state.counters["idle_p99_us"] = percentile(idle, 99);
  state.counters["ending_p50_us"] = percentile(ending, 50);
  state.counters["ending_p99_us"] = percentile(ending, 99);
  state.counters["ending_max_us"] = percentile(ending, 100);
  state.counters["ending_over_idle_p99_us"] = percentile(ending, 99) - percentile(idle, 99);
  state.counters["ending_probes"] = static_cast<double>(ending.size());
  state.counters["deletes_p99_us"] = percentile(deletes, 99);
  state.counters["ending_ms"] = percentile(ending_ms, 50);
  state.counters["window_ms"] = percentile(windows_ms, 50);
  state.counters["first_gone_ms"] = percentile(first_ms, 50);
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["probe_cpu_apart"] = cpus.split ? 1 : 0;
  state.counters["loop_slice_us"] = loop_slice_us;
}
BENCHMARK(BM_HealthOverTheEnding)
    ->ArgName("PromptSlice")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(mirbex::bench::iterations(kServerRounds))
    ->Unit(benchmark::kMillisecond);
}  // namespace
