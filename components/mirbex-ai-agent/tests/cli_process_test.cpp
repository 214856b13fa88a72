// Agent children as real processes: launch (environment layers, working
// folder, failures), standard error, exit watch and the stop sequence, with
// the child's process group checked empty afterwards.

#include "mirbex/ai_agent/capability/cli_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "process_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using common::testing::run_to_end;
using mirbex::ai_agent::testing::group_emptied;
using mirbex::ai_agent::testing::living_group_members;
using mirbex::ai_agent::testing::read_to_end;
using mirbex::ai_agent::testing::run_within;
using mirbex::ai_agent::testing::wait_group_empty;
namespace asio = boost::asio;
using std::chrono::milliseconds;

CommandSpec shell(std::string script) {
  return CommandSpec{"sh", {"-c", std::move(script)}, {}, std::nullopt};
}

// Starts `spec`, or fails the test.
// (No aggregate made on the spot in the awaiting statement: GCC 12 rule 1,
// task.hpp.)
asio::awaitable<std::shared_ptr<CliAgentProcess>> start_in(CommandSpec spec, std::filesystem::path data_dir) {
  std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
      std::unexpected(AgentError::internal(""));
  process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), std::move(data_dir));
  if (!process.has_value()) throw std::runtime_error(process.error().to_string());
  co_return std::move(*process);
}

asio::awaitable<std::shared_ptr<CliAgentProcess>> start(CommandSpec spec) {
  std::filesystem::path data_dir = "/tmp";
  co_return co_await start_in(std::move(spec), std::move(data_dir));
}

// What the child printed on its standard output.
asio::awaitable<std::string> output_from(std::shared_ptr<CliAgentProcess> process) {
  std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
  stdio = co_await process->take_stdio();
  stdio->first.close();
  co_return co_await read_to_end(stdio->second);
}

TEST(StderrTail, LastLines) {
  StderrTail tail;
  for (const auto* line : {"a", "b", "", "c"}) tail.append_line(line);
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {3, "b\n\nc"}, {10, "a\nb\n\nc"}, {0, ""}, {1, "c"}};
  for (const auto& [lines, expected] : cases) EXPECT_EQ(tail.peek(lines), expected) << lines;

  EXPECT_EQ(tail.take(), "a\nb\n\nc\n");
  EXPECT_EQ(tail.peek(32), "");
  tail.append_line("");
  tail.append_line("");
  EXPECT_EQ(tail.peek(32), "");  // nothing but line breaks
  tail.append_line("x");
  tail.clear();
  EXPECT_EQ(tail.take(), "");
}

TEST(StderrTail, DropsTheOldestBytesWithoutSplittingACharacter) {
  StderrTail tail;
  // 2 + 8190 bytes and the line break: one byte too many, inside the "é".
  tail.append_line("\xc3\xa9" + std::string(8190, 'x'));
  EXPECT_EQ(tail.take(), std::string(8190, 'x') + "\n");
}

TEST(CliAgentProcess, PreviewShowsNamesAndCountsOnly) {
  const std::vector<std::pair<CommandSpec, std::string>> cases = {
      {CommandSpec{"claude", {}, {}, std::nullopt},
       "program=claude args=0 explicit_env_keys=0 explicit_env_key_names=[] cwd=<inherit>"},
      {CommandSpec{"/opt/agent", {"--api-key", "sk-secret"}, {{"API_KEY", "v1"}, {"MODE", "x"}}, "/work"},
       R"(program=/opt/agent args=2 explicit_env_keys=2 explicit_env_key_names=["API_KEY", "MODE"] cwd=/work)"},
  };
  for (const auto& [spec, preview] : cases) EXPECT_EQ(CliAgentProcess::sdk_spawn_preview(spec), preview);
}

TEST(CliAgentProcess, EnvironmentLayers) {
  common::testing::ScopedEnv env;
  env.set("MIRBEX_TEST_SERVER_ONLY", "server");
  env.set("NODE_DEBUG", "server-debug");
  env.set("NODE_OPTIONS", "--server");
  env.set("npm_config_cache", "/server");
  env.set("JWT_SECRET", "server-secret");
  auto spec = CommandSpec{
      "python3", {"-c", "import json, os; print(json.dumps(dict(os.environ)))"}, {}, std::nullopt};
  spec.env = {{"NODE_OPTIONS", "--spec"}, {"BUN_TMPDIR", "/spec-tmp"}, {"TWICE", "1"}, {"TWICE", "2"}};
  auto work = [](CommandSpec spec) -> asio::awaitable<std::string> {
    std::filesystem::path data_dir = "/data";
    auto process = co_await start_in(std::move(spec), std::move(data_dir));
    co_return co_await output_from(std::move(process));
  };
  const auto printed = run_to_end(work(std::move(spec)));
  const auto child = common::json::parse(printed);
  ASSERT_TRUE(child.has_value()) << printed;
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"MIRBEX_TEST_SERVER_ONLY", "server"},  // the server's own variables pass
      {"NODE_DEBUG", std::nullopt},           // removed for agents
      {"npm_config_cache", std::nullopt},
      {"JWT_SECRET", std::nullopt},  // the server's secrets never
      {"NODE_OPTIONS", "--spec"},    // the spec may set a removed name again
      {"BUN_INSTALL_CACHE_DIR", "/data/bun-cache"},
      {"BUN_TMPDIR", "/spec-tmp"},  // the spec wins over the package folders
      {"TWICE", "2"},
  };
  for (const auto& [name, value] : expected) {
    const auto found = child->find(name);
    EXPECT_EQ(found == child->end() ? std::nullopt : std::optional<std::string>(found->get<std::string>()),
              value)
        << name;
  }
  EXPECT_TRUE(child->contains("PATH"));
}

TEST(CliAgentProcess, WorkingFolder) {
  common::testing::TempDir dir;
  const auto file = dir.path / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::optional<std::string> cwd;
    std::string expected;  // the printed folder, or the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::filesystem::current_path().string()},
      {dir.path.string(), dir.path.string()},
      {"  \t", "Bad request: Workspace directory is empty"},
      {file.string(), "Workspace path is unavailable during execution: " + file.string()},
      {(dir.path / "gone").string(),
       "Workspace path is unavailable during execution: " + (dir.path / "gone").string()},
  };
  for (const auto& c : cases) {
    auto spec = CommandSpec{"python3", {"-c", "import os; print(os.getcwd(), end='')"}, {}, c.cwd};
    auto work = [](CommandSpec spec) -> asio::awaitable<std::string> {
      std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
          std::unexpected(AgentError::internal(""));
      std::filesystem::path data_dir = "/tmp";
      process = co_await CliAgentProcess::spawn_for_sdk(spec, std::move(data_dir));
      if (!process.has_value()) co_return process.error().to_string();
      co_return co_await output_from(std::move(*process));
    };
    EXPECT_EQ(run_to_end(work(std::move(spec))), c.expected) << c.cwd.value_or("<none>");
  }
}

TEST(CliAgentProcess, ProgramThatCannotStart) {
  common::testing::LogCapture log("mirbex_ai_agent");
  auto work = []() -> asio::awaitable<std::string> {
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    CommandSpec spec{"/nonexistent/agent", {}, {{"KEY", "v"}}, {}};
    std::filesystem::path data_dir = "/tmp";
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), std::move(data_dir));
    co_return process.has_value() ? std::string("started") : process.error().to_string();
  };
  EXPECT_EQ(
      run_to_end(work()),
      "Internal error: Failed to spawn CLI process 'program=/nonexistent/agent args=0 explicit_env_keys=1 "
      "explicit_env_key_names=[\"KEY\"] cwd=<inherit>': No such file or directory");
  EXPECT_EQ(log.count("Failed to spawn CLI process"), 1);
}

TEST(CliAgentProcess, PipesStderrAndExit) {
  common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::warn);
  // A blank line, then 10,000 bytes in one line with a two-byte character
  // where the tail is cut.
  const std::string script =
      "import sys; sys.stdin.read(); w = sys.stderr.write; w('   \\n'); "
      "w('a' * 1808 + '\\u00e9' + 'b' * 8190 + '\\n'); sys.exit(3)";
  auto work = [](std::string script) -> asio::awaitable<void> {
    CommandSpec spec{"python3", {"-c", script}, {}, std::nullopt};
    auto process = co_await start(std::move(spec));
    EXPECT_EQ(process->process_group(), process->pid());
    EXPECT_EQ(::getpgid(static_cast<pid_t>(process->pid())), static_cast<pid_t>(process->pid()));
    EXPECT_FALSE(process->exit_status().has_value());
    std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
    stdio = co_await process->take_stdio();
    EXPECT_TRUE(stdio.has_value());
    std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> again;
    again = co_await process->take_stdio();
    EXPECT_FALSE(again.has_value());
    stdio.reset();  // the child reads the end of its input

    std::optional<ExitStatus> status;
    status = co_await process->wait_for_exit();
    EXPECT_EQ(exit_status_text(status.value_or(ExitStatus{})), "exit code 3");
    status = co_await process->wait_for_exit();  // known: at once
    EXPECT_EQ(process->exit_status().value_or(ExitStatus{}).exit_status, 3);

    co_await process->wait_stderr_end(std::chrono::seconds(60));
    std::string tail;
    tail = co_await process->peek_stderr_tail(1);
    EXPECT_EQ(tail, std::string(8190, 'b'));
    tail = co_await process->take_stderr();
    EXPECT_EQ(tail, std::string(8190, 'b') + "\n");
    tail = co_await process->peek_stderr_tail(32);
    EXPECT_EQ(tail, "");
  };
  run_to_end(work(script));
  EXPECT_EQ(log.count("CLI process stderr"), 1);  // the blank line is kept, not logged
}

// The stop sequence on children that end in different ways; nothing of the
// child's group is left afterwards.
TEST(CliAgentProcess, StopSequence) {
  struct Case {
    std::string name;
    std::string script;
    bool exit_first;  // wait for the child's own exit before the stop
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::vector<Case> cases = {
      {"ends at end of input",
       "read x",
       false,
       {"Stdin closed", "CLI process exited gracefully"},
       {"SIGKILL"}},
      {"already gone", "exit 0", true, {"Stdin closed", "CLI process exited gracefully"}, {"SIGKILL"}},
      {"ignores end of input, with a helper",
       "sleep 1000 & exec sleep 1000",
       false,
       {"Grace period expired, sending SIGKILL", "SIGKILL sent successfully"},
       {"exited gracefully"}},
      // The helper it leaves in its group goes too.
      {"ends at end of input, leaving a helper",
       "sleep 1000 >/dev/null 2>&1 & read x",
       false,
       {"CLI process exited gracefully", "Killed processes left in the agent's process group"},
       {"Grace period expired"}},
  };
  for (const auto& c : cases) {
    common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::debug);
    auto work = [](Case c) -> asio::awaitable<pid_t> {
      auto spec = shell(c.script);
      auto process = co_await start(std::move(spec));
      if (c.exit_first) {
        std::optional<ExitStatus> status;
        status = co_await process->wait_for_exit();
      }
      std::expected<void, AgentError> stopped;
      stopped = co_await process->kill(milliseconds(500));
      EXPECT_TRUE(stopped.has_value()) << c.name;
      // Nothing of the group runs once the stop returned: a start of the same
      // agent right after it meets nothing of this one.
      EXPECT_TRUE(living_group_members(static_cast<pid_t>(process->pid())).empty()) << c.name;
      co_return static_cast<pid_t>(process->pid());
    };
    const pid_t pid = run_within(work(c));
    EXPECT_TRUE(wait_group_empty(pid)) << c.name;
    for (const auto& text : c.logged) EXPECT_TRUE(log.contains(text)) << c.name << ": " << text;
    for (const auto& text : c.not_logged) EXPECT_FALSE(log.contains(text)) << c.name << ": " << text;
  }
}

// Waits for the child's exit in slices, as the process registry's watch does.
asio::awaitable<void> wait_for_exit_in_slices(ExitWatch watch) {
  bool exited = false;
  while (!exited) exited = co_await watch.wait_within(std::chrono::hours(1));
}

// A wait for the exit that is cancelled (its task group stopping with the
// server) ends as a cancelled task, not as a failed one.
TEST(CliAgentProcess, ACancelledWaitForTheExitEndsCancelled) {
  common::testing::LogCapture log("mirbex_common::task");
  auto work = []() -> asio::awaitable<common::async::TaskOutcome> {
    auto spec = shell("exec sleep 1000");
    auto process = co_await start(std::move(spec));
    asio::any_io_executor executor;
    executor = co_await asio::this_coro::executor;
    auto watch = common::async::spawn(executor, wait_for_exit_in_slices(process->exit_watch()), "exit-wait");
    watch.cancel();
    common::async::TaskOutcome outcome = common::async::TaskOutcome::Running;
    outcome = co_await watch.join();
    std::expected<void, AgentError> stopped;
    stopped = co_await process->kill(milliseconds(500));
    EXPECT_TRUE(stopped.has_value());
    co_return outcome;
  };
  EXPECT_EQ(run_within(work()), common::async::TaskOutcome::Cancelled);
  EXPECT_FALSE(log.contains("task failed")) << log.text();
}

// A handle released without a stop (a failed handshake, an abandoned test)
// takes the agent's whole group with it.
TEST(CliAgentProcess, ReleasedWithoutStopKillsTheGroup) {
  auto work = []() -> asio::awaitable<bool> {
    pid_t pid = 0;
    {
      auto spec = shell("sleep 1000 >/dev/null 2>&1 & exec sleep 1000");
      auto process = co_await start(std::move(spec));
      std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
      stdio = co_await process->take_stdio();
      pid = static_cast<pid_t>(process->pid());
    }
    // Looked at while the exit watcher still runs.
    co_return co_await group_emptied(pid, std::chrono::seconds(60));
  };
  EXPECT_TRUE(run_within(work()));
}

TEST(ForceKill, SmallGroupIdsSignalThePidOnly) {
  auto work = []() -> asio::awaitable<std::size_t> {
    auto spec = shell("sleep 1000 & exec sleep 1000");
    auto process = co_await start(std::move(spec));
    const auto pid = process->pid();
    EXPECT_TRUE(common::testing::wait_until(
        [pid] { return living_group_members(static_cast<pid_t>(pid)).size() == 2; }));
    for (const std::uint32_t group : {0u, 1u}) {
      EXPECT_TRUE(force_kill(pid, group).has_value());
    }
    std::optional<ExitStatus> status;
    status = co_await process->wait_for_exit();
    EXPECT_EQ(exit_status_text(status.value_or(ExitStatus{})), "signal 9");
    // The helper lives on until the handle goes.
    co_return living_group_members(static_cast<pid_t>(pid)).size();
  };
  EXPECT_EQ(run_to_end(work()), 1u);
}

// A process and group already gone count as killed. The id is one no
// process can ever hold (every pid lies below the kernel's highest pid_max),
// so the kills cannot reach a process beside the test.
TEST(ForceKill, GoneProcessAndGroupCountAsKilled) {
  common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::debug);
  constexpr std::uint32_t kNeverAPid = 4'194'304;
  EXPECT_TRUE(force_kill(kNeverAPid, kNeverAPid).has_value());
  EXPECT_TRUE(log.contains("Process group already exited before SIGKILL"));
  EXPECT_TRUE(log.contains("Process already exited before SIGKILL"));
}

// '\0' once no process has the id.
char cli_proc_state(pid_t pid) {
  const auto stat = ai_agent::testing::read_proc_stat(std::filesystem::path("/proc") / std::to_string(pid));
  return stat ? stat->state : '\0';
}

// An agent whose exit has been seen and published stays an unreaped zombie,
// so its pid and group number are still its own when the group kill that
// follows its graceful exit takes what it left running; it is reaped only
// after that, and a kill asked for then signals nothing.
TEST(CliAgentProcess, AnExitedAgentIsHeldUnreapedUntilItsGroupIsKilled) {
  common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::debug);
  auto work = []() -> asio::awaitable<std::string> {
    auto spec = shell("sleep 1000 >/dev/null 2>&1 & exit 0");
    auto process = co_await start(std::move(spec));
    const auto pid = static_cast<pid_t>(process->pid());
    std::optional<ExitStatus> status;
    status = co_await process->wait_for_exit();
    std::string out = exit_status_text(status.value_or(ExitStatus{}));
    out += cli_proc_state(pid) == 'Z' ? ", held" : ", let go";
    out += living_group_members(pid).size() == 1 ? ", helper runs" : ", no helper";
    std::expected<void, AgentError> stopped;
    stopped = co_await process->kill(milliseconds(500));
    out += stopped.has_value() ? ", stopped" : ", failed";
    bool gone = living_group_members(pid).empty();
    out += gone ? ", group gone" : ", group left";
    const auto unheld = [pid] { return cli_proc_state(pid) == '\0'; };
    gone = co_await ai_agent::testing::eventually(unheld, std::chrono::seconds(60));
    out += gone ? ", reaped" : ", still held";
    out += process->force_kill().has_value() ? ", killed" : ", kill failed";
    co_return out;
  };
  EXPECT_EQ(run_within(work()), "exit code 0, held, helper runs, stopped, group gone, reaped, killed");
  EXPECT_TRUE(log.contains("Killed processes left in the agent's process group"));
  EXPECT_TRUE(log.contains("Process already exited before SIGKILL"));
  EXPECT_FALSE(log.contains("SIGKILL sent")) << log.text();
}

}  // namespace
