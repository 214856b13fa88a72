// A child is a job: whatever it started ends with it, however the job ends
// (it exits, its owner drops it, its time limit passes, its caller is
// cancelled) and wherever what it started went (its process group, a
// session of its own, the orphan of a double fork), also when it cleared
// its environment (env -i). Run once in a subreaper (which adopts the
// orphans) and once in a process that is none (the orphans of a child that
// exited go to init, and only those that kept their mark are found there).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tree = mirbex::common::process_tree;
using mirbex::common::ChildCommand;
using mirbex::common::ChildProcess;
using mirbex::common::run_captured;
using mirbex::common::testing::FoundProcess;
using namespace std::chrono_literals;

enum class JobEnd { Exits, Dropped, TimeLimit, Cancelled, OutputCap };

const char* name_of(JobEnd end) {
  switch (end) {
    case JobEnd::Exits:
      return "exits";
    case JobEnd::Dropped:
      return "dropped";
    case JobEnd::TimeLimit:
      return "time limit";
    case JobEnd::Cancelled:
      return "cancelled";
    case JobEnd::OutputCap:
      return "output cap";
  }
  return "?";
}

constexpr const char* kKinds[] = {"group",   "session",         "daemon",
                                  "cleared", "cleared-session", "cleared-daemon"};
// The kinds whose environment holds no mark of ours.
bool cleared(std::string_view kind) { return kind.starts_with("cleared"); }

pid_t job_pid_in(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// A shell that starts a child of each kind, each writing its pid to a file
// of `dir` once in place, and then ends with `tail`.
ChildCommand job_command_ending(const fs::path& dir, const std::string& tail) {
  const std::string d = dir.string();
  const auto put = [&d](const std::string& name, const std::string& pid) {
    return "echo " + pid + " > '" + d + "/" + name + ".tmp' && mv '" + d + "/" + name + ".tmp' '" + d + "/" +
           name + "'";
  };
  std::string script;
  for (const std::string env : {"", "env -i "}) {
    const std::string prefix = env.empty() ? "" : "cleared-";
    script += env + "sleep 600 >/dev/null 2>&1 & " + put(env.empty() ? "group" : "cleared", "$!") + "; " +
              env + "setsid sleep 600 >/dev/null 2>&1 & " + put(prefix + "session", "$!") + "; " +
              "sh -c \"" + env + "setsid sleep 600 >/dev/null 2>&1 & " + put(prefix + "daemon", "\\$!") +
              "\"; ";
  }
  script += tail;
  return ChildCommand{"/bin/sh", {"-c", script}};
}

// The same, then exits or waits to be ended.
ChildCommand job_command(const fs::path& dir, bool then_exit) {
  return job_command_ending(dir, then_exit ? "exit 0" : "exec sleep 600");
}

bool all_started(const fs::path& dir) {
  for (const char* kind : kKinds)
    if (job_pid_in(dir / kind) <= 0) return false;
  return true;
}

// Runs the job to its `end`; the pids it started, each named by its kind
// (empty when it never started them all).
std::vector<std::pair<std::string, FoundProcess>> run_job(JobEnd end, const fs::path& dir) {
  asio::io_context io;
  std::optional<ChildProcess> child;
  asio::cancellation_signal cancel;
  bool finished = false;
  switch (end) {
    case JobEnd::Exits: {
      auto spawned = ChildProcess::spawn(io.get_executor(), job_command(dir, true));
      if (!spawned) return {};
      child = std::move(*spawned);
      auto waited = asio::co_spawn(io, child->wait(), asio::use_future);
      io.run();
      (void)waited.get();
      finished = true;
      break;
    }
    case JobEnd::Dropped: {
      auto spawned = ChildProcess::spawn(io.get_executor(), job_command(dir, false));
      if (!spawned) return {};
      if (!mirbex::common::testing::wait_until([&] { return all_started(dir); }, 60s)) return {};
      spawned->kill_group();
      finished = true;
      break;
    }
    case JobEnd::OutputCap: {
      // Once they are started, the shell prints without end: a converter
      // killed at its output cap.
      auto command = job_command_ending(dir, "exec yes");
      command.output_cap = 4096;
      auto record = [&finished](std::exception_ptr, auto) { finished = true; };
      asio::co_spawn(io, run_captured(std::move(command), std::nullopt), std::move(record));
      io.run();
      break;
    }
    case JobEnd::TimeLimit:
    case JobEnd::Cancelled: {
      // The cancelled run is cancelled once its files are there (it never
      // exits); the limited one ends when its limit passes.
      const bool limited = end == JobEnd::TimeLimit;
      auto record = [&finished](std::exception_ptr, auto) { finished = true; };
      asio::co_spawn(io,
                     run_captured(job_command(dir, false), limited ? std::optional(2000ms) : std::nullopt),
                     asio::bind_cancellation_slot(cancel.slot(), std::move(record)));
      if (limited) {
        // (A limit that passes before the shell started them all leaves
        // fewer to look at, never a wrong answer.)
        io.run();
        break;
      }
      asio::steady_timer poll(io);
      std::function<void()> check = [&] {
        if (all_started(dir)) {
          cancel.emit(asio::cancellation_type::terminal);
          return;
        }
        poll.expires_after(5ms);
        poll.async_wait([&](auto) { check(); });
      };
      check();
      io.run();
      break;
    }
  }
  if (!finished) return {};
  std::vector<std::pair<std::string, FoundProcess>> out;
  for (const char* kind : kKinds)
    if (const pid_t pid = job_pid_in(dir / kind); pid > 0) out.emplace_back(kind, FoundProcess::of(pid));
  return out;
}

// Runs `command` until it ends; false when it could not start.
bool ran_to_its_end(const ChildCommand& command) {
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), command);
  if (!child) return false;
  auto waited = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  (void)waited.get();
  return true;
}

// What still runs a while after each way of ending (nothing): the case and
// kind of the first left, or "". Without a subreaper, the cleared kinds of
// a child that exits are not looked at (init has them).
std::string left_running(bool subreaper) {
  for (const JobEnd end :
       {JobEnd::Exits, JobEnd::Dropped, JobEnd::TimeLimit, JobEnd::Cancelled, JobEnd::OutputCap}) {
    mirbex::common::testing::TempDir dir("mirbex-child-job");
    const auto started = run_job(end, dir.path);
    if (started.empty() && end != JobEnd::TimeLimit) return std::string(name_of(end)) + ": never started";
    for (const auto& [kind, process] : started) {
      if (!subreaper && end == JobEnd::Exits && cleared(kind)) {
        (void)process.signal(SIGKILL);
        continue;
      }
      // (Ended counts as gone: an orphan's zombie waits for the reaper.)
      if (!process.wait_gone()) {
        (void)process.signal(SIGKILL);
        return std::string(name_of(end)) + ": " + kind + " still runs";
      }
    }
  }
  return "";
}

TEST(ChildJobTest, NothingAJobStartedOutlivesItWithoutASubreaper) {
  ASSERT_FALSE(tree::is_subreaper());
  EXPECT_EQ(left_running(false), "");
}

TEST(ChildJobTest, NothingAJobStartedOutlivesItInASubreaper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // (The report goes to standard error, which the death test matches.)
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        const auto left = left_running(true);
        if (!left.empty()) {
          std::fprintf(stderr, "left: %s\n", left.c_str());
          std::_Exit(3);
        }
        // The orphans it adopted were reaped with their job (whose end runs
        // on the blocking pool).
        const bool reaped = mirbex::common::testing::wait_until([] {
          (void)mirbex::common::reap_adopted_children();
          return tree::children_of(::getpid()).empty();
        });
        std::_Exit(reaped ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Where no control group of version 2 is mounted (hidden here in a mount
// namespace of the death test's own), containment allowed again after the
// kernel refused it stays off: no job's group is made, none in the working
// folder either, and a job starts below its reaper alone.
TEST(ChildJobTest, ContainmentAllowedAgainWhereNoGroupIsMountedStaysOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The folder is made and removed inside the death test: its child
        // runs the test again from the start and ends by _Exit, which runs
        // no destructor.
        const int status = [] {
          mirbex::common::testing::TempDir dir("mirbex-child-job");
          if (!mirbex::common::testing::hide_control_groups()) return 2;
          if (::chdir(dir.path.c_str()) != 0) return 2;
          if (mirbex::common::jobs_contained()) return 3;
          mirbex::common::allow_job_containment(false);
          mirbex::common::allow_job_containment(true);
          if (mirbex::common::jobs_contained()) return 4;
          asio::io_context io;
          auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/true", {}});
          if (!child) return 5;
          auto waited = asio::co_spawn(io, child->wait(), asio::use_future);
          io.run();
          if (waited.get().exit_status != 0) return 6;
          for (const auto& entry : fs::directory_iterator(dir.path))
            if (entry.path().filename().string().starts_with("mirbex-job.")) return 7;
          return 0;
        }();
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// An opener hands its item to the user's own programs: what it started
// outlives it, in its group or not, and carries no mark of ours.
TEST(ChildJobTest, AHandedOffChildLeavesWhatItStartedRunningAndUnmarked) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  auto command = job_command(dir.path, true);
  command.hand_off = true;
  asio::io_context io;
  {
    auto child = ChildProcess::spawn(io.get_executor(), command);
    ASSERT_TRUE(child.has_value());
    auto waited = asio::co_spawn(io, child->wait(), asio::use_future);
    io.run();
    (void)waited.get();
  }
  ASSERT_TRUE(all_started(dir.path));
  for (const char* kind : kKinds) {
    const pid_t pid = job_pid_in(dir.path / kind);
    const auto process = FoundProcess::of(pid);
    EXPECT_TRUE(process.runs()) << kind;
    EXPECT_FALSE(tree::variable_of(pid, mirbex::common::kJobMarkVariable).has_value()) << kind;
    EXPECT_FALSE(tree::variable_of(pid, mirbex::common::kChildMarkVariable).has_value()) << kind;
    (void)process.signal(SIGKILL);
  }
}

// The job mark names every job above a process, and a command cannot drop it.
TEST(ChildJobTest, TheJobMarkNamesEveryJobAboveAndCannotBeDropped) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const std::string name(mirbex::common::kJobMarkVariable);
  auto command = ChildCommand{
      "/bin/sh", {"-c", "echo \"$" + name + "\" > '" + (dir.path / "mark").string() + "'; exec sleep 600"}};
  command.env_cleared = true;
  command.env = {{name, "forged"}};
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), command);
  ASSERT_TRUE(child.has_value());
  // What the shell saw, once it wrote it whole, and what /proc shows of the
  // process it became (looked at again while its exec is under way).
  std::string seen;
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        std::ifstream in(dir.path / "mark");
        return std::getline(in, seen) && in.good() && !seen.empty();
      },
      60s));
  std::optional<std::string> found;
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return (found = tree::variable_of(child->pid(), name)).has_value(); }, 60s));
  const std::string value = found.value_or("");
  EXPECT_EQ(value, seen);
  EXPECT_NE(value, "forged");
  // The child's own job comes last (after any this process belongs to).
  const std::string own = value.substr(value.rfind('/') + 1);
  EXPECT_TRUE(own.starts_with(std::to_string(::getpid()) + ".")) << value;
  EXPECT_TRUE(tree::holds_part(value, own));
  EXPECT_TRUE(tree::holds_part("a/" + own + "/b", own));
  EXPECT_FALSE(tree::holds_part(own + "0", own));
  EXPECT_FALSE(tree::holds_part("", ""));
  child->kill_group();
}

}  // namespace

namespace {

// In a subreaper, what a handed-off child left running is adopted with the
// leftovers of ended jobs, and is still the user's: ending the adopted
// orphans leaves it alone, whatever the orphan kept of its environment
// but the hand-off mark (a forged one does not count: see the next test).
TEST(ChildJobTest, InASubreaperWhatAHandedOffChildLeftIsNotEndedWithTheOrphans) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        // (The status is found inside the folder's scope, so that the folder
        // is gone before _Exit, which runs no destructor.)
        const int status = [] {
          mirbex::common::testing::TempDir dir("mirbex-child-job");
          auto command = job_command(dir.path, true);
          command.hand_off = true;
          if (!ran_to_its_end(command)) return 3;
          if (!all_started(dir.path)) return 4;
          (void)mirbex::common::end_adopted_orphans();
          int found = 0;
          // The kinds that kept the environment carry the mark; the cleared
          // ones lost it, and are no longer told from a job's leftovers.
          for (const char* kind : kKinds) {
            const auto process = FoundProcess::of(job_pid_in(dir.path / kind));
            if (!cleared(kind) && !process.runs()) found = 5;
            (void)process.signal(SIGKILL);
          }
          return found;
        }();
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// A job's child that writes the hand-off variable into what it starts
// still has it ended: the value it can write is not this process's. The
// exit status for the death test below: 0 when the leftover was ended.
int forged_hand_off_left_running() {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const std::string file = (dir.path / "forged").string();
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "MIRBEX_CORE_HANDED_OFF=forged setsid sleep 600 >/dev/null 2>&1 & echo $! > '" +
                            file + ".tmp' && mv '" + file + ".tmp' '" + file + "'"};
  if (!ran_to_its_end(command)) return 3;
  const pid_t pid = job_pid_in(file);
  if (pid <= 0) return 4;
  const auto process = FoundProcess::of(pid);
  const bool ran_on = process.runs();
  (void)process.signal(SIGKILL);
  return ran_on ? 5 : 0;
}

TEST(ChildJobTest, AForgedHandOffMarkDoesNotSaveAJobsLeftovers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        std::_Exit(forged_hand_off_left_running());
      },
      ::testing::ExitedWithCode(0), "");
}

// The process at the top of the job of a child: its reaper, its parent.
pid_t top_of(const ChildProcess& child) {
  const auto stat = tree::read_stat(child.pid());
  return stat ? stat->parent : 0;
}

// The record of children names each recorded child's job (by its top, the
// reaper above it) from its start until it is reaped, with its start time
// and the boot, and a handed-off one never.
TEST(ChildJobTest, TheRecordOfChildrenNamesThoseNotYetReaped) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const auto record = dir.path / "children";
  asio::io_context io;
  auto first = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sleep", {"600"}});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(mirbex::common::record_children_in(record));
  auto second = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sleep", {"600"}});
  ASSERT_TRUE(second.has_value());
  ChildCommand handed{"/bin/sleep", {"600"}};
  handed.hand_off = true;
  auto third = ChildProcess::spawn(io.get_executor(), handed);
  ASSERT_TRUE(third.has_value());
  const auto pids_in = [&record] {
    std::vector<pid_t> out;
    for (const auto& child : mirbex::common::recorded_children(record)) out.push_back(child.pid);
    std::sort(out.begin(), out.end());
    return out;
  };
  // (Children of other tests of this process may be named too.) Each named
  // runs (one being ended may be named until its end has run).
  for (const auto& child : mirbex::common::recorded_children(record))
    EXPECT_TRUE(tree::still_runs(child)) << child.pid;
  const auto named = pids_in();
  const pid_t first_top = top_of(*first);
  EXPECT_NE(first_top, ::getpid());
  EXPECT_TRUE(std::ranges::binary_search(named, first_top));
  EXPECT_TRUE(std::ranges::binary_search(named, top_of(*second)));
  EXPECT_FALSE(std::ranges::binary_search(named, top_of(*third)));
  EXPECT_FALSE(std::ranges::binary_search(named, third->pid()));
  const pid_t reaped = top_of(*second);
  second->kill_group();
  // (Its end runs on the blocking pool.)
  EXPECT_TRUE(
      mirbex::common::testing::wait_until([&] { return !std::ranges::binary_search(pids_in(), reaped); }));
  // A line cut off by a kill is not read; nor is a line of another shape.
  {
    std::ofstream out(record, std::ios::app);
    out << "+ 12345 notanumber\n+ 1 5\n+ 77";
  }
  EXPECT_EQ(pids_in(), (std::vector<pid_t>{first_top}));
  first->kill_group();
  third->kill_group();
  // Once the record ends, nothing more is written to it.
  ASSERT_TRUE(mirbex::common::record_children_in({}));
  auto fourth = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sleep", {"600"}});
  ASSERT_TRUE(fourth.has_value());
  for (const auto& child : mirbex::common::recorded_children(record)) EXPECT_NE(child.pid, top_of(*fourth));
  fourth->kill_group();
}

// A record is read for the server that wrote it: the keeper of a run over a
// data folder takes no other run's, such as the one the next start wrote in
// its place. The server is named once, right after the boot, in the write
// that begins the record, before any job ran that could append a line.
TEST(ChildJobTest, ARecordReadForAServerIsOnlyThatServersOwn) {
  mirbex::common::testing::TempDir dir("mirbex-child-record-server");
  const auto path = dir.path / "children";
  const std::string boot = tree::boot_id();
  const tree::ProcessIdentity writer{4'000'100, 77, boot};
  const std::string head = fmt::format("boot {}\nserver {} {}\n", boot, writer.pid, writer.start_time);
  const std::string child = "+ 4000200 9\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<tree::ProcessIdentity> read_for;
    bool named;
  };
  const Case cases[] = {
      {"its own server's", head + child, writer, true},
      {"read for no server", head + child, std::nullopt, true},
      {"another server's", head + child, tree::ProcessIdentity{4'000'101, 77, boot}, false},
      {"the same number started again", head + child, tree::ProcessIdentity{writer.pid, 78, boot}, false},
      {"another boot's", head + child, tree::ProcessIdentity{writer.pid, 77, "another-boot"}, false},
      {"an earlier version's, naming no server", "boot " + boot + "\n" + child, writer, false},
      {"an earlier version's, read for no server", "boot " + boot + "\n" + child, std::nullopt, true},
      // What a job appends never names the record's server.
      {"a server line a job appended",
       "boot " + boot + "\n" + child + fmt::format("server {} {}\n", writer.pid, writer.start_time), writer,
       false},
      {"a second server line", head + "server 4000101 77\n" + child,
       tree::ProcessIdentity{4'000'101, 77, boot}, false},
      {"a server line before the boot",
       fmt::format("server {} {}\nboot {}\n", writer.pid, writer.start_time, boot) + child, writer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.text;
    const auto read = mirbex::common::read_children_record(path, c.read_for);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), c.named ? 1u : 0u);
    if (c.named) {
      EXPECT_EQ(read->front().pid, 4'000'200);
    }
  }

  // The record this process writes names it, and is read for it alone.
  asio::io_context io;
  ASSERT_TRUE(mirbex::common::record_children_in(path));
  auto job = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sleep", {"600"}});
  ASSERT_TRUE(job.has_value());
  const auto self = tree::identity_of(::getpid());
  ASSERT_TRUE(self.has_value());
  const auto names_job = [&](const std::optional<tree::ProcessIdentity>& read_for) {
    const auto read = mirbex::common::read_children_record(path, read_for);
    return read && std::ranges::any_of(*read, [&](const auto& c) { return c.pid == top_of(*job); });
  };
  EXPECT_TRUE(names_job(*self));
  EXPECT_FALSE(names_job(writer));
  job->kill_group();
  ASSERT_TRUE(mirbex::common::record_children_in({}));
}

// The record names the group each recorded job's program leads, so that
// what is left there, its environment cleared, is found once the job's
// reaper and the program are gone; a group counts only on the boot it was
// recorded on, while its number is no other live process's, and only until
// its job is reaped.
// A job is in the record before its program runs: the lines the job could
// append itself (it runs as the server's user) all come after the server's
// own, its reaper's line and, right after it, its group's.
TEST(ChildJobTest, TheRecordNamesAJobBeforeItsProgramRuns) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const auto record = dir.path / "children";
  ASSERT_TRUE(mirbex::common::record_children_in(record));
  asio::io_context io;
  const auto seen = dir.path / "seen";
  // The program's first look: the record as it starts.
  auto job = ChildProcess::spawn(
      io.get_executor(),
      ChildCommand{"/bin/sh",
                   {"-c", "cat '" + record.string() + "' > '" + seen.string() + ".tmp' && mv '" +
                              seen.string() + ".tmp' '" + seen.string() + "'; exec sleep 600"}});
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(seen); }));
  const auto reaper = tree::read_stat(top_of(*job));
  const auto program = tree::read_stat(job->pid());
  ASSERT_TRUE(reaper && program);
  std::ifstream in(seen);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // (Other children's lines may come before and after.)
  const std::string lines = fmt::format("+ {0} {1}\ng {0} {1} {2} {3}\n", reaper->pid, reaper->start_time,
                                        job->pid(), program->start_time);
  EXPECT_NE(text.find("\n" + lines), std::string::npos) << text;
  job->kill_group();
  ASSERT_TRUE(mirbex::common::record_children_in({}));
}

TEST(ChildJobTest, TheRecordNamesTheGroupOfEachJobsProgram) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const auto record = dir.path / "children";
  ASSERT_TRUE(mirbex::common::record_children_in(record));
  asio::io_context io;
  const auto cleared = dir.path / "cleared";
  auto job = ChildProcess::spawn(
      io.get_executor(),
      ChildCommand{"/bin/sh",
                   {"-c", "env -i sleep 600 >/dev/null 2>&1 & echo $! > " + cleared.string() + ".tmp && mv " +
                              cleared.string() + ".tmp " + cleared.string() + "; wait"}});
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(cleared); }));
  pid_t left = 0;
  std::ifstream(cleared) >> left;
  ASSERT_GT(left, 0);
  const auto left_process = FoundProcess::of(left);
  const pid_t program = job->pid();
  // (Below its reaper, unreaped: its number is its own.)
  const auto program_process = FoundProcess::of(program);
  const auto in_groups = [](const fs::path& path) {
    std::vector<pid_t> out;
    for (const auto& member : mirbex::common::left_in_recorded_groups(path)) out.push_back(member.pid);
    std::ranges::sort(out);
    return out;
  };
  const auto found = in_groups(record);
  EXPECT_TRUE(std::ranges::binary_search(found, program));
  EXPECT_TRUE(std::ranges::binary_search(found, left));

  // Records written by hand around the same group.
  const auto reaper = tree::read_stat(top_of(*job));
  const auto leader = tree::read_stat(program);
  ASSERT_TRUE(reaper && leader);
  const std::string started = fmt::format("+ {} {}\n", reaper->pid, reaper->start_time);
  const std::string group =
      fmt::format("g {} {} {} {}\n", reaper->pid, reaper->start_time, program, leader->start_time);
  // Another session of the user's, no part of the job: a job (which runs as
  // the server's user and may append to the record) names it in lines of
  // its own.
  pid_t other = 0;
  {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
  }
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    const auto stat = tree::read_stat(other);
    return stat && stat->group == other;
  }));
  const auto other_stat = tree::read_stat(other);
  ASSERT_TRUE(other_stat);
  const std::string other_group =
      fmt::format("g {} {} {} {}\n", reaper->pid, reaper->start_time, other, other_stat->start_time);
  // A number no process has.
  const std::string free_group =
      fmt::format("g {} {} {} {}\n", reaper->pid, reaper->start_time, 4'000'001, 1);
  struct Case {
    const char* name;
    std::string text;
    bool found;
    bool other_found = false;
  };
  const Case cases[] = {
      {"started", "boot " + tree::boot_id() + "\n" + started + group, true},
      // What the job appends never replaces what the server wrote for it.
      {"a later line naming another session's group",
       "boot " + tree::boot_id() + "\n" + started + group + other_group, true},
      {"the job started again, naming another session's group",
       "boot " + tree::boot_id() + "\n" + started + group + started + other_group, true},
      {"an entry of the job's own naming another session's group",
       "boot " + tree::boot_id() + "\n" + started + group +
           fmt::format("+ 4000002 7\ng 4000002 7 {} {}\n", other, other_stat->start_time),
       true},
      {"a later line pointing at a free number",
       "boot " + tree::boot_id() + "\n" + started + group + free_group, true},
      {"started again after its end",
       "boot " + tree::boot_id() + "\n" + started + group +
           fmt::format("- {} {}\n", reaper->pid, reaper->start_time) + started + group,
       false},
      {"a group's line not right after its start",
       "boot " + tree::boot_id() + "\n" + started + "+ 4000001 1\n" + group, false},
      {"a second boot line",
       "boot " + tree::boot_id() + "\n" + started + group + "boot 00000000-0000-0000-0000-000000000000\n",
       true},
      {"reaped since",
       "boot " + tree::boot_id() + "\n" + started + group +
           fmt::format("- {} {}\n", reaper->pid, reaper->start_time),
       false},
      {"another boot", "boot 00000000-0000-0000-0000-000000000000\n" + started + group, false},
      {"no boot", started + group, false},
      {"a group of no started job", "boot " + tree::boot_id() + "\n" + group, false},
      {"its number another process's",
       "boot " + tree::boot_id() + "\n" + started +
           fmt::format("g {} {} {} {}\n", reaper->pid, reaper->start_time, program, leader->start_time + 1),
       false},
      {"a line cut off", "boot " + tree::boot_id() + "\n" + started + group.substr(0, group.size() - 1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path / "by-hand";
    std::ofstream(path, std::ios::trunc) << c.text;
    const auto members = in_groups(path);
    EXPECT_EQ(std::ranges::binary_search(members, left), c.found);
    EXPECT_EQ(std::ranges::binary_search(members, other), c.other_found);
  }
  (void)FoundProcess::of(other).signal(SIGKILL);
  ::waitpid(other, nullptr, 0);

  // The program gone (killed with its reaper), what it left in its group is
  // still found by the record.
  (void)program_process.signal(SIGKILL);
  ASSERT_TRUE(program_process.wait_gone());
  EXPECT_TRUE(std::ranges::binary_search(in_groups(record), left));
  (void)left_process.signal(SIGKILL);
  job->kill_group();
  ASSERT_TRUE(mirbex::common::record_children_in({}));
}

// A recorded group whose leader still runs below another process than its
// reaper, the reaper gone: the job's program between its reaper's end and
// its own (its parent-death signal on its way), or a line a job appended.
// It is in doubt while the leader runs and counts as the job's once the
// leader has ended, the member it left in its group found then; with its
// reaper still running it is another's. (The keeper waits for such a
// leader's end: a killed job's program met in that moment once left its
// child running.)
TEST(ChildJobTest, AGroupWhoseLeaderOutlivedItsReaperCountsOnceTheLeaderHasEnded) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  // The reaper: started, its identity taken, ended and reaped.
  pid_t reaper = 0;
  {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    ASSERT_EQ(::posix_spawn(&reaper, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  const auto reaper_stat = tree::read_stat(reaper);
  ASSERT_TRUE(reaper_stat);
  (void)FoundProcess::of(reaper).signal(SIGKILL);
  ::waitpid(reaper, nullptr, 0);
  // The leader, in a group of its own below this process, and the member
  // it leaves there.
  const auto member_file = dir.path / "member";
  pid_t leader = 0;
  {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string script = "sleep 600 >/dev/null 2>&1 & echo $! > '" + member_file.string() +
                               ".tmp' && mv '" + member_file.string() + ".tmp' '" + member_file.string() +
                               "'; wait";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    nullptr};
    ASSERT_EQ(::posix_spawn(&leader, "/bin/sh", nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
  }
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(member_file); }));
  pid_t member_pid = 0;
  std::ifstream(member_file) >> member_pid;
  ASSERT_GT(member_pid, 0);
  const auto member = mirbex::common::testing::FoundProcess::of(member_pid);
  ASSERT_TRUE(member.runs());
  const auto leader_stat = tree::read_stat(leader);
  ASSERT_TRUE(leader_stat);
  ASSERT_EQ(leader_stat->group, leader);

  const auto record_of = [&](pid_t reaper_pid, std::uint64_t reaper_start) {
    const auto path = dir.path / fmt::format("record-{}", reaper_pid);
    std::ofstream(path, std::ios::trunc) << "boot " << tree::boot_id() << "\n"
                                         << fmt::format("+ {0} {1}\ng {0} {1} {2} {3}\n", reaper_pid,
                                                        reaper_start, leader, leader_stat->start_time);
    return path;
  };
  const auto gone_reaper = record_of(reaper, reaper_stat->start_time);
  // A reaper that still runs (the member stands in for one).
  const auto live_reaper = record_of(member_pid, tree::read_stat(member_pid)->start_time);
  const auto members_of = [](const fs::path& path) {
    std::vector<pid_t> out;
    for (const auto& found : mirbex::common::left_in_recorded_groups(path)) out.push_back(found.pid);
    return out;
  };
  const auto doubted = [](const fs::path& path) {
    std::vector<pid_t> out;
    for (const auto& found : mirbex::common::recorded_leaders_in_doubt(path)) out.push_back(found.pid);
    return out;
  };

  // While the leader runs.
  EXPECT_EQ(members_of(gone_reaper), std::vector<pid_t>{});
  EXPECT_EQ(doubted(gone_reaper), std::vector<pid_t>{leader});
  EXPECT_EQ(
      tree::wait_ended(mirbex::common::recorded_leaders_in_doubt(gone_reaper), std::chrono::milliseconds(0)),
      std::vector<pid_t>{leader});
  EXPECT_EQ(members_of(live_reaper), std::vector<pid_t>{});
  EXPECT_EQ(doubted(live_reaper), std::vector<pid_t>{});

  // The leader ended (not reaped yet, then reaped): the group is the job's.
  const auto in_doubt = mirbex::common::recorded_leaders_in_doubt(gone_reaper);
  (void)FoundProcess::of(leader).signal(SIGKILL);
  EXPECT_EQ(tree::wait_ended(in_doubt, std::chrono::seconds(60)), std::vector<pid_t>{});
  EXPECT_EQ(members_of(gone_reaper), std::vector<pid_t>{member_pid});
  EXPECT_EQ(doubted(gone_reaper), std::vector<pid_t>{});
  ::waitpid(leader, nullptr, 0);
  EXPECT_EQ(members_of(gone_reaper), std::vector<pid_t>{member_pid});
  EXPECT_EQ(doubted(gone_reaper), std::vector<pid_t>{});
  member.signal(SIGKILL);
  EXPECT_TRUE(member.wait_gone());
}

}  // namespace

namespace {

// A recorded child outlives the process that started it when that process
// is killed (no parent-death signal), its whole tree below it, so that what
// outlives the process (its keeper, the next run) ends it from the record:
// also what cleared its environment and left its session.
TEST(ChildJobTest, ARecordedChildOutlivesAKilledProcessWholeAndEndsFromTheRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // (The statement runs in a new run of this test binary, a child of this
  // process: both name the folder after this process.)
  const auto folder = [](pid_t test_process) {
    return fs::temp_directory_path() / ("mirbex-recorded-child-" + std::to_string(test_process));
  };
  const auto dir = folder(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto record = dir / "children";
  EXPECT_EXIT(
      {
        // (The new run made a folder of its own on its way here: it goes.)
        std::error_code gone;
        fs::remove_all(folder(::getpid()), gone);
        const auto mine = folder(::getppid());
        if (!tree::become_subreaper() || !mirbex::common::record_children_in(mine / "children"))
          std::_Exit(2);
        // Below its reaper alone: a contained job of a killed run is ended
        // by the next run of this executable that starts a job, and other
        // tests of this binary run beside this one.
        mirbex::common::allow_job_containment(false);
        asio::io_context io;
        auto child = ChildProcess::spawn(io.get_executor(), job_command(mine, false));
        if (!child) std::_Exit(3);
        if (!mirbex::common::testing::wait_until([&] { return all_started(mine); }, 60s)) std::_Exit(4);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const auto recorded = mirbex::common::recorded_children(record);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(tree::still_runs(recorded[0])) << "the child died with the process";
  EXPECT_TRUE(tree::end_jobs(recorded, 60s).empty());
  for (const char* kind : kKinds) {
    // (Ended counts as gone: an orphan's zombie waits for init.)
    const auto process = FoundProcess::of(job_pid_in(dir / kind));
    const bool gone = process.wait_gone();
    EXPECT_TRUE(gone) << kind;
    if (!gone) (void)process.signal(SIGKILL);
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The record is read and written without blocking, whatever was put in its
// place: a FIFO (which would hold an open until a writer came), a link, a
// folder. Reading refuses each (no file at all is an empty record); a new
// record replaces each but the folder, which refuses it.
TEST(ChildJobTest, TheRecordIsNeverWaitedOnAndWhatIsNoRegularFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool written;  // whether a new record can be put in its place
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, true},
      {"folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::ofstream(p / "inside") << "kept";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirbex::common::testing::TempDir dir("mirbex-child-job");
    const auto record = dir.path / "children";
    c.make(record);
    // The new record's own temporary name taken by the same kind.
    c.make(fs::path(record).concat(".new"));
    // (Run beside the test, so that a read that blocks fails the test
    // rather than hanging it: the FIFO is then opened to let it go.)
    auto read =
        std::async(std::launch::async, [&record] { return mirbex::common::read_children_record(record); });
    if (read.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocked";
      std::ofstream release(record);
      continue;
    }
    const auto got = read.get();
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(mirbex::common::recorded_children(record).empty());
    auto write =
        std::async(std::launch::async, [&record] { return mirbex::common::record_children_in(record); });
    if (write.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the write blocked";
      std::ifstream release(fs::path(record).concat(".new"));
      continue;
    }
    EXPECT_EQ(write.get(), c.written);
    if (c.written) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
      EXPECT_TRUE(mirbex::common::read_children_record(record).has_value());
    }
    // A folder (in either place) is moved aside whole, never emptied.
    if (std::string_view(c.name) == "folder") {
      for (const auto& place : {record, fs::path(record).concat(".new")}) {
        std::string kept;
        std::ifstream(fs::path(place).concat(".refused-1") / "inside") >> kept;
        EXPECT_EQ(kept, "kept") << place;
      }
    }
    ASSERT_TRUE(mirbex::common::record_children_in({}));
  }
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const auto none = mirbex::common::read_children_record(dir.path / "none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace

namespace {

bool ended_or_gone(pid_t pid) {
  const auto stat = tree::read_stat(pid);
  return !stat || stat->ended();
}

// The zombies in the job of a child: below the process at its top.
std::size_t zombies_in_job_of(const ChildProcess& child) {
  const pid_t top = top_of(child);
  std::size_t zombies = 0;
  for (const pid_t pid : tree::descendants_of(top == ::getpid() ? child.pid() : top)) {
    const auto stat = tree::read_stat(pid);
    if (stat && stat->state == 'Z' && pid != child.pid()) ++zombies;
  }
  return zombies;
}

// A program that never reaps what it did not start (a sleep, here: an MCP
// server, an agent CLI) keeps no zombie of the orphans its helpers leave:
// they are reaped by a process of ours.
TEST(ChildJobTest, NoZombieStaysBelowAChildThatNeverReapsWhatItsHelpersLeft) {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const auto ready = dir.path / "ready";
  // A helper, orphaned at once, leaves twenty orphans of its own; the shell
  // becomes a sleep, which reaps nothing.
  const std::string script = "( ( i=0; while [ $i -lt 20 ]; do (true &); i=$((i+1)); done; touch '" +
                             ready.string() + "' ) & ); exec sleep 600";
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), ChildCommand{"/bin/sh", {"-c", script}});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(ready); }, 60s));
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return zombies_in_job_of(*child) == 0; }, 60s))
      << zombies_in_job_of(*child) << " zombies stay";
  child->kill_group();
}

// What a job started stays below a process of ours when its child exits
// first, also once the process that started the child is gone: an MCP
// server or an agent that ends when its input closes (as it does when the
// server is killed) leaves what it started where the record finds it.
TEST(ChildJobTest, WhatAJobStartedStaysContainedWhenItsChildExitsAfterTheProcessWasKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto folder = [](pid_t test_process) {
    return fs::temp_directory_path() / ("mirbex-exits-first-" + std::to_string(test_process));
  };
  const auto dir = folder(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto record = dir / "children";
  EXPECT_EXIT(
      {
        std::error_code gone;
        fs::remove_all(folder(::getpid()), gone);
        const auto mine = folder(::getppid());
        if (!tree::become_subreaper() || !mirbex::common::record_children_in(mine / "children"))
          std::_Exit(2);
        asio::io_context io;
        // The child writes its own pid, starts every kind, then ends as its
        // input closes.
        auto command = job_command_ending(mine, "read x; exit 0");
        command.args[1] = "echo $$ > '" + (mine / "child.tmp").string() + "' && mv '" +
                          (mine / "child.tmp").string() + "' '" + (mine / "child").string() + "'; " +
                          command.args[1];
        command.stdin_mode = mirbex::common::ChildStdio::Pipe;
        auto child = ChildProcess::spawn(io.get_executor(), command);
        if (!child) std::_Exit(3);
        if (!mirbex::common::testing::wait_until([&] { return all_started(mine); }, 60s)) std::_Exit(4);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // The child's input closed with the process: it exits first.
  const pid_t child = job_pid_in(dir / "child");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(mirbex::common::testing::wait_until([child] { return ended_or_gone(child); }, 60s));
  const auto recorded = mirbex::common::recorded_children(record);
  EXPECT_TRUE(tree::end_jobs(recorded, 60s).empty());
  for (const char* kind : kKinds) {
    const auto process = FoundProcess::of(job_pid_in(dir / kind));
    const bool gone = process.wait_gone();
    EXPECT_TRUE(gone) << kind << " outlived the job";
    if (!gone) (void)process.signal(SIGKILL);
  }
  fs::remove_all(dir);
}

// Starts `script` handed off (detached); the pid it writes to `file`.
pid_t start_handed_off(const fs::path& file, const std::string& script) {
  ChildCommand command{"/bin/sh",
                       {"-c", "echo $$ > '" + file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" +
                                  file.string() + "'; " + script}};
  if (!mirbex::common::spawn_detached(command)) return 0;
  if (!mirbex::common::testing::wait_until([&] { return job_pid_in(file) > 0; }, 60s)) return 0;
  return job_pid_in(file);
}

// A job that copies into what it starts every variable of ours a handed-off
// program holds has that still ended with the job: a hand-off is known by
// the server, never by what a job can read. The exit status for the death
// test: 0 when the copy was ended.
int copied_hand_off_left_running() {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const pid_t handed = start_handed_off(dir.path / "handed", "exec sleep 600");
  if (handed <= 0) return 3;
  const auto handed_process = FoundProcess::of(handed);
  const std::string copy = (dir.path / "copy").string();
  ChildCommand command{
      "/bin/sh",
      // (Each variable exported whole, one a line: a value with a space in
      // it, as a test run's own settings may hold, stays one word.)
      {"-c", "tr '\\0' '\\n' < /proc/" + std::to_string(handed) + "/environ | grep '^MIRBEX_' > '" + copy +
                 ".env'; while IFS= read -r kv; do export \"$kv\"; done < '" + copy +
                 ".env'; setsid sleep 600 >/dev/null 2>&1 & echo $! > '" + copy + ".tmp' && mv '" + copy +
                 ".tmp' '" + copy + "'"}};
  const bool ran = ran_to_its_end(command);
  (void)mirbex::common::end_adopted_orphans();
  const pid_t pid = job_pid_in(copy);
  const auto process = FoundProcess::of(pid);
  const bool ran_on = process.runs();
  (void)process.signal(SIGKILL);
  (void)handed_process.signal(SIGKILL);
  if (!ran || pid <= 0) return 4;
  return ran_on ? 5 : 0;
}

TEST(ChildJobTest, AJobThatCopiesAHandedOffProgramsEnvironmentIsStillEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        std::_Exit(copied_hand_off_left_running());
      },
      ::testing::ExitedWithCode(0), "");
}

// A program handed off is left alone by every job's end and by the ending
// of adopted orphans, whatever it keeps of its environment (here: none) and
// however early they come (before its program runs, its environment is the
// server's own). The exit status for the death test: 0 when it still runs.
int handed_off_program_ended() {
  mirbex::common::testing::TempDir dir("mirbex-child-job");
  const pid_t handed = start_handed_off(dir.path / "handed", "exec env -i sleep 600");
  if (handed <= 0) return 3;
  const auto handed_process = FoundProcess::of(handed);
  // Once it runs the sleep, with an empty environment.
  if (!mirbex::common::testing::wait_until(
          [handed] { return tree::read_proc_file("/proc/" + std::to_string(handed) + "/comm") == "sleep\n"; },
          60s))
    return 4;
  const bool ran = ran_to_its_end(ChildCommand{"/bin/sh", {"-c", "exit 0"}});
  (void)mirbex::common::end_adopted_orphans();
  const bool runs = handed_process.runs();
  (void)handed_process.signal(SIGKILL);
  if (!ran) return 5;
  return runs ? 0 : 6;
}

TEST(ChildJobTest, AProgramHandedOffOutlivesJobEndsAndTheOrphanSweepWhateverItsEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tree::become_subreaper()) std::_Exit(2);
        std::_Exit(handed_off_program_ended());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
