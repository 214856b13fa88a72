// A job that fights its reaper never holds the thread that ends it: a job
// that stops its reaper (kill -STOP $PPID) is ended off the caller's loop,
// its reaper killed once its grace has passed; a contained job that kills
// its reaper leaves nothing once ended, whatever it started (a session, a
// double fork, a cleared environment); and a hand-off's program is the
// user's also once its host is gone. Each case runs with and without the
// kernel's containment where the machine gives it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "child_process_parts.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace child_end_tests {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tree = mirbex::common::process_tree;
using mirbex::common::ChildCommand;
using mirbex::common::ChildExit;
using mirbex::common::ChildProcess;
using mirbex::common::testing::FoundProcess;
using mirbex::common::testing::parent_of;
using mirbex::common::testing::process_stopped;
using mirbex::common::testing::wait_process_gone;
using mirbex::common::testing::wait_until;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Writes `pid` (shell text) to `file` whole, by a rename.
std::string put(const fs::path& file, const std::string& pid) {
  return "echo " + pid + " > '" + file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" +
         file.string() + "'";
}

bool ended_or_gone(pid_t pid) {
  const auto stat = tree::read_stat(pid);
  return !stat || stat->ended();
}

// Runs each case with the kernel's containment allowed or not; the one
// allowed is skipped where the machine gives none.
class ChildEndTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    mirbex::common::allow_job_containment(GetParam());
    if (GetParam() && !mirbex::common::jobs_contained()) GTEST_SKIP() << "no kernel containment here";
  }
  void TearDown() override { mirbex::common::allow_job_containment(true); }
};

// Two jobs stop their reapers; both are ended at once on a loop of one
// thread, which meanwhile runs what else is posted to it (it was held in a
// wait for the stopped reaper, without end); afterwards both reapers and
// programs are gone.
TEST_P(ChildEndTest, JobsThatStopTheirReapersAreEndedWithoutHoldingTheLoop) {
  mirbex::common::testing::TempDir dir("mirbex-child-end");
  asio::io_context io;
  std::vector<ChildProcess> children;
  std::vector<pid_t> reapers;
  for (int i = 0; i < 2; ++i) {
    const auto file = dir.path / ("program-" + std::to_string(i));
    auto child = ChildProcess::spawn(
        io.get_executor(),
        ChildCommand{"/bin/sh", {"-c", put(file, "$$") + "; kill -STOP $PPID; exec sleep 600"}});
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(wait_until([&] { return pid_in(file) > 0; }));
    const pid_t reaper = parent_of(child->pid());
    ASSERT_GT(reaper, 1);
    ASSERT_TRUE(wait_until([reaper] { return process_stopped(reaper); }))
        << "reaper " << reaper << " never stopped";
    reapers.push_back(reaper);
    children.push_back(std::move(*child));
  }
  bool probe_ran = false;
  bool probe_before_ends = false;
  bool ends_done = false;
  auto ends = [&]() -> asio::awaitable<void> {
    (void)co_await (children[0].end() && children[1].end());
    ends_done = true;
  };
  auto done = asio::co_spawn(io, ends(), asio::use_future);
  asio::post(io, [&] {
    probe_ran = true;
    probe_before_ends = !ends_done;
  });
  io.run();
  done.get();
  EXPECT_TRUE(probe_ran);
  // (The ends wait at least a reaper's grace: the probe, posted at once,
  // runs on the loop meanwhile.)
  EXPECT_TRUE(probe_before_ends);
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_TRUE(children[i].reaped());
    EXPECT_TRUE(wait_until([&] { return ended_or_gone(reapers[i]); })) << "reaper " << reapers[i];
    EXPECT_TRUE(wait_until([&] { return ended_or_gone(children[i].pid()); }))
        << "program " << children[i].pid();
  }
}

// A job dropped (or killed) while it stops its reaper: the drop returns at
// once, and the job is gone after.
TEST_P(ChildEndTest, DroppingAJobThatStoppedItsReaperReturnsAndTheJobEnds) {
  mirbex::common::testing::TempDir dir("mirbex-child-end");
  asio::io_context io;
  const auto file = dir.path / "program";
  const auto helper = dir.path / "helper";
  pid_t program = 0;
  pid_t reaper = 0;
  // (Held as found: once ended, its pid may name another program.)
  mirbex::common::testing::FoundProcess helper_process;
  {
    auto child = ChildProcess::spawn(
        io.get_executor(),
        ChildCommand{"/bin/sh",
                     {"-c", "env -i setsid sleep 600 >/dev/null 2>&1 & " + put(helper, "$!") + "; " +
                                put(file, "$$") + "; kill -STOP $PPID; exec sleep 600"}});
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(wait_until([&] { return pid_in(file) > 0 && pid_in(helper) > 0; }));
    helper_process = mirbex::common::testing::FoundProcess::of(pid_in(helper));
    program = child->pid();
    reaper = parent_of(program);
    ASSERT_TRUE(wait_until([reaper] { return process_stopped(reaper); }));
  }
  EXPECT_TRUE(wait_until([&] { return ended_or_gone(reaper); }));
  EXPECT_TRUE(wait_until([&] { return ended_or_gone(program); }));
  EXPECT_TRUE(helper_process.wait_gone());
  helper_process.signal(SIGKILL);
}

// Starts `command`, ending the whole test program when the start does not
// return within a minute: a start held by an earlier job cannot be given
// back (the spawner thread waits in the kernel).
std::expected<ChildProcess, std::error_code> spawn_or_end_the_test(asio::io_context& io,
                                                                   const ChildCommand& command) {
  auto started =
      std::async(std::launch::async, [&] { return ChildProcess::spawn(io.get_executor(), command); });
  if (started.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "a start did not return within a minute: the spawner is held\n");
    std::_Exit(1);
  }
  return started.get();
}

asio::awaitable<void> end_of(ChildProcess& child) { (void)co_await child.end(); }

// Jobs that stop their reaper as the very first thing they do (a shell's
// first command, and a program that does it before anything else) hold no
// later start, however soon after its exec the stop comes: 200 starts, in
// rounds of 20 jobs that all stopped their reaper, after which another
// child starts and runs, and the round's jobs are ended with what each
// started after the stop (two of them with their reaper still stopped, the
// others continued first so that the round does not wait out a grace per
// job). Nothing of them is left.
TEST_P(ChildEndTest, JobsThatStopTheirReaperAtOnceNeverHoldTheNextStart) {
  constexpr int kRounds = 10;
  constexpr int kJobs = 20;
  constexpr int kLeftStopped = 2;
  mirbex::common::testing::TempDir dir("mirbex-child-end");
  asio::io_context io;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ChildProcess> jobs;
    std::vector<fs::path> files;
    for (int i = 0; i < kJobs; ++i) {
      const auto file = dir.path / (std::to_string(round) + "-" + std::to_string(i));
      files.push_back(file);
      auto job = spawn_or_end_the_test(
          io,
          i % 2 == 0
              ? ChildCommand{"/bin/sh",
                             {"-c", "kill -STOP $PPID; sleep 600 & " + put(file, "$!") + "; exec sleep 600"}}
              : ChildCommand{MIRBEX_STOP_PARENT, {file.string()}});
      ASSERT_TRUE(job.has_value()) << job.error().message();
      jobs.push_back(std::move(*job));
    }
    std::vector<pid_t> reapers;
    // (Held as found: once ended, their pids may name other programs.)
    std::vector<mirbex::common::testing::FoundProcess> started;
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(wait_until([&] { return pid_in(files[i]) > 0; })) << "job " << i;
      started.push_back(mirbex::common::testing::FoundProcess::of(pid_in(files[i])));
      const pid_t reaper = parent_of(jobs[i].pid());
      ASSERT_GT(reaper, 1);
      ASSERT_NE(reaper, ::getpid());
      ASSERT_TRUE(wait_until([reaper] { return process_stopped(reaper); })) << "reaper of job " << i;
      reapers.push_back(reaper);
    }
    // Another child starts and runs to its end.
    auto other = spawn_or_end_the_test(io, ChildCommand{"/bin/sh", {"-c", "exit 7"}});
    ASSERT_TRUE(other.has_value()) << other.error().message();
    auto waited = asio::co_spawn(io, other->wait(), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(waited.get().exit_status, 7);
    // (Unreaped children of this process: their numbers are their own.)
    for (int i = kLeftStopped; i < kJobs; ++i) (void)FoundProcess::of(reapers[i]).signal(SIGCONT);
    std::vector<std::future<void>> ended;
    for (auto& job : jobs) ended.push_back(asio::co_spawn(io, end_of(job), asio::use_future));
    io.restart();
    io.run();
    for (auto& end : ended) end.get();
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_TRUE(started[i].wait_gone()) << "what job " << i << " started";
      EXPECT_TRUE(wait_until([&] { return ended_or_gone(jobs[i].pid()); })) << "job " << i;
      EXPECT_TRUE(wait_until([&] { return ended_or_gone(reapers[i]); })) << "reaper of job " << i;
      started[i].signal(SIGKILL);
    }
  }
}

// An end handed off (kill_group) is awaited by ended() and end(): once
// either returns, the program and its reaper are gone.
TEST_P(ChildEndTest, AKilledChildsEndIsAwaited) {
  asio::io_context io;
  for (const bool through_end : {false, true}) {
    auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sleep", {"600"}});
    ASSERT_TRUE(child.has_value());
    const pid_t program = child->pid();
    const pid_t reaper = parent_of(program);
    child->kill_group();
    EXPECT_TRUE(child->reaped());
    auto awaited = [&]() -> asio::awaitable<void> {
      if (through_end)
        (void)co_await child->end();
      else
        co_await child->ended();
    };
    auto done = asio::co_spawn(io, awaited(), asio::use_future);
    io.restart();
    io.run();
    done.get();
    EXPECT_TRUE(ended_or_gone(reaper)) << "through end(): " << through_end;
    EXPECT_TRUE(wait_process_gone(program)) << "through end(): " << through_end;
  }
}

// The reaper of a running program killed from outside (as a stray SIGKILL
// would), and one the job kills itself: the program ends with it, and its
// end is told as what it is, never as an exit of the program's own. A
// caller that reaps it learns how the program ended where the kernel tells:
// always in a subreaper (which adopts the program), elsewhere on kernels
// that keep a reaped process's exit. The exit status for the death test:
// 0 when told so.
int reaper_lost_is_told(bool subreaper) {
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sleep", {"600"}});
  if (!child) return 3;
  // (Both unreaped: the program by its reaper, the reaper here.)
  const auto program = FoundProcess::of(child->pid());
  const auto reaper = FoundProcess::of(parent_of(child->pid()));
  if (!program || !reaper || reaper.pid() == ::getpid()) return 4;
  if (!reaper.signal(SIGKILL)) return 5;
  auto waited = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  const ChildExit how = waited.get();
  if (!how.reaper_lost || how.exit_status) return 6;
  if (subreaper ? how.signal != SIGKILL : how.signal.value_or(SIGKILL) != SIGKILL) return 7;
  if (!program.wait_gone() || !reaper.wait_gone()) return 8;

  // A captured run whose job kills its reaper.
  io.restart();
  auto captured = asio::co_spawn(
      io,
      mirbex::common::run_captured(ChildCommand{"/bin/sh", {"-c", "kill -9 $PPID; exec sleep 600"}}, 600s),
      asio::use_future);
  io.run();
  const auto out = captured.get();
  if (!out || !out->reaper_lost || out->exit_status) return 9;
  if (subreaper ? out->signal != SIGKILL : out->signal.value_or(SIGKILL) != SIGKILL) return 10;
  return 0;
}

TEST_P(ChildEndTest, AReaperKilledBeforeItToldTheProgramsEndIsToldAsSuch) {
  EXPECT_EQ(reaper_lost_is_told(false), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        std::_Exit(reaper_lost_is_told(true));
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Containment, ChildEndTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "contained" : "below_a_reaper"; });

// A contained job that kills its reaper, after starting children that left
// its group and session and cleared their environment (one the orphan of a
// double fork), has every one of them ended once it is seen to have ended,
// in a process that is no subreaper (where the orphans go to init).
TEST(ChildEndContainedTest, AJobThatKillsItsReaperLeavesNothingOnceEnded) {
  mirbex::common::allow_job_containment(true);
  if (!mirbex::common::jobs_contained()) GTEST_SKIP() << "no kernel containment here";
  ASSERT_FALSE(tree::is_subreaper());
  mirbex::common::testing::TempDir dir("mirbex-child-end");
  const auto session = dir.path / "session";
  const auto daemon = dir.path / "daemon";
  const std::string script = "env -i setsid sleep 600 >/dev/null 2>&1 & " + put(session, "$!") + "; " +
                             "sh -c \"env -i setsid sleep 600 >/dev/null 2>&1 & " + put(daemon, "\\$!") +
                             "\"; kill -9 $PPID; exec sleep 600";
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sh", {"-c", script}});
  ASSERT_TRUE(child.has_value());
  auto waited = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  (void)waited.get();
  for (const auto& file : {session, daemon}) {
    const pid_t pid = pid_in(file);
    ASSERT_GT(pid, 0) << file;
    const auto process = FoundProcess::of(pid);
    const bool gone = process.wait_gone();
    EXPECT_TRUE(gone) << file.filename() << " outlived its job";
    if (!gone) (void)process.signal(SIGKILL);
  }
  EXPECT_TRUE(wait_process_gone(child->pid()));
}

// The groups that servers now gone left (a killed server's, its keeper
// killed too) are ended together, each told to end before any is waited
// for, and removed; a group of a server that runs stays.
TEST(ChildEndContainedTest, TheGroupsOfServersThatAreGoneAreEndedTogetherAndRemoved) {
  mirbex::common::allow_job_containment(true);
  if (!mirbex::common::jobs_contained()) GTEST_SKIP() << "no kernel containment here";
  const fs::path own = mirbex::common::child_parts::own_control_group();
  ASSERT_FALSE(own.empty());
  const auto spawn_sleeper = [] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    return ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0 ? pid : 0;
  };
  // The server the groups are named after: a process of its own, running
  // while its groups are filled (every start beside this test ends the
  // groups of a server that is gone), then ended.
  const pid_t server = spawn_sleeper();
  ASSERT_GT(server, 0);
  const auto server_stat = tree::read_stat(server);
  ASSERT_TRUE(server_stat.has_value());
  constexpr int kGroups = 40;
  std::vector<fs::path> groups;
  std::vector<pid_t> sleepers;
  const auto put_sleeper_in = [&](const fs::path& group) {
    ASSERT_TRUE(fs::create_directory(group)) << group;
    const pid_t pid = spawn_sleeper();
    ASSERT_GT(pid, 0);
    sleepers.push_back(pid);
    std::ofstream procs(group / "cgroup.procs");
    procs << pid << '\n' << std::flush;
    ASSERT_TRUE(procs.good()) << group;
  };
  for (int i = 0; i < kGroups; ++i) {
    groups.push_back(own / fmt::format("mirbex-job.{}.{}.{}", server, server_stat->start_time, i));
    ASSERT_NO_FATAL_FAILURE(put_sleeper_in(groups.back()));
  }
  const fs::path mine = own / mirbex::common::child_parts::job_group_name(900000);
  ASSERT_NO_FATAL_FAILURE(put_sleeper_in(mine));
  const pid_t kept = sleepers.back();
  (void)FoundProcess::of(server).signal(SIGKILL);
  ::waitpid(server, nullptr, 0);

  // (Any start of a server beside this test may end them as well: the count
  // is not this call's alone.)
  (void)mirbex::common::end_job_groups_left();
  for (const auto& group : groups) EXPECT_FALSE(fs::exists(group)) << group;
  for (const pid_t pid : sleepers) {
    if (pid == kept) continue;
    const bool ended = wait_until([pid] { return ended_or_gone(pid); });
    EXPECT_TRUE(ended) << pid;
    // (Unreaped children of this process: their numbers are their own.)
    if (!ended) (void)FoundProcess::of(pid).signal(SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(ended_or_gone(kept));
  EXPECT_EQ(mirbex::common::child_parts::end_job_groups({mine}, 60s), 1u);
  (void)FoundProcess::of(kept).signal(SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

// The threads a control group's file lists (cgroup.threads).
std::vector<pid_t> threads_in(const fs::path& group) {
  std::vector<pid_t> out;
  std::ifstream list(group / "cgroup.threads");
  for (pid_t tid = 0; list >> tid;) out.push_back(tid);
  return out;
}

// A contained job about to be ended goes last in line for a CPU: every
// thread of it (its program, one that left for a session of its own, each
// thread of a program that runs several) gets the lowest priority, so that
// its dying keeps no thread of the server waiting; the server's own threads
// keep theirs, and so does the job's reaper, whose end the caller waits for.
TEST(ChildEndContainedTest, AJobAboutToBeEndedIsLastInLineForACpu) {
  mirbex::common::allow_job_containment(true);
  if (!mirbex::common::jobs_contained()) GTEST_SKIP() << "no kernel containment here";
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (own >= 19) GTEST_SKIP() << "this test runs at the lowest priority already";
  const bool python = ::access("/usr/bin/python3", X_OK) == 0;
  std::string script = "setsid sleep 600 & ";
  if (python)
    script +=
        "/usr/bin/python3 -c 'import threading, time\n"
        "for _ in range(3): threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
        "time.sleep(600)' & ";
  script += "exec sleep 600";
  // The reaper, the program, the sleep in a session of its own, and the
  // four threads of the Python program.
  const std::size_t threads = python ? 7 : 3;
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sh", {"-c", script}});
  ASSERT_TRUE(child.has_value());
  const auto cgroup = tree::read_proc_file("/proc/" + std::to_string(child->pid()) + "/cgroup");
  const auto line = cgroup.find("0::");
  ASSERT_NE(line, std::string::npos) << cgroup;
  const auto name = fs::path(cgroup.substr(line + 3, cgroup.find('\n', line) - line - 3)).filename();
  const fs::path group = mirbex::common::child_parts::own_control_group() / name;
  ASSERT_TRUE(fs::is_regular_file(group / "cgroup.threads")) << group;
  ASSERT_TRUE(wait_until([&] { return threads_in(group).size() >= threads; }))
      << threads_in(group).size() << " threads in " << group;

  const pid_t reaper = parent_of(child->pid());
  mirbex::common::child_parts::yield_job_group(group, reaper);
  const auto listed = threads_in(group);
  EXPECT_GE(listed.size(), threads);
  for (const pid_t tid : listed)
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), tid == reaper ? own : 19) << tid;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own) << "the server's own thread";

  auto ended = asio::co_spawn(io, child->end(), asio::use_future);
  io.run();
  (void)ended.get();
  for (const pid_t tid : listed) EXPECT_TRUE(wait_process_gone(tid)) << tid;
}

// The program of a hand-off, and what it started (the orphan of a double
// fork in its session, and one that left for a session of its own, both
// with their environment cleared), are the user's: once their host is
// killed they are adopted here, and the ending of adopted orphans (one of
// which ran while the host lived) leaves them running. The exit status for
// the death test: 0 when all still run.
int handed_off_left_after_host_died() {
  mirbex::common::testing::TempDir dir("mirbex-child-end");
  const auto program_file = dir.path / "program";
  const auto orphan_file = dir.path / "orphan";
  const auto away_file = dir.path / "away";
  ChildCommand command{
      "/bin/sh",
      {"-c", "sh -c \"env -i sleep 600 >/dev/null 2>&1 & " + put(orphan_file, "\\$!") +
                 "\"; sh -c \"env -i setsid sleep 600 >/dev/null 2>&1 & " + put(away_file, "\\$!") + "\"; " +
                 put(program_file, "$$") + "; exec sleep 600"}};
  if (!mirbex::common::spawn_detached(command)) return 3;
  if (!wait_until(
          [&] { return pid_in(program_file) > 0 && pid_in(orphan_file) > 0 && pid_in(away_file) > 0; }))
    return 4;
  const std::vector<pid_t> users = {pid_in(program_file), pid_in(orphan_file), pid_in(away_file)};
  const auto held = mirbex::common::testing::found_processes(users);
  // (The host, this process's child, unreaped: its number is its own.)
  const auto host = FoundProcess::of(parent_of(users[0]));
  if (!host || host.pid() <= 1 || host.pid() == ::getpid() || held.size() != users.size()) return 5;
  (void)mirbex::common::end_adopted_orphans();
  (void)host.signal(SIGKILL);
  if (!wait_until(
          [&] { return std::ranges::all_of(users, [](pid_t pid) { return parent_of(pid) == ::getpid(); }); }))
    return 6;
  (void)mirbex::common::reap_adopted_children();
  (void)mirbex::common::end_adopted_orphans();
  bool kept = true;
  for (const auto& user : held) {
    kept = kept && user.runs() && mirbex::common::is_handed_off(user.pid());
    (void)user.signal(SIGKILL);
  }
  return kept ? 0 : 7;
}

TEST(ChildEndHandOffTest, AHandedOffProgramOutlivesItsHostsDeathAndTheOrphanSweep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        std::_Exit(handed_off_left_after_host_died());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace child_end_tests
