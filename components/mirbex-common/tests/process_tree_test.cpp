// The processes below a process: ending whole trees (children that left for
// a session of their own included) without touching a process whose pid was
// given to another; children killed with the process that started them, not
// with the thread; orphans adopted and reaped without taking an owned child.

#include "mirbex/common/process_tree.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace tree = mirbex::common::process_tree;
using mirbex::common::ChildCommand;
using mirbex::common::ChildProcess;
using mirbex::common::testing::process_gone;
using mirbex::common::testing::TempDir;
using mirbex::common::testing::wait_process_gone;
using mirbex::common::testing::wait_until;
using namespace std::chrono_literals;

ChildCommand sh_script_command(std::string script) {
  return ChildCommand{"/bin/sh", {"-c", std::move(script)}};
}

// The pid written to `file`, once it is there (0 when it never came).
pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  wait_until([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// A shell with two children that sleep: one in its process group, one that
// left for a session of its own.
struct SleepingTree {
  explicit SleepingTree(asio::io_context& io)
      : shell(*ChildProcess::spawn(
            io.get_executor(), sh_script_command("sleep 600 & echo $! > '" + (dir.path / "plain").string() +
                                                 "'; setsid sleep 600 & echo $! > '" +
                                                 (dir.path / "own-session").string() + "'; wait"))) {
    plain = pid_in(dir.path / "plain");
    own_session = pid_in(dir.path / "own-session");
    found = mirbex::common::testing::found_processes({plain, own_session});
    // setsid has run once the child leads a session of its own.
    wait_until([&] {
      const auto stat = tree::read_stat(own_session);
      return stat && stat->session == own_session;
    });
  }
  // (Through what was found: a test may have ended them, and their pids may
  // name other programs by now.)
  ~SleepingTree() { (void)mirbex::common::testing::kill_found(found, 0); }

  TempDir dir{"mirbex-tree"};
  ChildProcess shell;
  pid_t plain = 0;
  pid_t own_session = 0;
  std::vector<mirbex::common::testing::FoundProcess> found;
};

TEST(ProcessTreeTest, ReadsTheStatOfAProcessAndKnowsItByItsStartTime) {
  const auto self = tree::read_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_FALSE(self->ended());
  EXPECT_FALSE(tree::boot_id().empty());
  const auto identity = tree::identity_of(::getpid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(tree::still_runs(*identity));
  auto other = *identity;
  other.start_time += 1;
  EXPECT_FALSE(tree::still_runs(other));
  other = *identity;
  other.boot_id = "another-boot";
  EXPECT_FALSE(tree::still_runs(other));
}

// A process whose first thread has exited shows as a zombie while its
// other threads still run (as a killed program does while they tear it
// down, its open files, so its locks, still held): it is not ended, it still
// counts in its group, and a stop that waits for the group waits for it.
TEST(ProcessTreeTest, AProcessWhoseFirstThreadExitedIsNotEndedWhileAnotherRuns) {
  asio::io_context io;
  TempDir dir("mirbex-first-thread");
  const auto fifo = dir.path / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto child =
      ChildProcess::spawn(io.get_executor(), ChildCommand{MIRBEX_FIRST_THREAD_ENDS, {fifo.string()}});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  ASSERT_TRUE(wait_until([&] {
    const auto stat = tree::read_stat(pid);
    return stat && stat->state == 'Z';
  })) << "the first thread never exited";
  const auto stat = tree::read_stat(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->threads, 2u);
  EXPECT_FALSE(stat->ended());
  EXPECT_EQ(tree::group_members(stat->group), std::vector<pid_t>{pid});
  EXPECT_EQ(tree::group_members_below_reaper(pid, stat->group), std::vector<pid_t>{pid});

  // The writer's end lets the second thread end the process.
  { std::ofstream(fifo.string()) << ""; }
  auto exit = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  EXPECT_EQ(exit.get().exit_status, 0);
  EXPECT_TRUE(tree::group_members(stat->group).empty());
}

TEST(ProcessTreeTest, EndTreesEndsTheRootAndEveryDescendantAlsoInASessionOfItsOwn) {
  asio::io_context io;
  SleepingTree sleeping(io);
  ASSERT_GT(sleeping.plain, 0);
  ASSERT_GT(sleeping.own_session, 0);
  const auto below = tree::descendants_of(sleeping.shell.pid());
  EXPECT_NE(std::find(below.begin(), below.end(), sleeping.own_session), below.end());

  const auto root = tree::identity_of(sleeping.shell.pid());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(tree::end_trees({*root}, 60s).empty());
  EXPECT_TRUE(process_gone(sleeping.shell.pid()));
  EXPECT_TRUE(wait_process_gone(sleeping.plain));
  EXPECT_TRUE(wait_process_gone(sleeping.own_session));
}

// A recorded process whose pid now names another process (another start
// time, or another boot) is left alone, and so is everything below it.
TEST(ProcessTreeTest, EndTreesLeavesAPidThatNowNamesAnotherProcess) {
  asio::io_context io;
  SleepingTree sleeping(io);
  ASSERT_GT(sleeping.plain, 0);
  const auto root = tree::identity_of(sleeping.shell.pid());
  ASSERT_TRUE(root.has_value());
  auto later = *root;
  later.start_time += 1;
  auto other_boot = *root;
  other_boot.boot_id = "another-boot";
  EXPECT_TRUE(tree::end_trees({later, other_boot}, 1s).empty());
  for (const pid_t pid : {sleeping.shell.pid(), sleeping.plain, sleeping.own_session}) {
    const auto stat = tree::read_stat(pid);
    EXPECT_TRUE(stat && !stat->ended() && stat->state != 'T') << pid;
  }
}

// In a pid namespace of its own (so that the next pid can be chosen): a
// process found, then ended, its pid given to another; what was found
// reaches nothing, where a kill of the pid would reach the other: neither
// the process nor the group of that number, which the other leads now. A
// group held by its leader is reached through it. The exit status: 0 when
// so, 10 when no namespace can be had here.
int found_process_whose_pid_went_to_another() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 10;
  const pid_t init = ::fork();
  if (init < 0) return 11;
  if (init == 0) {
    // Its own /proc, which shows the namespace's pids.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
      std::_Exit(10);
    // Each leads a group of its own.
    const auto start_sleeper = [] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::setpgid(0, 0) != 0) std::_Exit(1);
        ::pause();
        std::_Exit(0);
      }
      // (Here too, so that the group is there once this returns.)
      if (pid > 0) (void)::setpgid(pid, pid);
      return pid;
    };
    const pid_t first = start_sleeper();
    const auto found = mirbex::common::testing::FoundProcess::of(first);
    if (!found || !found.runs() || !found.group_left()) std::_Exit(12);
    (void)found.signal(SIGKILL);
    ::waitpid(first, nullptr, 0);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1 << std::flush;
    const pid_t second = start_sleeper();
    int code = 0;
    if (second != first)
      code = 10;
    else if (found.runs())
      code = 13;
    else if (found.signal(SIGKILL))
      code = 14;
    else if (!found.wait_gone(0))
      code = 15;
    else if (found.signal_group(SIGKILL) || found.group_left())
      code = 18;
    else if (process_gone(second))
      code = 16;
    // Taken by a start time recorded, only the process that has it.
    const auto stat = tree::read_stat(second);
    if (code == 0 && (!stat || !mirbex::common::testing::FoundProcess::of(second, stat->start_time) ||
                      mirbex::common::testing::FoundProcess::of(second, stat->start_time + 1)))
      code = 17;
    // (An unreaped child: its number and its group's are its own.)
    const auto held = mirbex::common::testing::FoundProcess::of(second);
    if (code == 0 && !held.signal_group(SIGKILL)) code = 19;
    (void)held.signal(SIGKILL);
    int second_status = 0;
    ::waitpid(second, &second_status, 0);
    if (code == 0 && (!WIFSIGNALED(second_status) || held.group_left())) code = 19;
    std::_Exit(code);
  }
  int status = 0;
  if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) return 20;
  return WEXITSTATUS(status);
}

TEST(FoundProcessTest, AFoundProcessThatEndedNeverReachesTheProcessGivenItsPid) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(found_process_whose_pid_went_to_another());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no pid namespace of its own can be had here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child's parent-death signal follows the thread that started it; a
// child started from a thread that ends still runs after the thread is gone.
TEST(ChildParentDeathTest, AChildStartedFromAThreadThatEndsKeepsRunning) {
  asio::io_context io;
  std::optional<ChildProcess> child;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    child.emplace(*ChildProcess::spawn(io.get_executor(), sh_script_command("sleep 600")));
  });
  starter.join();
  // The thread's entry goes once the kernel has handed its children on.
  ASSERT_TRUE(
      wait_until([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(thread_id)); }));
  ASSERT_TRUE(child.has_value());
  const auto stat = tree::read_stat(child->pid());
  EXPECT_TRUE(stat && !stat->ended());
}

// The child of a process killed with SIGKILL (which runs no code of its own
// at its end) is killed with it.
TEST(ChildParentDeathTest, AChildIsKilledWhenTheProcessThatStartedItIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // (The statement runs in a new run of this test binary, a child of this
  // process: both name the file after this process.)
  const auto pid_file = [](pid_t test_process) {
    return std::filesystem::temp_directory_path() /
           ("mirbex-parent-death-" + std::to_string(test_process) + ".pid");
  };
  EXPECT_EXIT(
      {
        asio::io_context io;
        // The shell becomes the sleep: a sleep started by the shell would be
        // its child, which the signal does not reach, and would outlive the test.
        auto child = ChildProcess::spawn(io.get_executor(), sh_script_command("exec sleep 600"));
        if (!child) std::_Exit(2);
        std::ofstream(pid_file(::getppid())) << child->pid() << std::flush;
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t child = pid_in(pid_file(::getpid()));
  std::filesystem::remove(pid_file(::getpid()));
  ASSERT_GT(child, 0);
  const auto process = mirbex::common::testing::FoundProcess::of(child);
  EXPECT_TRUE(process.wait_gone()) << "the child outlived the process that started it";
  (void)process.signal(SIGKILL);
}

// As a subreaper, the process adopts the orphans of its descendants; those
// that end are reaped, while an owned child that has ended waits for its
// owner, who still gets its exit status.
TEST(ChildParentDeathTest, AdoptedOrphansAreReapedButAnOwnedChildIsLeftToItsOwner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        asio::io_context io;
        TempDir dir("mirbex-adopted");
        // (Started without a reaper of their own, which would adopt and reap
        // the orphan itself.)
        auto owned_command = sh_script_command("exit 7");
        auto parent_command = sh_script_command("sh -c 'sleep 0.1' & echo $! > '" +
                                                (dir.path / "orphan").string() + "'; exit 0");
        owned_command.reaper = false;
        parent_command.reaper = false;
        auto owned = ChildProcess::spawn(io.get_executor(), owned_command);
        auto parent = ChildProcess::spawn(io.get_executor(), parent_command);
        if (!owned || !parent) std::_Exit(3);
        const pid_t orphan = pid_in(dir.path / "orphan");
        // Both owned children end; the orphan's parent is gone, so it is
        // adopted here and ends as a child of this process.
        const bool ended = wait_until([&] {
          const auto a = tree::read_stat(owned->pid());
          const auto b = tree::read_stat(parent->pid());
          const auto c = tree::read_stat(orphan);
          return a && a->ended() && b && b->ended() && c && c->ended() && c->parent == ::getpid();
        });
        if (orphan <= 0 || !ended) std::_Exit(4);
        if (mirbex::common::reap_adopted_children() != 1) std::_Exit(5);
        if (tree::read_stat(orphan).has_value()) std::_Exit(6);
        if (!tree::read_stat(owned->pid())) std::_Exit(7);
        auto exit = asio::co_spawn(io, owned->wait(), asio::use_future);
        io.run();
        std::filesystem::remove_all(dir.path);  // std::_Exit destroys nothing
        std::_Exit(exit.get().exit_status == 7 ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "");
}

// The look at every process's environment for a variable (a start's sweep
// of what a former run marked) ends when it is asked to: no process is read
// once `stop` holds, and what was found before is kept.
TEST(ProcessTreeTest, TheLookForAVariableEndsWhenAsked) {
  // (PATH: set in the environment of nearly every process, this one's too.)
  const auto all = tree::processes_with_variable("PATH");
  ASSERT_FALSE(all.empty());
  struct Case {
    int asked_before_stop;
  };
  for (const Case c : {Case{0}, Case{1}, Case{3}}) {
    int asked = 0;
    const auto found = tree::processes_with_variable("PATH", [&] { return asked++ >= c.asked_before_stop; });
    EXPECT_LE(found.size(), static_cast<std::size_t>(c.asked_before_stop)) << c.asked_before_stop;
    EXPECT_LE(asked, c.asked_before_stop + 1) << "a process was looked at after the stop";
  }
  int asked = 0;
  const auto unstopped = tree::processes_with_variable("PATH", [&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(unstopped.empty());
  EXPECT_GE(asked, static_cast<int>(unstopped.size()));
}

// Sets the run's mark, starts two children that try to be rid of it, and
// looks for them by it: 0 when both are found with it.
int find_children_by_the_mark() {
  mirbex::common::set_child_mark("run-1");
  asio::io_context io;
  const std::string name(mirbex::common::kChildMarkVariable);
  auto cleared = sh_script_command("sleep 600");
  cleared.env_cleared = true;
  cleared.env = {{name, "forged"}};
  auto removed = sh_script_command("sleep 600");
  removed.env_remove = {name};
  auto a = ChildProcess::spawn(io.get_executor(), cleared);
  auto b = ChildProcess::spawn(io.get_executor(), removed);
  if (!a || !b) return 2;
  int found = 0;
  for (const auto& [pid, value] : tree::processes_with_variable(name)) {
    if ((pid == a->pid() || pid == b->pid()) && value == "run-1") ++found;
  }
  return found == 2 ? 0 : 3;
}

// Once set, the run's mark reaches every child, one with a cleared
// environment too, whatever the command asks; the processes that bear it
// are found by it.
TEST(ChildParentDeathTest, TheRunsMarkReachesEveryChildAndFindsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(find_children_by_the_mark()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
