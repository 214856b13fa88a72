// Child processes: pipes, the clean environment, the time limit and
// cancellation killing the whole group, and no zombie left behind.

#include "mirbex/common/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace process_tree = mirbex::common::process_tree;
using mirbex::common::ChildCommand;
using mirbex::common::ChildProcess;
using mirbex::common::ChildStdio;
using mirbex::common::run_captured;

template <class T>
T run_child_test(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

ChildCommand sh_command(std::string script) { return ChildCommand{"/bin/sh", {"-c", std::move(script)}}; }

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t p = 0; in >> p;) out.push_back(p);
  return out;
}

TEST(ChildProcessTest, CapturesBothStreamsAndTheExitStatus) {
  const auto r = run_child_test(run_captured(sh_command("printf out; printf err >&2; exit 3"), std::nullopt));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "out");
  EXPECT_EQ(r->stderr_bytes, "err");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(r->signal.has_value());
}

TEST(ChildProcessTest, ReportsTheSignalThatEndedTheChild) {
  const auto r = run_child_test(run_captured(sh_command("kill -9 $$"), std::nullopt));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->exit_status.has_value());
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(ChildProcessTest, StandardInputIsEmptyAndTheCwdIsSet) {
  mirbex::common::testing::TempDir dir("mirbex-child");
  auto cmd = sh_command("cat; pwd");
  cmd.cwd = dir.path.string();
  const auto r = run_child_test(run_captured(cmd, std::chrono::milliseconds(10000)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, std::filesystem::canonical(dir.path).string() + "\n");
}

// A listening socket made without close-on-exec (as Asio makes them) stays
// the server's: the child holds only its three standard streams, so no port
// outlives the server in a child it started.
TEST(ChildProcessTest, NoDescriptorButTheStandardStreamsReachesTheChild) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 3);
  const auto r = run_child_test(run_captured(sh_command("ls /proc/$$/fd"), std::chrono::milliseconds(10000)));
  ::close(listener);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n");
}

TEST(ChildProcessTest, SecretsAreNeverPassedOnAndAddedVariablesAre) {
  ::setenv("JWT_SECRET", "s3cret", 1);
  ::setenv("MIRBEX_CHILD_TEST_REMOVED", "x", 1);
  auto cmd = sh_command("echo \"${JWT_SECRET-none} ${MIRBEX_CHILD_TEST_REMOVED-none} $ADDED\"");
  cmd.env = {{"ADDED", "yes"}, {"MIRBEX_LOCAL_API_TOKEN", "t"}};
  cmd.env_remove = {"MIRBEX_CHILD_TEST_REMOVED"};
  const auto r = run_child_test(run_captured(cmd, std::nullopt));
  ::unsetenv("JWT_SECRET");
  ::unsetenv("MIRBEX_CHILD_TEST_REMOVED");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "none none yes\n");
}

TEST(ChildProcessTest, AMissingProgramIsASpawnError) {
  const auto r = run_child_test(run_captured(ChildCommand{"mirbex-no-such-program-here"}, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, mirbex::common::ChildError::Kind::Spawn);
  EXPECT_FALSE(r.error().message.empty());
}

// The limit kills the child and what it started in the background.
TEST(ChildProcessTest, TimeLimitKillsTheWholeGroup) {
  mirbex::common::testing::TempDir dir("mirbex-child");
  const auto pids = dir.path / "pids";
  const auto r = run_child_test(run_captured(
      sh_command("sleep 30 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; sleep 30"),
      std::chrono::milliseconds(1500)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, mirbex::common::ChildError::Kind::TimedOut);
  const auto started = read_pids(pids);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t p : started) EXPECT_TRUE(mirbex::common::testing::wait_process_gone(p)) << p;
  // The child itself was reaped: it is no zombie of ours.
  EXPECT_EQ(::waitpid(started[1], nullptr, WNOHANG), -1);
}

// A program that leaves a child running with the pipes open (a server
// started with `&`) ends the run when it exits, without a limit: what it
// wrote is kept whole, also more than a pipe holds, and from a child that
// goes on writing only what the pipes held then. The child ends with the job.
TEST(ChildProcessTest, TheRunEndsWhenTheProgramExitsWhateverHoldsItsPipes) {
  struct Case {
    std::string script;
    int exit_status;
    std::string stdout_bytes;
    std::string stderr_bytes;
  };
  const Case cases[] = {
      {"sleep 100 & echo $! > PIDS; echo started", 0, "started\n", ""},
      {"sleep 100 >&2 & echo $! > PIDS; echo started; echo warned >&2; exit 4", 4, "started\n", "warned\n"},
      {"sleep 100 & echo $! > PIDS; head -c 300000 /dev/zero | tr '\\0' a", 0, std::string(300000, 'a'), ""},
      // (The shell exits once the writer has begun: it made the file.)
      {"echo started; (echo more; : > PIDS.on; while :; do echo more; done) & echo $! > PIDS; "
       "until [ -e PIDS.on ]; do :; done",
       0, "", ""},
  };
  for (const auto& c : cases) {
    mirbex::common::testing::TempDir dir("mirbex-child");
    const auto pids = dir.path / "pids";
    std::string script = c.script;
    for (auto at = script.find("PIDS"); at != std::string::npos;
         at = script.find("PIDS", at + pids.string().size()))
      script.replace(at, 4, pids.string());
    const auto r = run_child_test(run_captured(sh_command(script), std::nullopt));
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(r->exit_status, c.exit_status) << c.script;
    if (c.stdout_bytes.empty() && c.stderr_bytes.empty()) {
      // (The endless writer: what the pipe held, never up to the cap.)
      EXPECT_TRUE(r->stdout_bytes.starts_with("started\nmore\n")) << r->stdout_bytes.substr(0, 100);
      EXPECT_LT(r->stdout_bytes.size(), mirbex::common::kDefaultChildOutputCap);
    } else {
      EXPECT_EQ(r->stdout_bytes, c.stdout_bytes) << c.script;
      EXPECT_EQ(r->stderr_bytes, c.stderr_bytes) << c.script;
    }
    const auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 1u) << c.script;
    EXPECT_TRUE(mirbex::common::testing::wait_process_gone(started[0])) << c.script;
  }
}

// A caller on an executor that two threads run (the start-up sequence's, a
// test's runtime), one run after another: the exit and the end of the pipes
// of one run, seen by both threads at once, never end its waits together.
// Before the run had a strand of its own, about one run in a few hundred
// crashed in the cancel of the losing wait.
TEST(ChildProcessTest, ACallerOnAnExecutorOfTwoThreadsGetsEveryRunWhole) {
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto runs = [](int count) -> asio::awaitable<int> {
    int whole = 0;
    for (int i = 0; i < count; ++i) {
      const auto limit = i % 2 == 0 ? std::optional(std::chrono::milliseconds(60'000)) : std::nullopt;
      const auto r = co_await run_captured(sh_command("echo " + std::to_string(i)), limit);
      if (r.has_value() && r->exit_status == 0 && r->stdout_bytes == std::to_string(i) + "\n") ++whole;
    }
    co_return whole;
  };
  // The plain build is where the race shows: with the run off its strand,
  // 4 of 4 runs of this test crashed, at the 750th to 1,404th run. Under
  // AddressSanitizer (the sanitizer lane) it never did, in 13,000 runs: the
  // sanitizer's pace keeps the two threads from ending the waits together.
  // There the test is a short one, for what AddressSanitizer does see on a
  // run's path (a use of freed state): 100 runs.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRuns = 100;
#else
  constexpr int kRuns = 1500;
#endif
  auto whole = asio::co_spawn(io, runs(kRuns), asio::use_future);
  EXPECT_EQ(whole.get(), kRuns);
  guard.reset();
  for (auto& t : threads) t.join();
}

// A caller cancelled just as its program ends, over and over (a stop while
// tools finish): the cancel reaches the run, or the run has ended, and the
// caller gets either the whole run or Cancelled, never a crash. The caller
// runs on a strand of an executor that two threads run, as a task does.
TEST(ChildProcessTest, ACancelThatMeetsTheProgramsEndGivesTheRunOrCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto runs = [](int count) -> asio::awaitable<std::pair<int, int>> {
    int whole = 0;
    int cancelled = 0;
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
      asio::steady_timer soon(executor, std::chrono::microseconds(50 * (i % 40)));
      auto raced = co_await (run_captured(sh_command("echo x"), std::nullopt) ||
                             soon.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 1) {
        ++cancelled;  // the cancelled run has ended by now: its caller waited for it
        continue;
      }
      const auto& r = std::get<0>(raced);
      if (r.has_value() && r->stdout_bytes == "x\n") {
        ++whole;
      } else if (!r.has_value() && r.error().kind == mirbex::common::ChildError::Kind::Cancelled) {
        ++cancelled;
      }
    }
    co_return std::pair{whole, cancelled};
  };
  constexpr int kRuns = 800;
  auto counted = asio::co_spawn(asio::make_strand(io), runs(kRuns), asio::use_future).get();
  EXPECT_EQ(counted.first + counted.second, kRuns);
  guard.reset();
  for (auto& t : threads) t.join();
}

// A caller that is cancelled takes the child's group down with it, and
// learns that it was cancelled once nothing of the group runs any more (it
// may remove what the program wrote into next): with or without a time
// limit, a cancelled run never reports that its limit passed.
TEST(ChildProcessTest, CancellingTheCallerKillsTheGroupAndSaysCancelled) {
  for (const auto limit :
       {std::optional<std::chrono::milliseconds>{}, std::optional(std::chrono::milliseconds(30000))}) {
    mirbex::common::testing::TempDir dir("mirbex-child");
    const auto ready = dir.path / "ready";
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<std::expected<mirbex::common::ChildOutput, mirbex::common::ChildError>> result;
    std::vector<pid_t> running_at_return;
    auto record = [&](std::exception_ptr,
                      std::expected<mirbex::common::ChildOutput, mirbex::common::ChildError> r) {
      result = std::move(r);
      for (pid_t p : read_pids(ready))
        if (!mirbex::common::testing::process_gone(p)) running_at_return.push_back(p);
    };
    asio::co_spawn(io,
                   run_captured(sh_command("sleep 30 & echo $! > " + ready.string() + "; echo $$ >> " +
                                           ready.string() + "; sleep 30"),
                                limit),
                   asio::bind_cancellation_slot(cancel.slot(), std::move(record)));
    asio::steady_timer poll(io);
    std::function<void()> check = [&] {
      if (read_pids(ready).size() == 2) {
        cancel.emit(asio::cancellation_type::terminal);
        return;
      }
      poll.expires_after(std::chrono::milliseconds(5));
      poll.async_wait([&](auto) { check(); });
    };
    check();
    io.run_for(std::chrono::seconds(60));  // a failure bound: the run ends with its work
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, mirbex::common::ChildError::Kind::Cancelled);
    EXPECT_EQ(running_at_return, std::vector<pid_t>{});
    const auto started = read_pids(ready);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t p : started) EXPECT_TRUE(mirbex::common::testing::wait_process_gone(p)) << p;
    EXPECT_EQ(::waitpid(started[1], nullptr, WNOHANG), -1);
  }
}

// A stream may give exactly the cap; one byte more on either stream is
// OutputTooLarge, with what was read kept up to the cap (of the other stream,
// what had been read when the child was killed).
TEST(ChildProcessTest, OutputCapKeepsTheCapAndRefusesOneByteMore) {
  struct Case {
    std::string script;
    bool over;
    std::size_t stdout_size;
    std::size_t stderr_size;
  };
  const Case cases[] = {
      {"head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2", false, 5000, 5000},
      {"head -c 10 /dev/zero >&2; head -c 5001 /dev/zero", true, 5000, 10},
      {"head -c 10 /dev/zero; head -c 5001 /dev/zero >&2", true, 10, 5000},
  };
  for (const auto& c : cases) {
    auto cmd = sh_command(c.script + "; exit 4");
    cmd.output_cap = 5000;
    const auto r = run_child_test(run_captured(cmd, std::chrono::milliseconds(30000)));
    if (!c.over) {
      ASSERT_TRUE(r.has_value()) << c.script;
      EXPECT_EQ(r->exit_status, 4);
      EXPECT_EQ(r->stdout_bytes, std::string(c.stdout_size, '\0'));
      EXPECT_EQ(r->stderr_bytes, std::string(c.stderr_size, '\0'));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error().kind, mirbex::common::ChildError::Kind::OutputTooLarge) << c.script;
    EXPECT_EQ(r.error().message, "output passed 5000 bytes");
    const auto& kept = r.error().captured;
    EXPECT_EQ(std::max(kept.stdout_bytes.size(), kept.stderr_bytes.size()), 5000u) << c.script;
    EXPECT_LE(kept.stdout_bytes.size(), c.stdout_size) << c.script;
    EXPECT_LE(kept.stderr_bytes.size(), c.stderr_size) << c.script;
    EXPECT_FALSE(kept.exit_status.has_value());
  }
}

// A child that prints without end, on either stream, while a grandchild
// idles in the background: the run ends at the cap, as OutputTooLarge (at its
// limit it would end as a timeout), and the whole group is gone and reaped.
TEST(ChildProcessTest, EndlessOutputEndsAtTheCapWithTheGroupKilled) {
  for (const std::string redirect : {"", " >&2"}) {
    mirbex::common::testing::TempDir dir("mirbex-child");
    const auto pids = dir.path / "pids";
    auto cmd = sh_command("sleep 3600 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() +
                          "; while :; do echo endless; done" + redirect);
    cmd.output_cap = std::size_t{64} * 1024;
    const auto r = run_child_test(run_captured(cmd, std::chrono::milliseconds(60000)));
    ASSERT_FALSE(r.has_value()) << redirect;
    EXPECT_EQ(r.error().kind, mirbex::common::ChildError::Kind::OutputTooLarge) << redirect;
    const std::string& kept =
        redirect.empty() ? r.error().captured.stdout_bytes : r.error().captured.stderr_bytes;
    EXPECT_EQ(kept.size(), 64u * 1024u);
    EXPECT_TRUE(kept.starts_with("endless\nendless\n"));
    const auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t p : started) EXPECT_TRUE(mirbex::common::testing::wait_process_gone(p)) << p;
    EXPECT_EQ(::waitpid(started[1], nullptr, WNOHANG), -1);
  }
}

asio::awaitable<std::string> converse_with_child(pid_t* pid) {
  ChildCommand cmd{"/bin/sh", {"-c", "while read line; do echo \"got $line\"; done"}};
  cmd.stdin_mode = ChildStdio::Pipe;
  cmd.stderr_mode = ChildStdio::Inherit;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, cmd);
  if (!child) co_return "spawn failed";
  *pid = child->pid();
  co_await asio::async_write(*child->stdin_pipe(), asio::buffer(std::string("hello\n")), asio::use_awaitable);
  asio::streambuf buf;
  co_await asio::async_read_until(*child->stdout_pipe(), buf, '\n', asio::use_awaitable);
  std::istream in(&buf);
  std::string line;
  std::getline(in, line);
  co_return line;
}

// A long-lived child spoken to through its pipes; dropping it kills it.
TEST(ChildProcessTest, PipesCarryAConversationAndDroppingKills) {
  pid_t pid = 0;
  EXPECT_EQ(run_child_test(converse_with_child(&pid)), "got hello");
  ASSERT_GT(pid, 0);
  // (Its end runs off the loop that dropped it.)
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

asio::awaitable<int> exit_status_without_pipes() {
  ChildCommand cmd{"/bin/sh", {"-c", "exit 7"}};
  cmd.stdout_mode = ChildStdio::Null;
  cmd.stderr_mode = ChildStdio::Null;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, cmd);
  if (!child) co_return -1;
  EXPECT_EQ(child->stdout_pipe(), nullptr);
  const auto exit = co_await child->wait();
  EXPECT_TRUE(child->reaped());
  co_return exit.exit_status.value_or(-1);
}

TEST(ChildProcessTest, WaitReportsAnExitWithoutPipes) {
  EXPECT_EQ(run_child_test(exit_status_without_pipes()), 7);
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), 0 once gone.
char process_state(pid_t pid) {
  const std::string stat = process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

asio::awaitable<std::string> exit_seen_without_reaping() {
  ChildCommand cmd{"/bin/sh", {"-c", "exit 0"}};
  cmd.stdout_mode = ChildStdio::Null;
  cmd.stderr_mode = ChildStdio::Null;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, cmd);
  if (!child) co_return "spawn failed";
  const pid_t pid = child->pid();
  std::string seen;
  seen += child->has_exited() && process_state(pid) != 'Z' ? "early " : "";
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !child->has_exited(); ++i) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Seen exited, yet the id is still held by the unreaped child.
  seen += child->has_exited() ? "exited " : "running ";
  seen += child->reaped() ? "reaped " : "unreaped ";
  seen += process_state(pid) == 'Z' ? "zombie " : "gone ";
  (void)co_await child->end();
  seen += child->reaped() && process_state(pid) == '\0' ? "then reaped" : "still there";
  co_return seen;
}

TEST(ChildProcessTest, AnExitIsSeenWithoutReapingSoTheIdStaysTheChilds) {
  EXPECT_EQ(run_child_test(exit_seen_without_reaping()), "exited unreaped zombie then reaped");
}

// wait_exited tells how the child ended and leaves it a zombie until it is
// reaped; its status is the one wait() then reports.
asio::awaitable<std::string> exit_awaited_without_reaping(std::string script) {
  ChildCommand cmd{"/bin/sh", {"-c", std::move(script)}};
  cmd.stdout_mode = ChildStdio::Null;
  cmd.stderr_mode = ChildStdio::Null;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, cmd);
  if (!child) co_return "spawn failed";
  const pid_t pid = child->pid();
  const auto seen = co_await child->wait_exited();
  std::string out = seen.exit_status ? "code " + std::to_string(*seen.exit_status) : "";
  out += seen.signal ? "signal " + std::to_string(*seen.signal) : "";
  out += child->reaped() || process_state(pid) != 'Z' ? ", not held" : ", zombie";
  const auto reaped = co_await child->wait();
  out += reaped.exit_status == seen.exit_status && reaped.signal == seen.signal ? ", same" : ", differs";
  out += child->reaped() && process_state(pid) == '\0' ? ", reaped" : ", still there";
  co_return out;
}

TEST(ChildProcessTest, AnExitIsAwaitedWithoutReaping) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 3", "code 3, zombie, same, reaped"},
      {"kill -9 $$", "signal 9, zombie, same, reaped"},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(run_child_test(exit_awaited_without_reaping(script)), expected) << script;
  }
}

}  // namespace

namespace {
namespace held_starts {

ChildCommand quiet_true() {
  ChildCommand command{"/bin/true", {}};
  command.stdout_mode = ChildStdio::Null;
  command.stderr_mode = ChildStdio::Null;
  return command;
}

// Waits (on the spawner's own count, not on a time) until `n` starts wait
// for the hold.
bool starts_waiting(std::size_t n) {
  for (int i = 0; i < 1'000'000 && mirbex::common::child_starts_waiting() != n; ++i)
    std::this_thread::yield();
  return mirbex::common::child_starts_waiting() == n;
}

constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(1);

}  // namespace held_starts
}  // namespace

// A start asked for while the starts are held waits, on its caller's
// thread, until the hold is let go; the one child past the hold starts
// meanwhile, ahead of it.
TEST(ChildProcessTest, AHeldStartWaitsUntilTheChildPastTheHoldHasStarted) {
  using namespace held_starts;
  asio::io_context io;
  auto hold = mirbex::common::hold_child_starts(kNoLimit);
  std::atomic<bool> asked_started = false;
  std::optional<std::expected<ChildProcess, std::error_code>> asked;
  std::thread asker([&] {
    asked.emplace(ChildProcess::spawn(io.get_executor(), quiet_true()));
    asked_started = true;
  });
  ASSERT_TRUE(starts_waiting(1));
  auto first_command = quiet_true();
  first_command.past_hold = true;
  auto first = ChildProcess::spawn(io.get_executor(), first_command);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(asked_started.load());
  EXPECT_EQ(mirbex::common::child_starts_waiting(), 1u);
  hold.let_go();
  asker.join();
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(asked->has_value());
  EXPECT_EQ(mirbex::common::child_starts_waiting(), 0u);
}

// What the hold waits for may be begun by the first start that waits for
// it: that start runs it on its own thread, once, whether it was handed
// over before the start came or while it waited, and goes ahead once it let
// the hold go; the child it starts (past the hold) comes first.
TEST(ChildProcessTest, TheFirstHeldStartBeginsWhatTheHoldWaitsForOnItsOwnThreadOnce) {
  using namespace held_starts;
  for (const bool handed_before_the_start : {true, false}) {
    SCOPED_TRACE(handed_before_the_start ? "handed over before the start" : "handed over while it waits");
    asio::io_context io;
    const auto hold = std::make_shared<mirbex::common::ChildStartHold>(mirbex::common::hold_child_starts(kNoLimit));
    std::atomic<int> runs = 0;
    std::thread::id ran_on;
    std::optional<pid_t> first_pid;
    const auto first_wait = [&] {
      ++runs;
      ran_on = std::this_thread::get_id();
      auto command = quiet_true();
      command.past_hold = true;
      auto first = ChildProcess::spawn(io.get_executor(), command);
      if (first) first_pid = first->pid();
      hold->let_go();
    };
    if (handed_before_the_start) hold->when_waited_for(first_wait);
    std::thread::id asker_id;
    std::optional<std::expected<ChildProcess, std::error_code>> asked;
    std::thread asker([&] {
      asker_id = std::this_thread::get_id();
      asked.emplace(ChildProcess::spawn(io.get_executor(), quiet_true()));
    });
    if (!handed_before_the_start) {
      ASSERT_TRUE(starts_waiting(1));
      hold->when_waited_for(first_wait);
    }
    asker.join();
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(asked->has_value());
    ASSERT_TRUE(first_pid.has_value());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ran_on, asker_id);
    EXPECT_NE((*asked)->pid(), *first_pid);
    // A later start finds the hold let go: nothing runs again.
    EXPECT_TRUE(ChildProcess::spawn(io.get_executor(), quiet_true()).has_value());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(mirbex::common::child_starts_waiting(), 0u);
  }
}

// A hold let go (or dropped) before any start waited never runs what it was
// handed, nor does a later hold.
TEST(ChildProcessTest, AHoldLetGoBeforeAnyStartWaitedRunsNothingItWasHanded) {
  using namespace held_starts;
  asio::io_context io;
  std::atomic<int> runs = 0;
  {
    auto hold = mirbex::common::hold_child_starts(kNoLimit);
    hold.when_waited_for([&] { ++runs; });
    hold.let_go();
  }
  {
    const auto dropped = mirbex::common::hold_child_starts(kNoLimit);
    dropped.when_waited_for([&] { ++runs; });
  }
  auto later = mirbex::common::hold_child_starts(kNoLimit);
  later.let_go();
  EXPECT_TRUE(ChildProcess::spawn(io.get_executor(), quiet_true()).has_value());
  EXPECT_EQ(runs.load(), 0);
}

// The other order: a start asked for once the hold was let go (or dropped)
// waits for nothing; and a hold past its limit lets the start go ahead.
TEST(ChildProcessTest, AStartAfterTheHoldOrPastItsLimitGoesAhead) {
  using namespace held_starts;
  asio::io_context io;
  {
    auto hold = mirbex::common::hold_child_starts(kNoLimit);
    hold.let_go();
    EXPECT_TRUE(ChildProcess::spawn(io.get_executor(), quiet_true()).has_value());
  }
  { const auto dropped = mirbex::common::hold_child_starts(kNoLimit); }
  EXPECT_TRUE(ChildProcess::spawn(io.get_executor(), quiet_true()).has_value());
  const auto expired = mirbex::common::hold_child_starts(std::chrono::milliseconds(0));
  EXPECT_TRUE(ChildProcess::spawn(io.get_executor(), quiet_true()).has_value());
  EXPECT_EQ(mirbex::common::child_starts_waiting(), 0u);
}
