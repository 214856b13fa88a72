// The agent process registry file: its text, its read rules, corrupt files,
// replacement, masked command lines, and the watch that removes an entry
// once nothing of the agent's process tree runs.

#include "mirbex/ai_agent/manager/process_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/run_mark.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "process_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::process_registry;
using common::testing::run_to_end;
using common::testing::TempDir;
using mirbex::ai_agent::testing::eventually;
namespace asio = boost::asio;
using std::chrono::milliseconds;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

RegisteredAgentProcess entry(std::uint32_t pid) {
  return RegisteredAgentProcess{pid, pid, "c-" + std::to_string(pid), "acp", "claude", "/bin/agent --x",
                                1000};
}

std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(root / "runtime")) {
    if (e.path().filename().string().starts_with("agent-process-registry.json.corrupt-"))
      out.push_back(e.path());
  }
  return out;
}

TEST(ProcessRegistry, FileText) {
  TempDir root;
  ASSERT_TRUE(register_agent_process(root.path, entry(4242)).has_value());
  // Without the optional keys.
  ASSERT_TRUE(register_agent_process(root.path, RegisteredAgentProcess{7, std::nullopt, "c-7", "acp",
                                                                       std::nullopt, std::nullopt, 5})
                  .has_value());
  // Registered again: moved to the end with its new values.
  auto again = entry(4242);
  again.conversation_id = "c-new";
  ASSERT_TRUE(register_agent_process(root.path, again).has_value());

  const auto path = registry_path(root.path);
  EXPECT_EQ(file_text(path), R"({
  "version": 1,
  "processes": [
    {
      "pid": 7,
      "conversation_id": "c-7",
      "agent_type": "acp",
      "registered_at_ms": 5
    },
    {
      "pid": 4242,
      "process_group_id": 4242,
      "conversation_id": "c-new",
      "agent_type": "acp",
      "backend": "claude",
      "command_preview": "/bin/agent --x",
      "registered_at_ms": 1000
    }
  ]
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(unregister_agent_process(root.path, 7).has_value());
  ASSERT_TRUE(unregister_agent_process(root.path, 4242).has_value());
  EXPECT_EQ(file_text(path), "{\n  \"version\": 1,\n  \"processes\": []\n}");
}

// What is read from an existing file, and how it is written back.
TEST(ProcessRegistry, ReadRules) {
  const std::string kept = R"({"pid":1,"conversation_id":"c","agent_type":"acp","registered_at_ms":2})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":7,"processes":[]})", R"({"version":7,"processes":[)"},
      {R"({"version":1,"processes":[{"pid":1,"conversation_id":"c","agent_type":"acp","registered_at_ms":2,)"
       R"("extra":{"a":1}}]})",
       R"({"version":1,"processes":[)" + kept + ","},
      {R"({"version":1,"processes":[{"pid":1,"process_group_id":null,"conversation_id":"c","agent_type":"acp",)"
       R"("backend":null,"command_preview":null,"registered_at_ms":2}]})",
       R"({"version":1,"processes":[)" + kept + ","},
  };
  for (const auto& [file, written_start] : cases) {
    TempDir root;
    write_text(registry_path(root.path), file);
    ASSERT_TRUE(register_agent_process(root.path, RegisteredAgentProcess{9, std::nullopt, "n", "acp",
                                                                         std::nullopt, std::nullopt, 3})
                    .has_value())
        << file;
    const auto back = read_registry_file(registry_path(root.path));
    ASSERT_TRUE(back.has_value()) << file;
    const auto compact = common::record::write_text(*back);
    EXPECT_TRUE(compact.starts_with(written_start)) << compact;
    EXPECT_TRUE(moved_aside(root.path).empty()) << file;
  }
}

// A file that is not a registry is moved aside with a warning and a new one
// started: it no longer stops every agent from being registered.
TEST(ProcessRegistry, CorruptFileIsMovedAside) {
  const std::vector<std::string> cases = {
      R"({"version":1,"processes":[{"pid":1,"conversation_id":"c","agent_type":"acp"}]})",  // no time
      R"({"version":1,"version":2,"processes":[]})",                                        // a key twice
      "{\"version\":1,\"proc",                                                              // cut short
      "not json at all",
  };
  for (const auto& text : cases) {
    TempDir root;
    const auto path = registry_path(root.path);
    write_text(path, text);
    const auto read = read_registry_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, invalid_data());
    EXPECT_TRUE(read.error().text.starts_with("Failed to parse process registry " + path.string() + ": "))
        << read.error().text;

    common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::warn);
    ASSERT_TRUE(register_agent_process(root.path, entry(5)).has_value()) << text;
    EXPECT_EQ(log.count("Agent process registry unreadable; moved aside and started anew"), 1) << text;
    const auto aside = moved_aside(root.path);
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(file_text(aside[0]), text);
    const auto now = read_registry_file(path);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->processes, std::vector<RegisteredAgentProcess>{entry(5)});
  }
}

TEST(ProcessRegistry, UnregisteringAnUnlistedPidWritesNothing) {
  TempDir root;
  ASSERT_TRUE(unregister_agent_process(root.path, 3).has_value());
  EXPECT_FALSE(std::filesystem::exists(registry_path(root.path)));  // not created

  ASSERT_TRUE(register_agent_process(root.path, entry(4)).has_value());
  struct stat before {};
  ASSERT_EQ(::stat(registry_path(root.path).c_str(), &before), 0);
  ASSERT_TRUE(unregister_agent_process(root.path, 3).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(registry_path(root.path).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// A new file is renamed over the old one: a reader always finds a file.
TEST(ProcessRegistry, ReaderAlwaysFindsAFile) {
  TempDir root;
  const auto path = registry_path(root.path);
  ASSERT_TRUE(register_agent_process(root.path, entry(1)).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (::access(path.c_str(), F_OK) != 0) ++missing;
    }
  });
  for (std::uint32_t pid = 2; pid < 150; ++pid) {
    ASSERT_TRUE(register_agent_process(root.path, entry(pid)).has_value());
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST(ProcessRegistry, CommandPreviewMasksSecretValues) {
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"/usr/bin/node", {}, "/usr/bin/node "},
      {"/usr/bin/node",
       {"agent.js", "--api-key", "sk-1234567890", "--model", "opus"},
       "/usr/bin/node agent.js --api-key ***7890 --model opus"},
      {"codex", {"--token=abcdefgh", "--port", "8080"}, "codex --token=***efgh --port 8080"},
  };
  for (const auto& [program, args, expected] : cases) EXPECT_EQ(command_preview(program, args), expected);
}

TEST(ProcessRegistry, TreeLiveness) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  // A pid that is surely gone: one of our children, reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto gone = static_cast<std::uint32_t>(child);

  EXPECT_TRUE(is_registered_process_tree_alive(self, std::nullopt));
  EXPECT_FALSE(is_registered_process_tree_alive(gone, std::nullopt));
  EXPECT_FALSE(is_registered_process_tree_alive(gone, 1u));  // group 1 is never probed
  EXPECT_FALSE(is_registered_process_tree_alive(gone, 0u));
  if (own_group > 1) {
    EXPECT_TRUE(is_registered_process_tree_alive(gone, own_group));
  }
}

bool listed(const std::filesystem::path& root, std::uint32_t pid) {
  const auto registry = read_registry_file(registry_path(root));
  if (!registry.has_value()) return false;
  for (const auto& p : registry->processes) {
    if (p.pid == pid) return true;
  }
  return false;
}

// The entry of a started agent stays while anything of its group runs and
// goes soon after the last member.
TEST(ProcessRegistry, SessionProcessEntryFollowsTheProcessTree) {
  TempDir root;
  auto work = [](std::filesystem::path root) -> asio::awaitable<void> {
    auto spec = CommandSpec{"sh", {"-c", "sleep 1000 >/dev/null 2>&1 & read x"}, {}, std::nullopt};
    const auto launched = spec;
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), root);
    if (!process.has_value()) throw std::runtime_error(process.error().to_string());
    auto agent = std::move(*process);
    const auto pid = agent->pid();
    std::optional<std::string> backend = "custom";
    std::expected<void, AgentError> registered;
    std::string conversation = "conv-1";
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskGroup watches(executor, "agent-watches");
    registered = co_await register_session_process(root, agent, conversation, common::AgentType::Acp, backend,
                                                   launched, watches);
    EXPECT_TRUE(registered.has_value());
    const auto read = read_registry_file(registry_path(root));
    EXPECT_TRUE(read.has_value() && read->processes.size() == 1);
    if (read.has_value() && !read->processes.empty()) {
      const auto& e = read->processes[0];
      EXPECT_EQ(e.pid, pid);
      EXPECT_EQ(e.process_group_id, pid);
      EXPECT_EQ(e.conversation_id, "conv-1");
      EXPECT_EQ(e.agent_type, "acp");
      EXPECT_EQ(e.backend, "custom");
      EXPECT_EQ(e.command_preview, "sh -c sleep 1000 >/dev/null 2>&1 & read x");
    }

    // The leader ends; its helper keeps the entry.
    co_await agent->close_stdin();
    std::optional<ExitStatus> status;
    status = co_await agent->wait_for_exit();
    const auto unlisted = [&] { return !listed(root, pid); };
    bool gone = true;
    gone = co_await eventually(unlisted, milliseconds(600));
    EXPECT_FALSE(gone);
    // The last member goes: so does the entry.
    EXPECT_TRUE(force_kill(pid, pid).has_value());
    gone = co_await eventually(unlisted, milliseconds(5000));
    EXPECT_TRUE(gone);
    EXPECT_TRUE((co_await watches.shutdown(std::chrono::seconds(10))).empty());
  };
  run_to_end(work(root.path));
}

// Once the agent has exited, the watch follows what is left of its group
// by the kernel's notice of each end: a member that starts another and then
// ends hands the entry on to the new one, which keeps it until it ends.
TEST(ProcessRegistry, AfterTheAgentsExitItsEntryFollowsTheMembersOfItsGroupAsTheyComeAndGo) {
  TempDir root;
  const auto gate = root.path / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto work = [](std::filesystem::path root, std::filesystem::path gate) -> asio::awaitable<void> {
    const auto later = root / "later";
    const auto helper = root / "helper";
    // The helper waits at the gate, then starts a later member and ends.
    const std::string script =
        "sh -c 'read y < " + gate.string() + "; sleep 1000 >/dev/null 2>&1 & echo $! > " + later.string() +
        ".tmp && mv " + later.string() + ".tmp " + later.string() + "' >/dev/null 2>&1 & echo $! > " +
        helper.string() + ".tmp && mv " + helper.string() + ".tmp " + helper.string() + "; read x";
    auto spec = CommandSpec{"sh", {"-c", script}, {}, std::nullopt};
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), root);
    if (!process.has_value()) throw std::runtime_error(process.error().to_string());
    auto agent = std::move(*process);
    const auto pid = agent->pid();
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskGroup watches(executor, "agent-watches");
    std::expected<void, AgentError> registered;
    std::string conversation = "conv-1";
    registered = co_await register_session_process(root, agent, conversation, common::AgentType::Acp,
                                                   std::nullopt, std::nullopt, watches);
    EXPECT_TRUE(registered.has_value());
    const auto pid_in = [](const std::filesystem::path& file) {
      pid_t found = 0;
      std::ifstream(file) >> found;
      return found;
    };
    const auto helper_written = [&] { return pid_in(helper) > 0; };
    bool ready = false;
    ready = co_await eventually(helper_written, milliseconds(60000));
    EXPECT_TRUE(ready);
    co_await agent->close_stdin();
    std::optional<ExitStatus> status;
    status = co_await agent->wait_for_exit();
    // The gate opens: the helper starts the later member and ends.
    std::ofstream(gate) << "go\n";
    const auto later_written = [&] { return pid_in(later) > 0; };
    ready = co_await eventually(later_written, milliseconds(60000));
    EXPECT_TRUE(ready);
    const pid_t helper_pid = pid_in(helper);
    const auto helper_gone = [helper_pid] { return common::testing::process_gone(helper_pid); };
    ready = co_await eventually(helper_gone, milliseconds(60000));
    EXPECT_TRUE(ready);
    EXPECT_TRUE(listed(root, pid)) << "the entry went with its group's member still running";
    (void)common::testing::FoundProcess::of(pid_in(later)).signal(SIGKILL);
    const auto unlisted = [&] { return !listed(root, pid); };
    bool gone = false;
    gone = co_await eventually(unlisted, milliseconds(60000));
    EXPECT_TRUE(gone);
    EXPECT_TRUE((co_await watches.shutdown(std::chrono::seconds(10))).empty());
  };
  run_to_end(work(root.path, gate));
}

TEST(ProcessRegistry, FailedRegistration) {
  TempDir root;
  write_text(root.path / "runtime", "a file where the folder belongs");
  auto work = [](std::filesystem::path root) -> asio::awaitable<std::string> {
    auto spec = CommandSpec{"sh", {"-c", "read x"}, {}, std::nullopt};
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), root);
    if (!process.has_value()) throw std::runtime_error(process.error().to_string());
    std::optional<std::string> backend;
    std::optional<CommandSpec> command;
    std::expected<void, AgentError> registered;
    std::string conversation = "conv-1";
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskGroup watches(executor, "agent-watches");
    registered = co_await register_session_process(root, *process, conversation, common::AgentType::Acp,
                                                   backend, command, watches);
    // Nothing is started for a registration that failed.
    EXPECT_EQ(watches.running(), 0u);
    co_return registered.has_value()
        ? std::string("registered")
        : fmt::format("{} {}", (*process)->pid(), registered.error().to_string());
  };
  const auto result = run_to_end(work(root.path));
  const auto space = result.find(' ');
  EXPECT_TRUE(result.substr(space + 1).starts_with("Internal error: Failed to register agent process " +
                                                   result.substr(0, space) + " in runtime registry: "))
      << result;
}

// The watch of a running agent is a task of the group it is given: once
// that group's shutdown has returned, no watch runs, and the entry stays for
// the next start to clear.
TEST(ProcessRegistry, TheWatchEndsWithTheShutdownOfItsGroup) {
  TempDir root;
  auto work = [](std::filesystem::path root) -> asio::awaitable<void> {
    auto spec = CommandSpec{"sh", {"-c", "read x"}, {}, std::nullopt};
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), root);
    if (!process.has_value()) throw std::runtime_error(process.error().to_string());
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskGroup watches(executor, "agent-watches");
    std::expected<void, AgentError> registered;
    std::string conversation = "conv-1";
    registered = co_await register_session_process(root, *process, conversation, common::AgentType::Acp,
                                                   std::nullopt, std::nullopt, watches);
    EXPECT_TRUE(registered.has_value());
    EXPECT_EQ(watches.running_names(), std::vector<std::string>{"agent-registry-watch"});
    EXPECT_TRUE((co_await watches.shutdown(std::chrono::seconds(10))).empty());
    EXPECT_EQ(watches.running(), 0u);
    EXPECT_TRUE(listed(root, (*process)->pid()));
    co_await (*process)->close_stdin();
    (void)co_await (*process)->wait_for_exit();
  };
  run_to_end(work(root.path));
}

// The registry's writes run on the blocking pool: a registration waiting for
// the registry (its lock, its disk) leaves the calling thread free.
TEST(ProcessRegistry, RegistrationLeavesTheCallingThreadFree) {
  TempDir root;
  auto held = testing_seam::hold_registry_lock();
  std::atomic<bool> registering{false};
  std::atomic<bool> registered{false};
  auto work = [](std::filesystem::path root, std::atomic<bool>& registering,
                 std::atomic<bool>& registered) -> asio::awaitable<void> {
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    auto spec = CommandSpec{"sh", {"-c", "read x"}, {}, std::nullopt};
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), root);
    if (!process.has_value()) throw std::runtime_error(process.error().to_string());
    registering = true;
    std::expected<void, AgentError> done;
    std::string conversation = "conv-1";
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskGroup watches(executor, "agent-watches");
    done = co_await register_session_process(root, *process, conversation, common::AgentType::Acp,
                                             std::nullopt, std::nullopt, watches);
    registered = done.has_value();
    co_await (*process)->close_stdin();
    // The watch removes the entry once the agent has ended, then ends.
    const auto ended = [&watches] { return watches.running() == 0; };
    bool watched = false;
    watched = co_await eventually(ended, milliseconds(10000));
    EXPECT_TRUE(watched);
  };
  // One thread runs everything of the registration.
  asio::io_context io;
  asio::co_spawn(io, work(root.path, registering, registered), asio::detached);
  std::thread runner([&io] { io.run(); });
  ASSERT_TRUE(common::testing::wait_until([&] { return registering.load(); }, std::chrono::seconds(60)));
  std::atomic<bool> ran{false};
  asio::post(io, [&ran] { ran = true; });
  EXPECT_TRUE(common::testing::wait_until([&] { return ran.load(); }, std::chrono::seconds(60)))
      << "the registration holds up its thread";
  EXPECT_FALSE(registered.load());
  held.unlock();
  runner.join();
  EXPECT_TRUE(registered.load());
  EXPECT_TRUE(read_registry_file(registry_path(root.path)).value().processes.empty());
}

// Makes this process stand for a server over `root`: the children it starts
// from now on carry the mark of a run over that data folder, as a server's
// do.
void mark_children_as_a_run_over(const std::filesystem::path& root) {
  const auto self = common::process_tree::identity_of(::getpid());
  ASSERT_TRUE(self.has_value());
  common::set_child_mark(common::run_mark_of(root, *self));
}

// A sleeping tree that stands for an agent of a server killed outright: a
// shell leading its group, a child in that group and one that left for a
// session of its own.
// (Without `reaper`, the shell is this process's own child, as no job of a
// server's is.)
common::ChildCommand left_agent_command(const std::filesystem::path& dir, bool reaper) {
  common::ChildCommand command{
      "/bin/sh",
      {"-c", "sleep 600 & echo $! > '" + (dir / "plain").string() + "'; setsid sleep 600 & echo $! > '" +
                 (dir / "own").string() + "'; wait"}};
  command.reaper = reaper;
  return command;
}

struct LeftAgent {
  explicit LeftAgent(asio::io_context& io, bool reaper = true)
      : shell(*common::ChildProcess::spawn(io.get_executor(), left_agent_command(dir.path, reaper))) {
    const auto pid_in = [](const std::filesystem::path& file) {
      pid_t pid = 0;
      common::testing::wait_until([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      });
      return pid;
    };
    plain = pid_in(dir.path / "plain");
    own = pid_in(dir.path / "own");
    found = common::testing::found_processes({plain, own});
    common::testing::wait_until([&] {
      const auto stat = common::process_tree::read_stat(own);
      return stat && stat->session == own;
    });
  }
  // (Through what was found: the sweep under test may have ended them, and
  // their pids may name other programs by now.)
  ~LeftAgent() { (void)common::testing::kill_found(found, 0); }
  // Its entry as the server writes it.
  RegisteredAgentProcess recorded() const {
    auto e = entry(static_cast<std::uint32_t>(shell.pid()));
    const auto agent = common::process_tree::identity_of(shell.pid());
    const auto detached = common::process_tree::identity_of(own);
    if (agent) e.process_start_time = agent->start_time;
    e.boot_id = common::process_tree::boot_id();
    if (detached)
      e.detached_processes = std::vector<DetachedProcess>{DetachedProcess{
          static_cast<std::uint32_t>(own), static_cast<std::uint32_t>(own), detached->start_time}};
    return e;
  }

  TempDir dir;  // (made before the shell, which writes into it)
  common::ChildProcess shell;
  pid_t plain = 0;
  pid_t own = 0;
  std::vector<common::testing::FoundProcess> found;
};

// The next start ends what the entries still run: the agent and all below
// it, or once the agent is gone, the rest of its group; the processes that
// left its group in either case. Every entry goes.
TEST(ProcessRegistry, EndRecordedProcessesEndsTheAgentsTreeGroupAndDetachedProcesses) {
  for (const bool agent_gone : {false, true}) {
    SCOPED_TRACE(agent_gone ? "the agent is gone" : "the agent runs");
    TempDir root;
    ASSERT_NO_FATAL_FAILURE(mark_children_as_a_run_over(root.path));
    asio::io_context io;
    LeftAgent left(io);
    ASSERT_GT(left.plain, 0);
    ASSERT_GT(left.own, 0);
    ASSERT_TRUE(register_agent_process(root.path, left.recorded()).has_value());
    if (agent_gone) {
      // The agent alone ends (as its parent-death signal ends it): what it
      // started runs on without it.
      // (Below its reaper, unreaped: its number is its own.)
      ASSERT_TRUE(common::testing::FoundProcess::of(left.shell.pid()).signal(SIGKILL));
      ASSERT_TRUE(common::testing::wait_process_gone(left.shell.pid()));
      ASSERT_FALSE(common::testing::process_gone(left.plain));
    }
    const auto ended = end_recorded_processes(root.path, std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << ended.error().text;
    EXPECT_TRUE(ended->left.empty());
    EXPECT_EQ(ended->entries_dropped, 1u);
    for (const pid_t pid : {left.shell.pid(), left.plain, left.own})
      EXPECT_TRUE(common::testing::wait_process_gone(pid)) << pid;
    EXPECT_TRUE(read_registry_file(registry_path(root.path)).value().processes.empty());
  }
}

// An entry whose pid now names another process (another start time) ends
// nothing, nor does the rest of that process's group; an entry without a
// start time cannot be checked and ends nothing either. Both go.
TEST(ProcessRegistry, EndRecordedProcessesLeavesAPidThatNowNamesAnotherProcess) {
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(mark_children_as_a_run_over(root.path));
  asio::io_context io;
  LeftAgent other(io);
  ASSERT_GT(other.own, 0);
  auto reused = other.recorded();
  *reused.process_start_time += 1;
  for (auto& d : *reused.detached_processes) d.process_start_time += 1;
  auto unchecked = entry(static_cast<std::uint32_t>(other.plain));
  unchecked.process_group_id = static_cast<std::uint32_t>(other.shell.pid());
  ASSERT_TRUE(register_agent_process(root.path, reused).has_value());
  ASSERT_TRUE(register_agent_process(root.path, unchecked).has_value());
  const auto ended = end_recorded_processes(root.path, std::chrono::seconds(2));
  ASSERT_TRUE(ended.has_value()) << ended.error().text;
  EXPECT_EQ(ended->ended, 0u);
  EXPECT_EQ(ended->entries_dropped, 2u);
  for (const pid_t pid : {other.shell.pid(), other.plain, other.own}) {
    const auto stat = common::process_tree::read_stat(pid);
    EXPECT_TRUE(stat && !stat->ended() && stat->state != 'T') << pid;
  }
  EXPECT_TRUE(read_registry_file(registry_path(root.path)).value().processes.empty());
}

// A start reads the entries a killed server left before it serves and
// ends them once it serves: by then its own agents have registered, one of
// them under a pid a left entry names. What the entries read still run
// ends and they go; the entries registered since stay, and nothing of
// their agents is touched.
TEST(ProcessRegistry, EndingTheEntriesReadAtStartLeavesTheEntriesRegisteredSince) {
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(mark_children_as_a_run_over(root.path));
  asio::io_context io;
  LeftAgent left(io);
  LeftAgent current(io);
  ASSERT_GT(left.own, 0);
  ASSERT_GT(current.own, 0);
  ASSERT_TRUE(register_agent_process(root.path, left.recorded()).has_value());
  // An entry of an agent gone since, whose pid is given again below.
  auto gone = entry(4'000'000);
  gone.process_start_time = 1;
  gone.boot_id = common::process_tree::boot_id();
  ASSERT_TRUE(register_agent_process(root.path, gone).has_value());
  const auto read_at_start = read_registry_file(registry_path(root.path)).value().processes;
  ASSERT_EQ(read_at_start.size(), 2u);

  // This run's agents register meanwhile.
  auto reused = gone;
  reused.process_start_time = 2;
  reused.registered_at_ms += 1;
  ASSERT_TRUE(register_agent_process(root.path, reused).has_value());
  ASSERT_TRUE(register_agent_process(root.path, current.recorded()).has_value());

  const auto ended = end_registered_entries(root.path, read_at_start, std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << ended.error().text;
  EXPECT_TRUE(ended->left.empty());
  EXPECT_EQ(ended->entries_dropped, 1u);  // (the reused pid's entry is this run's)
  for (const pid_t pid : {left.shell.pid(), left.plain, left.own})
    EXPECT_TRUE(common::testing::wait_process_gone(pid)) << pid;
  for (const pid_t pid : {current.shell.pid(), current.plain, current.own}) {
    const auto stat = common::process_tree::read_stat(pid);
    EXPECT_TRUE(stat && !stat->ended() && stat->state != 'T') << pid;
  }
  const auto kept = read_registry_file(registry_path(root.path)).value().processes;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], reused);
  EXPECT_EQ(kept[1], current.recorded());
}

// Another session of the user's, no part of any run: a shell leading a
// session and a group of its own (setsid) with a child in its group, started
// without a run's marks and below no reaper.
struct UsersSession {
  UsersSession() {
    const std::string script = "sleep 600 & echo $! > '" + (dir.path / "child").string() + "'; wait";
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("MIRBEX_CORE_")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dash_c = "-c", text = script;
    char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (::posix_spawn(&leader, "/bin/sh", nullptr, &attr, argv, envp.data()) != 0) leader = 0;
    ::posix_spawnattr_destroy(&attr);
    common::testing::wait_until([&] {
      std::ifstream in(dir.path / "child");
      return static_cast<bool>(in >> child) && child > 0;
    });
  }
  ~UsersSession() {
    if (leader <= 0) return;
    // (Unreaped: its number and its group's are its own.)
    (void)common::testing::FoundProcess::of(leader).signal_group(SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
  // Still running, neither ended nor stopped.
  bool untouched() const {
    for (const pid_t pid : {leader, child}) {
      const auto stat = common::process_tree::read_stat(pid);
      if (!stat || stat->ended() || stat->state == 'T' || stat->session != leader) return false;
    }
    return true;
  }
  // An entry naming it as a forger would write it, from /proc.
  RegisteredAgentProcess forged() const {
    auto e = entry(static_cast<std::uint32_t>(leader));
    e.process_start_time = common::process_tree::read_stat(leader).value().start_time;
    e.boot_id = common::process_tree::boot_id();
    e.detached_processes = std::vector<DetachedProcess>{
        DetachedProcess{static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(leader),
                        common::process_tree::read_stat(child).value().start_time}};
    return e;
  }

  TempDir dir;
  pid_t leader = 0;
  pid_t child = 0;
};

// The file is writable by a job: an entry that names another session of the
// user's (its pid, group and start times read from /proc), a process that
// carries this folder's mark but runs below no reaper of a server's, or
// another data folder's agent, ends nothing (and goes, as nothing of the
// server's runs of it); an agent of ours whose entry names another session's
// group and processes ends alone.
TEST(ProcessRegistry, AnEntryEndsOnlyTheServersOwnProcesses) {
  enum class Named { AnotherSession, MarkedBelowNoReaper, AnotherFoldersAgent, OurAgentWithAnothersGroup };
  const struct {
    const char* name;
    Named named;
  } cases[] = {
      {"another session of the user's", Named::AnotherSession},
      {"a process of this folder's mark below no reaper", Named::MarkedBelowNoReaper},
      {"another data folder's agent", Named::AnotherFoldersAgent},
      {"an agent of ours naming another session's group", Named::OurAgentWithAnothersGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir other_folder;
    UsersSession session;
    ASSERT_GT(session.leader, 0);
    ASSERT_GT(session.child, 0);
    ASSERT_TRUE(session.untouched());
    asio::io_context io;
    ASSERT_NO_FATAL_FAILURE(
        mark_children_as_a_run_over(c.named == Named::AnotherFoldersAgent ? other_folder.path : root.path));
    std::optional<LeftAgent> agent;
    RegisteredAgentProcess named = session.forged();
    if (c.named != Named::AnotherSession) {
      agent.emplace(io, c.named != Named::MarkedBelowNoReaper);
      ASSERT_GT(agent->own, 0);
      named = agent->recorded();
    }
    if (c.named == Named::OurAgentWithAnothersGroup) {
      named.process_group_id = static_cast<std::uint32_t>(session.leader);
      named.detached_processes = session.forged().detached_processes;
    }
    ASSERT_TRUE(register_agent_process(root.path, named).has_value());
    const auto ended = end_recorded_processes(root.path, std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << ended.error().text;
    EXPECT_TRUE(ended->left.empty());
    EXPECT_EQ(ended->entries_dropped, 1u);
    EXPECT_TRUE(session.untouched()) << "another session was ended or stopped";
    if (!agent) continue;
    if (c.named == Named::OurAgentWithAnothersGroup) {
      EXPECT_EQ(ended->ended, 1u);  // the agent alone, with its tree below it
      for (const pid_t pid : {agent->shell.pid(), agent->plain, agent->own})
        EXPECT_TRUE(common::testing::wait_process_gone(pid)) << pid;
      continue;
    }
    EXPECT_EQ(ended->ended, 0u);
    for (const pid_t pid : {agent->shell.pid(), agent->plain, agent->own}) {
      const auto stat = common::process_tree::read_stat(pid);
      EXPECT_TRUE(stat && !stat->ended() && stat->state != 'T') << pid;
    }
  }
}

// While the agent runs, the watch records the processes of its tree that
// leave its group; the entry then stays until they are gone too.
TEST(ProcessRegistry, TheWatchRecordsAProcessThatLeavesTheAgentsGroup) {
  TempDir root;
  auto work = [](std::filesystem::path root) -> asio::awaitable<void> {
    const auto file = root / "own.pid";
    auto spec = CommandSpec{
        "sh", {"-c", "setsid sleep 600 & echo $! > '" + file.string() + "'; read x"}, {}, std::nullopt};
    std::expected<std::shared_ptr<CliAgentProcess>, AgentError> process =
        std::unexpected(AgentError::internal(""));
    process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), root);
    if (!process.has_value()) throw std::runtime_error(process.error().to_string());
    auto agent = std::move(*process);
    const auto pid = agent->pid();
    std::expected<void, AgentError> registered;
    std::string conversation = "conv-1";
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskGroup watches(executor, "agent-watches");
    registered = co_await register_session_process(root, agent, conversation, common::AgentType::Acp,
                                                   std::nullopt, std::nullopt, watches);
    EXPECT_TRUE(registered.has_value());
    const auto registry = read_registry_file(registry_path(root));
    EXPECT_TRUE(registry.has_value() && registry->processes.size() == 1 &&
                registry->processes[0].process_start_time.has_value() &&
                registry->processes[0].boot_id == common::process_tree::boot_id());
    pid_t own = 0;
    const auto recorded = [&] {
      const auto now = read_registry_file(registry_path(root));
      std::ifstream(file) >> own;
      if (!now.has_value() || now->processes.empty() || own <= 0) return false;
      const auto& detached = now->processes[0].detached_processes;
      return detached.has_value() && detached->size() == 1 &&
             detached->front().pid == static_cast<std::uint32_t>(own) &&
             detached->front().process_group_id == static_cast<std::uint32_t>(own);
    };
    bool seen = false;
    seen = co_await eventually(recorded, milliseconds(5000));
    EXPECT_TRUE(seen);

    // The agent ends; what left its group keeps the entry.
    co_await agent->close_stdin();
    std::optional<ExitStatus> status;
    status = co_await agent->wait_for_exit();
    const auto unlisted = [&] { return !listed(root, pid); };
    bool gone = true;
    gone = co_await eventually(unlisted, milliseconds(600));
    EXPECT_FALSE(gone);
    if (own > 0) (void)common::testing::FoundProcess::of(own).signal(SIGKILL);
    gone = co_await eventually(unlisted, milliseconds(5000));
    EXPECT_TRUE(gone);
    EXPECT_TRUE((co_await watches.shutdown(std::chrono::seconds(10))).empty());
  };
  run_to_end(work(root.path));
}

}  // namespace
