// Children started through spawn::Builder: what they run, what environment
// and standard input they get, and that nothing of them outlives a run that
// is abandoned (time limit, drop, cancellation), grandchildren that ignore
// SIGTERM included.

#include "mirbex/runtime/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>

#include "mirbex/common/search_path.hpp"
#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;
using mirbex::runtime::ResolvedCommand;
using mirbex::runtime::spawn::Builder;
using mirbex::runtime::spawn::Error;
using mirbex::runtime::spawn::force_kill_process_tree;

// A failed run comes back as text, "error: " and its message, so a caller's string comparison
// fails showing the cause and never reads the output of a run that has none. The 60 s limit ends a
// hung child with an error.
std::string spawn_stdout(const Builder& builder) {
  auto out = run_to_end(builder.output_within(std::chrono::seconds(60)));
  if (!out) return "error: " + out.error().message;
  return out->stdout_bytes;
}

// Reads numbers until extraction fails, so a file that does not exist yet gives an empty list.
// That lets tests poll it until its size is 2.
std::vector<pid_t> spawn_read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t p = 0; in >> p;) out.push_back(p);
  return out;
}

// A child that ignores SIGTERM, starts a grandchild that does too, writes
// both pids and sleeps.
std::string stubborn_family(const fs::path& pids) {
  // The file's order matters to callers: `$!` writes the grandchild first, then `$$` appends the
  // child. `exec` lets sleep keep the subshell's pid, and an ignored signal stays ignored across
  // it, so that pid names a sleep deaf to SIGTERM. The path stands in single quotes and must
  // contain none.
  return "trap '' TERM; (trap '' TERM; echo $$ > /dev/null; exec sleep 60) & echo $! > '" + pids.string() +
         "'; echo $$ >> '" + pids.string() + "'; sleep 60";
}

void expect_family_gone(const fs::path& pids) {
  const auto started = spawn_read_pids(pids);
  // Without this count an empty pids file would skip the loop below and pass. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(started.size(), 2u);
  for (pid_t p : started) EXPECT_TRUE(mirbex::common::testing::wait_process_gone(p, 60000)) << p;
}

class SpawnTest : public ::testing::Test {
 protected:
  // Two tests defer and publish a search path that no object here owns; resetting it keeps it from
  // reaching the next test.
  void TearDown() override { mirbex::common::testing_seam::reset_search_path(); }
};

TEST_F(SpawnTest, BareNamesAreResolvedOnTheSearchPathAndOtherProgramsRunUnchanged) {
  TempDir dir("mirbex-spawn");
  const auto tool = dir.path / "mirbex-spawn-tool";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before anything starts it.
  std::ofstream(tool) << "#!/bin/sh\necho tool\n";
  fs::permissions(tool, fs::perms::owner_all);
  mirbex::common::defer_search_path(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  mirbex::common::publish_search_path(dir.path.string() + ":/usr/bin:/bin");
  struct Case {
    std::string program;
    std::string runs;
  };
  // Only a bare name found in a listed folder becomes a full path. A name with a slash or
  // backslash, one found nowhere and the empty name stay as given.
  const Case cases[] = {
      {"mirbex-spawn-tool", tool.string()},
      {tool.string(), tool.string()},
      {"./relative/name", "./relative/name"},
      {"back\\slash", "back\\slash"},
      {"not-installed-anywhere", "not-installed-anywhere"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Builder::clean_cli(c.program).command().program, c.runs) << c.program;
  EXPECT_EQ(spawn_stdout(Builder::clean_cli("mirbex-spawn-tool")), "tool\n");
  // Not found anywhere: started by name, and the start fails as the system says.
  auto missing = run_to_end(Builder::clean_cli("not-installed-anywhere").output());
  // This has to stop the test: error() may not be called on a result that holds a value.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::Spawn);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(SpawnTest, StrippedVariablesAreAbsentAndVariablesSetAfterwardsArePresent) {
  ScopedEnv env;
  env.set("NODE_OPTIONS", "--inspect");
  env.set("CLAUDECODE", "1");
  env.set("JWT_SECRET", "server-secret");
  env.set("MIRBEX_SPAWN_KEPT", "kept");
  // `${X-unset}` prints "unset" only for an absent variable; one set to the empty string would
  // print as nothing. The output therefore tells a removed variable from a blanked one.
  const std::string show =
      "echo \"${NODE_OPTIONS-unset} ${CLAUDECODE-unset} ${JWT_SECRET-unset} ${MIRBEX_SPAWN_KEPT-unset} "
      "${NO_COLOR-unset} ${TERM-unset} ${EXTRA-unset}\"";
  struct Case {
    const char* name;
    Builder builder;
    std::string seen;
  };
  // NODE_OPTIONS is dropped from what the child inherits, but the value the resolved command
  // itself carries gets through.
  ResolvedCommand resolved{
      "/bin/sh", {"-c", show}, {{"NODE_OPTIONS", "--max-old-space-size=64"}, {"EXTRA", "x"}}};
  // Clearing comes before EXTRA is set, and EXTRA is all that is left: even the NO_COLOR and TERM
  // values a clean_cli child otherwise sees are gone.
  Builder cleared = Builder::clean_cli("/bin/sh");
  cleared.env_clear().env("EXTRA", "after-clear").args({"-c", show});
  Builder reset = Builder::clean_cli("/bin/sh");
  // The two names fare differently: CLAUDECODE set explicitly reaches the child, while JWT_SECRET
  // stays absent even then.
  reset.env("CLAUDECODE", "again").env("JWT_SECRET", "leak").args({"-c", show});
  // The words of `seen` follow the order in `show`, so "1 dumb" is NO_COLOR=1 and TERM=dumb.
  // Without clean_cli TERM is whatever this process has, hence the lookup at run time.
  Case cases[] = {
      {"plain", Builder("/bin/sh").args({"-c", show}).stdout_mode(mirbex::runtime::spawn::Stdio::Pipe),
       "unset unset unset kept unset " + std::string(std::getenv("TERM") ? std::getenv("TERM") : "unset") +
           " unset\n"},
      {"clean cli", Builder::clean_cli("/bin/sh").args({"-c", show}),
       "unset unset unset kept 1 dumb unset\n"},
      {"from resolved", Builder::from_resolved(resolved),
       "--max-old-space-size=64 unset unset kept unset " +
           std::string(std::getenv("TERM") ? std::getenv("TERM") : "unset") + " x\n"},
      {"cleared", cleared, "unset unset unset unset unset unset after-clear\n"},
      {"set again", reset, "unset again unset kept 1 dumb unset\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_stdout(c.builder), c.seen) << c.name;
}

// A child never reads the server's standard input, whatever it asks for:
// with this process's input held open as a pipe, a child that reads its
// input to the end finishes at once.
TEST_F(SpawnTest, AChildNeverReadsTheServersStandardInput) {
  // The write end stays open in this process during both runs, so a `cat` reading this pipe would
  // never meet the end of its input and would run into the 60 s limit.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ResolvedCommand resolved{"/bin/sh", {"-c", "cat; echo done"}, {}};
  // One child asks for Inherit outright, the resolved one says nothing about its input; both must
  // find it already at its end.
  Builder asks_inherit("/bin/sh");
  asks_inherit.args({"-c", "cat; echo done"}).stdin_mode(mirbex::runtime::spawn::Stdio::Inherit);
  const auto from_resolved =
      run_to_end(Builder::from_resolved(resolved).output_within(std::chrono::seconds(60)));
  const auto inherit = run_to_end(asks_inherit.output_within(std::chrono::seconds(60)));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  // Results are checked only after standard input is restored and the pipe closed, since a failed
  // ASSERT returns at once and would leave the pipe in place for later tests.
  ASSERT_TRUE(from_resolved.has_value()) << static_cast<int>(from_resolved.error().kind);
  EXPECT_EQ(from_resolved->stdout_bytes, "done\n");
  ASSERT_TRUE(inherit.has_value()) << static_cast<int>(inherit.error().kind);
  EXPECT_EQ(inherit->stdout_bytes, "done\n");
}

TEST_F(SpawnTest, ATimeLimitKillsTheWholeGroupAndSaysTimedOut) {
  TempDir dir("mirbex-spawn");
  const auto pids = dir.path / "pids";
  Builder family("/bin/sh");
  family.args({"-c", stubborn_family(pids)});
  // The limit must leave the shell time to write both pids, because expect_family_gone fails on
  // fewer than two.
  auto out = run_to_end(family.output_within(std::chrono::milliseconds(500)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Error::Kind::TimedOut);
  expect_family_gone(pids);
}

// The cap set on the builder holds for both runs, with or without a time
// limit; the family printing without end is gone with the run.
TEST_F(SpawnTest, AMemoryLimitHoldsTheChildsDataMemory) {
  // The limit as the child sees it (ulimit -d counts KiB), and its effect:
  // an allocation past it fails in the child, one below it goes through.
  Builder limited = Builder::clean_cli("/bin/sh");
  // 256 << 20 is 268435456 bytes; divided by 1024 that is the 262144 KiB expected below.
  limited.args({"-c", "ulimit -d"}).memory_limit(std::uint64_t{256} << 20);
  EXPECT_EQ(spawn_stdout(limited), "262144\n");
  rlimit own{};
  // Children inherit resource limits, so "unlimited" can be expected only where this process has
  // no soft limit of its own.
  if (::getrlimit(RLIMIT_DATA, &own) == 0 && own.rlim_cur == RLIM_INFINITY) {
    Builder unlimited = Builder::clean_cli("/bin/sh");
    unlimited.args({"-c", "ulimit -d"});
    EXPECT_EQ(spawn_stdout(unlimited), "unlimited\n");  // none unless asked for
  }
  // Skipping ends the test here; the `ulimit` checks above have already counted.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script =
      "import sys\ntry:\n  b = bytearray(int(sys.argv[1]) << 20)\n  print('kept')\nexcept MemoryError:\n  "
      "print('refused')\n";
  // Under a 128 MiB cap 512 MiB cannot fit, while 16 MiB leaves room for the interpreter's own
  // data. With `-c`, the size is sys.argv[1].
  for (const auto& [mib, expected] : {std::pair{"512", "refused\n"}, std::pair{"16", "kept\n"}}) {
    Builder python = Builder::clean_cli("/usr/bin/python3");
    python.args({"-c", script, mib}).memory_limit(std::uint64_t{128} << 20);
    EXPECT_EQ(spawn_stdout(python), expected) << mib << " MiB";
  }
}

TEST_F(SpawnTest, AnOutputCapEndsAnEndlessRunAndKillsTheGroup) {
  // Both ways of running are covered, each with a fresh folder so that no pids are left over from
  // the other.
  for (const bool within : {false, true}) {
    TempDir dir("mirbex-spawn");
    const auto pids = dir.path / "pids";
    Builder family("/bin/sh");
    // Both pids are written before the endless loop starts, so they are on file before the cap can
    // be reached. The order is again grandchild, then child.
    family
        .args({"-c", "trap '' TERM; (trap '' TERM; exec sleep 60) & echo $! > '" + pids.string() +
                         "'; echo $$ >> '" + pids.string() + "'; while :; do echo more; done"})
        .stdout_mode(mirbex::runtime::spawn::Stdio::Pipe)
        .output_cap(4096);
    auto out =
        within ? run_to_end(family.output_within(std::chrono::seconds(60))) : run_to_end(family.output());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, Error::Kind::OutputTooLarge);
    // The error carries what was read up to the cap, cut to the byte: "more" and its newline are 5
    // bytes, so 4096 is 819 whole lines (4095 bytes) and one "m".
    EXPECT_EQ(out.error().captured.stdout_bytes.size(), 4096u);
    expect_family_gone(pids);
  }
}

// The path is taken by value so that the coroutine frame owns its copy. Returns 0 when the family
// was up at the drop, -1 when the start failed, -2 when the pids never appeared.
boost::asio::awaitable<int> spawn_and_drop(fs::path pids) {
  Builder family("/bin/sh");
  family.args({"-c", stubborn_family(pids)});
  auto child = family.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return -1;
  // Dropping the handle earlier could come before the grandchild exists, and the test would then
  // prove nothing about the group.
  const bool both = mirbex::common::testing::wait_until([&] { return spawn_read_pids(pids).size() == 2; });
  co_return both ? 0 : -2;
}  // the handle goes here, before the child was waited for

TEST_F(SpawnTest, DroppingTheHandleKillsTheWholeGroup) {
  TempDir dir("mirbex-spawn");
  const auto pids = dir.path / "pids";
  EXPECT_EQ(run_to_end(spawn_and_drop(pids)), 0);
  expect_family_gone(pids);
}

TEST_F(SpawnTest, ACancelledRunKillsTheWholeGroupAndIsNotATimeOut) {
  TempDir dir("mirbex-spawn");
  const auto pids = dir.path / "pids";
  Builder family("/bin/sh");
  family.args({"-c", stubborn_family(pids)});
  // The cancellation waits for both pids, so the whole family is running when it arrives.
  auto run = mirbex::common::testing::run_cancelled_when(family.output(),
                                                         [&] { return spawn_read_pids(pids).size() == 2; });
  ASSERT_TRUE(run.signalled);
  ASSERT_TRUE(run.ended);
  // Two layers are unwrapped: the outer value says the run delivered a result at all, the inner
  // one whether that result is output or an error.
  ASSERT_TRUE(run.value.has_value());
  ASSERT_FALSE(run.value->has_value());
  EXPECT_EQ(run.value->error().kind, Error::Kind::Cancelled);
  expect_family_gone(pids);
}

TEST_F(SpawnTest, ForceKillSignalsTheGroupOrOnlyThePid) {
  TempDir dir("mirbex-spawn");
  struct Case {
    const char* name;
    bool pass_group;
    std::optional<std::uint32_t> fixed_group;
    bool grandchild_dies;
  };
  // To kill(), group 0 would mean the caller's own group and a negated 1 every process, so both
  // must act like no group: the child dies, the grandchild lives.
  const Case cases[] = {
      {"the child's group", true, std::nullopt, true},
      {"no group", false, std::nullopt, false},
      {"group 0", false, 0u, false},
      {"group 1", false, 1u, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file per case, since the wait below would otherwise be satisfied at once by the previous
    // family's pids.
    const auto pids = dir.path / ("pids-" + std::to_string(n++));
    // Declared before the child handle, so it is destroyed after it.
    boost::asio::io_context io;
    Builder family("/bin/sh");
    family.args({"-c", stubborn_family(pids)});
    auto child = family.spawn(io.get_executor());
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return spawn_read_pids(pids).size() == 2; }));
    const auto started = spawn_read_pids(pids);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // The child leads its own process group, so its pid is also the group's id.
    const auto group = c.pass_group ? std::optional<std::uint32_t>(pid) : c.fixed_group;
    EXPECT_TRUE(force_kill_process_tree(pid, group).has_value());
    // started[1] is the child, which dies in each case; started[0] is the grandchild, whose fate
    // depends on the group.
    EXPECT_TRUE(mirbex::common::testing::wait_process_gone(started[1], 60000));
    if (c.grandchild_dies) {
      EXPECT_TRUE(mirbex::common::testing::wait_process_gone(started[0], 60000));
    } else {
      // The survivor ignores SIGTERM and would sleep on after the test, so it is killed by hand
      // once seen alive.
      EXPECT_FALSE(mirbex::common::testing::process_gone(started[0]));
      (void)mirbex::common::testing::FoundProcess::of(started[0]).signal(SIGKILL);
    }
    // Gone already: still a success.
    EXPECT_TRUE(force_kill_process_tree(pid, group).has_value());
  }
  // Ids that would name this process's group or every process are refused.
  EXPECT_FALSE(force_kill_process_tree(0, std::nullopt).has_value());
  // As a signed 32-bit pid this value is -1.
  EXPECT_FALSE(force_kill_process_tree(0xFFFFFFFFu, std::nullopt).has_value());
}

// A program asked for its version that never answers is cut off.
TEST_F(SpawnTest, VersionQueriesHaveATimeLimit) {
  TempDir dir("mirbex-spawn");
  const auto answers = dir.path / "answers";
  const auto hangs = dir.path / "hangs";
  // Echoing `$1` shows that query_version itself adds the `--version` argument.
  std::ofstream(answers) << "#!/bin/sh\necho \"v24.11.0 $1\"\n";
  std::ofstream(hangs) << "#!/bin/sh\nexec sleep 60\n";
  for (const auto& p : {answers, hangs}) fs::permissions(p, fs::perms::owner_all);
  const auto answered =
      run_to_end(mirbex::runtime::spawn::query_version(Builder::clean_cli(answers.string())));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->stdout_bytes, "v24.11.0 --version\n");
  const auto hung = run_to_end(mirbex::runtime::spawn::query_version(Builder::clean_cli(hangs.string()),
                                                                     std::chrono::milliseconds(300)));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, Error::Kind::TimedOut);
}

TEST_F(SpawnTest, ChildrenWaitForAPendingSearchPath) {
  // Five minutes is far beyond the 50 ms run below, so the deadline passing cannot be what lets
  // the child start.
  mirbex::common::defer_search_path(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  Builder show("/bin/sh");
  show.args({"-c", "printf %s \"$PATH\""});
  // Empty means the run has not completed, which differs from completed with an error. It is
  // declared before `io` because the handler writes to it.
  std::optional<std::expected<mirbex::runtime::spawn::Output, Error>> seen;
  boost::asio::io_context io;
  auto record = [&](std::exception_ptr, std::expected<mirbex::runtime::spawn::Output, Error> r) {
    seen = std::move(r);
  };
  boost::asio::co_spawn(io, show.output(), record);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(seen.has_value());  // still waiting for the search path
  mirbex::common::publish_search_path("/widened/bin:/usr/bin:/bin");
  // A context that ran out of work counts as stopped, and run() would return at once without this.
  io.restart();
  io.run();
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->has_value());
  // `printf %s` adds no newline, so the child's PATH must equal the published text exactly.
  EXPECT_EQ((*seen)->stdout_bytes, "/widened/bin:/usr/bin:/bin");
}

}  // namespace
