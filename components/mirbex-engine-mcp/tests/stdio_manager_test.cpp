// The MCP client against small stdio servers of our own that misbehave in
// the ways real servers do.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <fstream>
#include <future>

#include "mcp_test_support.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_mcp/framing.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_mcp/tool_proxy.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_mcp;
using mirbex::engine_mcp::testing::fake_server;
using mirbex::engine_mcp::testing::run_mcp;

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

pid_t read_pid_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

struct SessionFacts {
  std::vector<std::string> servers;
  std::vector<std::string> tool_names;
  bool resources = false;
  std::vector<engine_tools::ToolOutput> outputs;
  std::vector<std::string> texts;
  std::vector<McpServerFailure> failures;
};

// Connects the servers, registers their tools after Read and Write, and
// calls each (tool, input) pair in turn.
asio::awaitable<SessionFacts> mcp_session(McpServerConfigs configs,
                                          std::vector<std::pair<std::string, Json>> calls) {
  SessionFacts facts;
  auto manager = co_await McpManager::connect_all(configs);
  facts.servers = manager->server_names();
  facts.failures = manager->failures();
  engine_tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {"Read", "Write"}, configs);
  facts.tool_names = registry.tool_names();
  if (!facts.servers.empty()) facts.resources = manager->server_supports_resources(facts.servers[0]);
  for (auto& [tool, input] : calls) {
    auto found = registry.get(tool);
    if (found == nullptr) {
      facts.outputs.push_back(engine_tools::ToolOutput::failure("no tool " + tool));
      continue;
    }
    facts.outputs.push_back(co_await found->execute(input));
  }
  co_return facts;
}

TEST(McpStdioTest, ConnectsCallsToolsAndNamesThemApart) {
  const auto facts = run_mcp(mcp_session({{"fake", fake_server("normal")}},
                                         {{"echo", Json{{"b", 2}, {"a", "x"}}}, {"fail", Json::object()}}));
  EXPECT_EQ(facts.servers, std::vector<std::string>{"fake"});
  EXPECT_TRUE(facts.resources);
  // Read is taken by the engine: the server's Read gets a prefixed name.
  EXPECT_EQ(facts.tool_names, (std::vector<std::string>{"echo", "fail", "mcp__fake_Read"}));
  ASSERT_EQ(facts.outputs.size(), 2u);
  EXPECT_EQ(facts.outputs[0],
            engine_tools::ToolOutput::success("{\"a\": \"x\", \"b\": 2}\n[image: image/png]"));
  // A result the server marks "isError" reaches the model as an error.
  EXPECT_EQ(facts.outputs[1], engine_tools::ToolOutput::failure("it failed"));
}

asio::awaitable<std::vector<std::string>> mcp_resources(McpServerConfigs configs) {
  std::vector<std::string> out;
  auto manager = co_await McpManager::connect_all(configs);
  auto listed = co_await manager->list_resources("fake");
  out.push_back(listed.has_value() ? listed->at(0).uri : listed.error().text());
  auto read = co_await manager->read_resource("fake", "skill://one");
  out.push_back(read.has_value() ? *read : read.error().text());
  auto missing = co_await manager->list_resources("nobody");
  out.push_back(missing.has_value() ? "?" : missing.error().text());
  auto call = co_await manager->call_tool("nobody", "t", Json::object());
  out.push_back(call.has_value() ? "?" : call.error().text());
  co_return out;
}

TEST(McpStdioTest, ListsAndReadsResources) {
  EXPECT_EQ(run_mcp(mcp_resources({{"fake", fake_server("normal")}})),
            (std::vector<std::string>{"skill://one", "text of skill://one", "Server not found: nobody",
                                      "Server not found: nobody"}));
}

// Notifications, requests of the server and answers to nobody come before
// the answer; none is taken for it.
TEST(McpStdioTest, OnlyTheAnswerWithTheRequestsIdAnswersIt) {
  const auto facts =
      run_mcp(mcp_session({{"chatty", fake_server("notify-first")}}, {{"echo", Json{{"n", 1}}}}));
  ASSERT_EQ(facts.servers.size(), 1u);
  ASSERT_EQ(facts.outputs.size(), 1u);
  EXPECT_EQ(facts.outputs[0].content, "{\"n\": 1}\n[image: image/png]");
}

asio::awaitable<std::pair<std::string, std::string>> mcp_two_calls_at_once(McpServerConfigs configs) {
  auto manager = co_await McpManager::connect_all(configs);
  auto first = manager->call_tool("rev", "echo", Json{{"call", 1}});
  auto second = manager->call_tool("rev", "echo", Json{{"call", 2}});
  auto [a, b] = co_await (std::move(first) && std::move(second));
  co_return std::pair{a.has_value() ? render_tool_result(*a) : a.error().text(),
                      b.has_value() ? render_tool_result(*b) : b.error().text()};
}

// The server answers the second call first; each call still gets its own.
TEST(McpStdioTest, OverlappingCallsGetTheirOwnAnswers) {
  const auto [a, b] = run_mcp(mcp_two_calls_at_once({{"rev", fake_server("reverse")}}));
  EXPECT_EQ(a, "{\"call\": 1}\n[image: image/png]");
  EXPECT_EQ(b, "{\"call\": 2}\n[image: image/png]");
}

// An error answer without an id cannot name its request: every request
// waiting then gets it, rather than one of them waiting for ever.
TEST(McpStdioTest, AnErrorAnswerWithoutIdEndsEveryWaitingRequest) {
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  const auto [a, b] = run_mcp(mcp_two_calls_at_once({{"rev", fake_server("null-id-error")}}));
  EXPECT_EQ(a, "JSON-RPC error -32700: Parse error");
  EXPECT_EQ(b, "JSON-RPC error -32700: Parse error");
  EXPECT_TRUE(log.contains("mcp error answer without id ends every waiting request waiting=2")) << log.text();
}

std::vector<std::string> mcp_log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Lines that are no readable answer (a banner, 40 MiB without a line feed,
// 10 MB of nested brackets, text) are refused one at a time, each logged
// with a short quoted start, and the answers after them still reach their
// requests.
TEST(McpStdioTest, RefusedLinesAreLoggedShortAndTheAnswersAfterThemMatch) {
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  const auto banner = run_mcp(mcp_session({{"banner", fake_server("banner")}}, {{"echo", Json{{"n", 1}}}}));
  EXPECT_EQ(banner.servers, std::vector<std::string>{"banner"});
  ASSERT_EQ(banner.outputs.size(), 1u);
  EXPECT_EQ(banner.outputs[0], engine_tools::ToolOutput::success("{\"n\": 1}\n[image: image/png]"));
  const auto garbage =
      run_mcp(mcp_session({{"garbage", fake_server("garbage-first")}}, {{"echo", Json{{"n", 2}}}}));
  ASSERT_EQ(garbage.outputs.size(), 1u);
  EXPECT_EQ(garbage.outputs[0], engine_tools::ToolOutput::success("{\"n\": 2}\n[image: image/png]"));

  const std::string refused = "mcp message refused error=Failed to parse JSON-RPC response: ";
  for (const std::string& expected :
       {refused + "expected ident at line 1 column 3 \u2014 raw: fake server starting up",
        refused + "message longer than 33554432 bytes \u2014 raw: " + std::string(kMcpQuoteLimit, 'x') +
            "\u2026",
        refused + "recursion limit exceeded at line 1 column 128 \u2014 raw: " +
            std::string(kMcpQuoteLimit, '[') + "\u2026",
        refused + "expected ident at line 1 column 2 \u2014 raw: not json at all"}) {
    EXPECT_TRUE(log.contains(expected)) << expected;
  }
  for (const auto& line : mcp_log_lines(log.text())) EXPECT_LT(line.size(), 600u) << line.substr(0, 600);
}

// An answer too long to hold still names its request at its start: that
// request fails with the refusal instead of waiting for ever.
TEST(McpStdioTest, AnAnswerLongerThanTheLimitFailsItsRequest) {
  const auto facts = run_mcp(mcp_session({{"long", fake_server("long-answer")}}, {{"echo", Json::object()}}));
  ASSERT_EQ(facts.outputs.size(), 1u);
  EXPECT_TRUE(facts.outputs[0].is_error);
  const std::string start =
      "MCP tool error: Transport error: Failed to parse JSON-RPC response: message longer than 33554432 "
      "bytes "
      "\u2014 raw: {\"jsonrpc\": \"2.0\", \"id\": 10, ";
  EXPECT_TRUE(facts.outputs[0].content.starts_with(start)) << facts.outputs[0].content.substr(0, 400);
  EXPECT_LT(facts.outputs[0].content.size(), start.size() + kMcpQuoteLimit);
}

// A server that never answers: the shell notes its id in `pid_file` at once
// and becomes the server.
McpServerConfig silent_server_noting_pid(const std::filesystem::path& pid_file, std::uint64_t limit_ms) {
  McpServerConfig config;
  config.command = "/bin/sh";
  config.args =
      std::vector<std::string>{"-c", "echo $$ > " + pid_file.string() + "; exec python3 " +
                                         mirbex::engine_mcp::testing::fake_server_script() + " never"};
  config.startup_timeout_ms = limit_ms;
  return config;
}

TEST(McpStdioTest, AServerThatNeverAnswersIsDroppedAtItsLimitAndKilled) {
  common::testing::TempDir dir("mirbex-mcp");
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::info, "%v");
  const auto config = silent_server_noting_pid(dir.path / "pid", 2000);
  const auto facts = run_mcp(mcp_session({{"silent", config}, {"fine", fake_server("normal")}}, {}));
  EXPECT_EQ(facts.servers, std::vector<std::string>{"fine"});
  EXPECT_TRUE(
      log.contains("mcp server connection failed server=silent error=Transport error: MCP server 'silent' "
                   "startup timed out after 2000ms; set startup_timeout_ms to increase it"))
      << log.text();
  EXPECT_TRUE(log.contains("mcp server connected server=fine tools=3 resources=true")) << log.text();
  const pid_t pid = read_pid_file(dir.path / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(common::testing::wait_process_gone(pid));
}

// A server still starting when its context goes (a server's stop ran out of
// time): the start waits for the answer to "initialize" and the transport's
// reader for the server's output, and both frames are destroyed with the
// context without being resumed. Nothing may try to wake the start from
// there, and the server does not outlive its transport.
TEST(McpStdioTest, AContextDestroyedWhileAServerStartsGoesQuietly) {
  common::testing::TempDir dir("mirbex-mcp");
  const auto pid_file = dir.path / "pid";
  {
    asio::io_context io;
    auto opening = connect_server("silent", silent_server_noting_pid(pid_file, 60'000), nullptr);
    auto answered = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(opening),
                   [answered](const std::exception_ptr&, const McpResult<McpServer>&) { *answered = true; });
    // The request is written and waits as soon as the server is spawned.
    while (io.poll() > 0) {
    }
    EXPECT_FALSE(*answered);
    ASSERT_TRUE(common::testing::wait_until([&] { return read_pid_file(pid_file) > 0; }));
  }
  EXPECT_TRUE(common::testing::wait_process_gone(read_pid_file(pid_file)));
}

// Waits (at most 10 s, without blocking the loop) until `file` names a
// process; its id, or 0.
asio::awaitable<pid_t> pid_file_written(std::filesystem::path file) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000; ++i) {
    if (const pid_t pid = read_pid_file(file); pid > 0) co_return pid;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return 0;
}

// Waits (at most 5 s, without blocking the loop) until `pid` is gone.
asio::awaitable<bool> process_gone_soon(pid_t pid) {
  const auto process = common::testing::FoundProcess::of(pid);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    if (!process.runs()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// A start abandoned once the server runs: its process must not outlive it.
asio::awaitable<std::pair<pid_t, bool>> abandon_connect_when_started(McpServerConfigs configs,
                                                                     std::filesystem::path pid_file) {
  auto connecting = McpManager::connect_all(std::move(configs));
  auto started = pid_file_written(pid_file);
  auto first = co_await (std::move(connecting) || std::move(started));
  const pid_t pid = first.index() == 1 ? std::get<1>(first) : 0;
  if (pid <= 0) co_return std::pair<pid_t, bool>{pid, false};
  co_return std::pair<pid_t, bool>{pid, co_await process_gone_soon(pid)};
}

TEST(McpStdioTest, AnAbandonedStartKillsTheServersStillConnecting) {
  common::testing::TempDir dir("mirbex-mcp");
  const auto config = silent_server_noting_pid(dir.path / "pid", 20000);
  const auto [pid, gone] = run_mcp(abandon_connect_when_started({{"silent", config}}, dir.path / "pid"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone) << "the server of an abandoned start still runs";
}

struct BusyShutdownFacts {
  std::string call;  // how the call in flight ended
  std::chrono::steady_clock::duration took{};
  pid_t pid = 0;
};

asio::awaitable<std::string> busy_call_text(std::shared_ptr<McpManager> manager) {
  auto out = co_await manager->call_tool("busy", "echo", Json::object());
  co_return out.has_value() ? render_tool_result(*out) : out.error().text();
}

// Once the server floods its output (it notes that in `busy_marker`), shuts
// the manager down; how long that took.
asio::awaitable<std::chrono::steady_clock::duration> shut_down_once_busy(std::shared_ptr<McpManager> manager,
                                                                         std::filesystem::path busy_marker) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !std::filesystem::exists(busy_marker); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  const auto start = std::chrono::steady_clock::now();
  co_await manager->shutdown();
  co_return std::chrono::steady_clock::now() - start;
}

asio::awaitable<BusyShutdownFacts> mcp_shutdown_while_busy(McpServerConfigs configs,
                                                           std::filesystem::path pid_file) {
  BusyShutdownFacts facts;
  auto manager = co_await McpManager::connect_all(configs);
  facts.pid = read_pid_file(pid_file);
  std::filesystem::path busy_marker = pid_file.string() + ".busy";
  auto [call, took] =
      co_await (busy_call_text(manager) && shut_down_once_busy(manager, std::move(busy_marker)));
  facts.call = std::move(call);
  facts.took = took;
  co_return facts;
}

// A shutdown while a server floods its output and a call waits: it ends
// within its bound, the call fails, the server is gone and nothing of the
// transport is left running (the io_context runs out of work).
TEST(McpStdioTest, ShutdownWithABusyServerEndsInItsBoundWithNothingLeftRunning) {
  common::testing::TempDir dir("mirbex-mcp");
  const auto pid_file = dir.path / "pid";
  asio::io_context io;
  auto future = asio::co_spawn(
      io, mcp_shutdown_while_busy({{"busy", fake_server("busy", pid_file.string())}}, pid_file),
      asio::use_future);
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(io.stopped());
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto facts = future.get();
  // The server would flood for good: a shutdown that waited for its output
  // to end would not end at all, so its ending shows the wait was bounded.
  EXPECT_TRUE(facts.call.starts_with("Transport error: ")) << facts.call;
  ASSERT_GT(facts.pid, 0);
  EXPECT_TRUE(common::testing::wait_process_gone(facts.pid));
}

struct ReleaseFacts {
  pid_t first = 0;
  std::size_t released = 0;
  bool first_gone = false;
  std::string after;  // the next call's text
  pid_t second = 0;
  std::size_t released_in_use = 0;
  std::string in_use_call;
  std::string after_shutdown;
  bool started_after_shutdown = false;
};

asio::awaitable<std::size_t> release_once_busy(std::shared_ptr<McpManager> manager,
                                               std::filesystem::path busy_marker) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !std::filesystem::exists(busy_marker); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  const std::size_t released = co_await manager->release_idle_processes();
  co_await manager->shutdown();
  co_return released;
}

asio::awaitable<std::string> call_text(std::shared_ptr<McpManager> manager, std::string server) {
  Json arguments{{"n", 1}};
  auto out = co_await manager->call_tool(std::move(server), "echo", std::move(arguments));
  co_return out.has_value() ? render_tool_result(*out) : out.error().text();
}

asio::awaitable<ReleaseFacts> mcp_release(std::filesystem::path dir) {
  ReleaseFacts facts;
  const auto pid_file = dir / "pid";
  McpServerConfigs normal{{"fake", fake_server("normal", pid_file.string())}};
  auto manager = co_await McpManager::connect_all(std::move(normal));
  facts.first = read_pid_file(pid_file);
  facts.released = co_await manager->release_idle_processes();
  facts.first_gone = common::testing::wait_process_gone(facts.first);
  std::filesystem::remove(pid_file);
  facts.after = co_await call_text(manager, std::string("fake"));
  facts.second = read_pid_file(pid_file);
  std::filesystem::remove(pid_file);
  facts.released += co_await manager->release_idle_processes();
  co_await manager->shutdown();
  facts.after_shutdown = co_await call_text(manager, std::string("fake"));
  facts.started_after_shutdown = std::filesystem::exists(pid_file);

  // A server with a request in flight is left running.
  const auto busy_pid = dir / "busy-pid";
  McpServerConfigs busy_configs{{"busy", fake_server("busy", busy_pid.string())}};
  auto busy = co_await McpManager::connect_all(std::move(busy_configs));
  std::filesystem::path marker = busy_pid.string() + ".busy";
  auto [call, released] =
      co_await (call_text(busy, std::string("busy")) && release_once_busy(busy, std::move(marker)));
  facts.in_use_call = std::move(call);
  facts.released_in_use = released;
  co_return facts;
}

// An idle stdio server's process is ended on request and started again by
// the next call, which is answered as before; after a shutdown nothing is
// started again. A server in use is not ended.
TEST(McpStdioTest, AReleasedServerIsStartedAgainByItsNextCall) {
  common::testing::TempDir dir("mirbex-mcp");
  const auto facts = run_mcp(mcp_release(dir.path));
  ASSERT_GT(facts.first, 0);
  EXPECT_EQ(facts.released, 2u);
  EXPECT_TRUE(facts.first_gone);
  EXPECT_EQ(facts.after, "{\"n\": 1}\n[image: image/png]");
  EXPECT_GT(facts.second, 0);
  EXPECT_NE(facts.second, facts.first);
  EXPECT_EQ(facts.after_shutdown, "Transport error: MCP server 'fake' is shut down");
  EXPECT_FALSE(facts.started_after_shutdown);
  EXPECT_EQ(facts.released_in_use, 0u);
  EXPECT_TRUE(facts.in_use_call.starts_with("Transport error: ")) << facts.in_use_call;
}

struct KnownToolsFacts {
  bool known_started_by_connect = true;
  bool other_started_by_connect = false;
  std::vector<std::string> tools;
  std::string first_call;
  pid_t started = 0;
  std::string second_call;
  pid_t after_second = 0;
  bool gone_after_shutdown = false;
  bool never_called_started = true;
};

// Per server, the tools it is known to list (by name).
McpKnownTools known_tools(const std::map<std::string, std::vector<std::string>>& names) {
  McpKnownTools out;
  for (const auto& [server, tools] : names) {
    auto& defs = out[server];
    for (const auto& tool : tools) defs.push_back(McpToolDef{tool, std::nullopt, Json::object()});
  }
  return out;
}

// A server whose tools are known lists them without a process; its first
// call starts it, the next one uses the same process, and the shutdown ends
// it. One never called is never started.
asio::awaitable<KnownToolsFacts> mcp_known_tools(std::filesystem::path dir, McpKnownTools known,
                                                 McpKnownTools never_known) {
  KnownToolsFacts facts;
  const auto known_pid = dir / "known-pid";
  const auto other_pid = dir / "other-pid";
  McpServerConfigs configs{{"known", fake_server("normal", known_pid.string())},
                           {"other", fake_server("normal", other_pid.string())}};
  auto manager = co_await McpManager::connect_all(std::move(configs), nullptr, std::move(known));
  facts.known_started_by_connect = std::filesystem::exists(known_pid);
  facts.other_started_by_connect = std::filesystem::exists(other_pid);
  for (const auto& [server, tool] : manager->all_tools()) facts.tools.push_back(server + "/" + tool->name);
  facts.first_call = co_await call_text(manager, std::string("known"));
  facts.started = read_pid_file(known_pid);
  facts.second_call = co_await call_text(manager, std::string("known"));
  facts.after_second = read_pid_file(known_pid);
  co_await manager->shutdown();
  facts.gone_after_shutdown = facts.started > 0 && common::testing::wait_process_gone(facts.started);

  const auto never_pid = dir / "never-pid";
  McpServerConfigs never{{"never", fake_server("normal", never_pid.string())}};
  auto idle = co_await McpManager::connect_all(std::move(never), nullptr, std::move(never_known));
  EXPECT_EQ(idle->server_names(), std::vector<std::string>{"never"});
  const std::size_t released = co_await idle->release_idle_processes();
  EXPECT_EQ(released, 0u);
  co_await idle->shutdown();
  facts.never_called_started = std::filesystem::exists(never_pid);
  co_return facts;
}

TEST(McpStdioTest, AServerWithKnownToolsStartsAtItsFirstCall) {
  common::testing::TempDir dir("mirbex-mcp");
  const auto facts = run_mcp(
      mcp_known_tools(dir.path, known_tools({{"known", {"echo", "fail"}}, {"not-configured", {"ghost"}}}),
                      known_tools({{"never", {"echo"}}})));
  EXPECT_FALSE(facts.known_started_by_connect);
  EXPECT_TRUE(facts.other_started_by_connect);
  EXPECT_EQ(facts.tools,
            (std::vector<std::string>{"known/echo", "known/fail", "other/echo", "other/fail", "other/Read"}));
  EXPECT_EQ(facts.first_call, "{\"n\": 1}\n[image: image/png]");
  EXPECT_GT(facts.started, 0);
  EXPECT_EQ(facts.second_call, facts.first_call);
  EXPECT_EQ(facts.after_second, facts.started) << "the second call started another process";
  EXPECT_TRUE(facts.gone_after_shutdown);
  EXPECT_FALSE(facts.never_called_started);
}

TEST(McpStdioTest, AServerThatDiesMidCallFailsThatCallAndTheNext) {
  const auto facts = run_mcp(mcp_session({{"fragile", fake_server("die-on-call")}},
                                         {{"echo", Json::object()}, {"echo", Json::object()}}));
  ASSERT_EQ(facts.outputs.size(), 2u);
  // The call it died in is told by how it ended and what it last wrote.
  EXPECT_EQ(facts.outputs[0],
            engine_tools::ToolOutput::failure(
                "MCP tool error: Transport error: MCP server 'fragile' ended during the call "
                "(exit code 3; the end of its stderr: the tool broke: its cache is gone)"));
  EXPECT_TRUE(facts.outputs[1].is_error);
  EXPECT_TRUE(facts.outputs[1].content.starts_with("MCP tool error: Transport error: "))
      << facts.outputs[1].content;
}

asio::awaitable<std::vector<std::string>> mcp_started_once(std::filesystem::path dir) {
  McpServerConfigs configs{{"once", fake_server("start-once", (dir / "pid").string())}};
  auto manager = co_await McpManager::connect_all(std::move(configs));
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) out.push_back(co_await call_text(manager, std::string("once")));
  co_await manager->shutdown();
  co_return out;
}

// A server that dies mid-call and then cannot be started again: the call it
// died in is told so, each later call by the server's name, its exit status
// and the end of its stderr.
TEST(McpStdioTest, AServerThatCannotStartAgainIsToldByItsExitAndStderr) {
  common::testing::TempDir dir("mirbex-mcp");
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::info, "%v");
  const auto calls = run_mcp(mcp_started_once(dir.path));
  const std::string again =
      "Initialization failed: MCP server 'once' ended before it was ready (exit code 5; the end of its "
      "stderr: "
      "cannot start again: the lock is held)";
  EXPECT_EQ(calls,
            (std::vector<std::string>{"Transport error: MCP server 'once' ended during the call (exit "
                                      "code 3; the end of its stderr: the tool broke: its cache is gone)",
                                      again, again}));
  EXPECT_TRUE(log.contains("mcp server could not be started again server=once error=" + again)) << log.text();
  // Each line of its stderr is logged.
  EXPECT_TRUE(log.contains("mcp server stderr pid=")) << log.text();
  EXPECT_TRUE(log.contains(" line=cannot start again: the lock is held")) << log.text();
}

struct KilledFacts {
  pid_t first = 0;
  std::string in_flight;  // the call under way when the server was killed
  std::string next;
  pid_t second = 0;
  std::string third;
  pid_t after_third = 0;
};

// Kills the server (SIGKILL) once it holds a call.
asio::awaitable<bool> kill_once_held(std::filesystem::path held_marker,
                                     common::testing::FoundProcess process) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !std::filesystem::exists(held_marker); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::filesystem::exists(held_marker) && process.signal(SIGKILL);
}

asio::awaitable<KilledFacts> mcp_killed(std::filesystem::path dir) {
  KilledFacts facts;
  const auto pid_file = dir / "pid";
  McpServerConfigs configs{{"fake", fake_server("hold-first", pid_file.string())}};
  auto manager = co_await McpManager::connect_all(std::move(configs));
  facts.first = read_pid_file(pid_file);
  std::filesystem::path marker = pid_file.string() + ".held";
  auto [call, killed] =
      co_await (call_text(manager, std::string("fake")) &&
                kill_once_held(std::move(marker), common::testing::FoundProcess::of(facts.first)));
  EXPECT_TRUE(killed);
  facts.in_flight = std::move(call);
  std::filesystem::remove(pid_file);
  facts.next = co_await call_text(manager, std::string("fake"));
  facts.second = read_pid_file(pid_file);
  facts.third = co_await call_text(manager, std::string("fake"));
  facts.after_third = read_pid_file(pid_file);
  co_await manager->shutdown();
  co_return facts;
}

// A server killed while it runs a call fails that call; the next call
// starts it again and is answered, and the call after that uses the same
// new process.
TEST(McpStdioTest, AKilledServerIsStartedAgainByTheNextCall) {
  common::testing::TempDir dir("mirbex-mcp");
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  const auto facts = run_mcp(mcp_killed(dir.path));
  ASSERT_GT(facts.first, 0);
  EXPECT_EQ(
      facts.in_flight,
      "Transport error: MCP server 'fake' ended during the call (signal 9; it wrote nothing to stderr)");
  EXPECT_EQ(facts.next, "{\"n\": 1}\n[image: image/png]");
  EXPECT_GT(facts.second, 0);
  EXPECT_NE(facts.second, facts.first);
  EXPECT_EQ(facts.third, facts.next);
  EXPECT_EQ(facts.after_third, facts.second) << "the third call started another process";
  EXPECT_TRUE(log.contains("mcp server process ended by itself, starting it again server=fake"));
  EXPECT_TRUE(common::testing::wait_process_gone(facts.second));
}

struct FailingServerCase {
  const char* name;
  McpServerConfig config;
  std::string error;  // a part of the WARN line's error
};

void PrintTo(const FailingServerCase& c, std::ostream* os) { *os << c.name; }

class McpFailingServerTest : public ::testing::TestWithParam<FailingServerCase> {};

// Left out, and kept with its error for the agent to tell: a note that
// names the server, in the words of the error.
TEST_P(McpFailingServerTest, IsLoggedAndLeftOut) {
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  const auto facts = run_mcp(mcp_session({{"bad", GetParam().config}}, {}));
  EXPECT_TRUE(facts.servers.empty());
  EXPECT_TRUE(log.contains("mcp server connection failed server=bad error=")) << log.text();
  EXPECT_TRUE(log.contains(GetParam().error)) << log.text();
  ASSERT_EQ(facts.failures.size(), 1U);
  EXPECT_EQ(facts.failures[0].name, "bad");
  EXPECT_TRUE(log.contains("error=" + facts.failures[0].error)) << facts.failures[0].error;
  const auto note = facts.failures[0].note();
  EXPECT_NE(note.find("MCP server 'bad'"), std::string::npos) << note;
  EXPECT_NE(note.find(facts.failures[0].error), std::string::npos) << note;
  EXPECT_EQ(note.find("MCP server 'bad': Initialization failed: MCP server 'bad'"), std::string::npos)
      << note;
}

McpServerConfig remote_config(engine_config::TransportType type, std::optional<std::string> url,
                              std::map<std::string, std::string> headers = {}) {
  McpServerConfig config;
  config.transport = type;
  config.url = std::move(url);
  config.headers = std::move(headers);
  return config;
}

McpServerConfig command_config(std::optional<std::string> command, std::uint64_t limit_ms) {
  McpServerConfig config;
  config.command = std::move(command);
  config.startup_timeout_ms = limit_ms;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, McpFailingServerTest,
    ::testing::Values(
        FailingServerCase{"init_error", fake_server("init-error"), "JSON-RPC error -32601: Method not found"},
        // A server that ends at once is told by its exit and the end of its
        // stderr (the lines before fall out of the tail).
        FailingServerCase{
            "exits_at_start", fake_server("exit-at-start"),
            "error=Initialization failed: MCP server 'bad' ended before it was ready (exit code 4; "
            "the end of its stderr: "},
        FailingServerCase{"exits_at_start_tail", fake_server("exit-at-start"),
                          "noise 298\nnoise 299\nmissing setting: API_KEY)"},
        // An error answer without an id reaches the one request waiting: the
        // server's own error, not a start-up time-out.
        FailingServerCase{"init_error_without_id", fake_server("init-null-id-error"),
                          "JSON-RPC error -32700: Parse error"},
        FailingServerCase{"no_command", command_config(std::nullopt, 0),
                          "Initialization failed: stdio transport requires 'command'"},
        FailingServerCase{
            "no_program", command_config("mirbex-no-such-server", 5000),
            "Transport error: Failed to spawn 'mirbex-no-such-server': No such file or directory"},
        FailingServerCase{"sse_no_url", remote_config(engine_config::TransportType::Sse, std::nullopt),
                          "Initialization failed: SSE transport requires 'url'"},
        FailingServerCase{"http_no_url",
                          remote_config(engine_config::TransportType::StreamableHttp, std::nullopt),
                          "Initialization failed: streamable-http transport requires 'url'"},
        FailingServerCase{"bad_header_name",
                          remote_config(engine_config::TransportType::StreamableHttp,
                                        "http://127.0.0.1:1/mcp", {{"a b", "v"}}),
                          "Transport error: Invalid header name 'a b': "},
        FailingServerCase{"bad_header_value",
                          remote_config(engine_config::TransportType::StreamableHttp,
                                        "http://127.0.0.1:1/mcp", {{"X-Key", "a\nb"}}),
                          "Transport error: Invalid header value 'X-Key': "}),
    [](const auto& info) { return std::string(info.param.name); });

// A transport that is never asked anything: for naming tests.
class IdleTransport final : public McpTransport {
 public:
  asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest) override {
    co_return std::unexpected(McpError::transport("idle"));
  }
  asio::awaitable<McpResult<void>> notify(JsonRpcRequest) override { co_return McpResult<void>{}; }
  asio::awaitable<McpResult<void>> close() override { co_return McpResult<void>{}; }
};

asio::awaitable<McpResult<McpServer>> listed_server(std::string name, McpServerConfig config) {
  // The configuration's command lists the server's tool names, blank-separated.
  McpServer server{name, {}, std::make_unique<IdleTransport>(), false};
  for (const auto& tool : config.args.value_or(std::vector<std::string>{})) {
    server.tools.push_back({tool, std::nullopt, Json::object()});
  }
  co_return server;
}

asio::awaitable<std::vector<std::pair<std::string, bool>>> mcp_registered_names(McpServerConfigs configs) {
  auto manager = co_await McpManager::connect_all_with_connector(configs, McpConnector(&listed_server));
  engine_tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {"Read"}, configs);
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& name : registry.tool_names()) out.emplace_back(name, registry.get(name)->is_deferred());
  co_return out;
}

McpServerConfig offering(std::vector<std::string> tools, std::optional<bool> deferred = std::nullopt) {
  McpServerConfig config;
  config.command = "unused";
  config.args = std::move(tools);
  config.deferred = deferred;
  return config;
}

TEST(McpToolProxyTest, NamesNeverCollideOrShadowEngineTools) {
  const auto names = run_mcp(mcp_registered_names({
      {"a", offering({"search", "Read", "dup", "dup", "Skill"}, false)},
      {"b", offering({"search", "solo", "mcp__a_Read"})},
  }));
  EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{{"mcp__a_search", false},
                                                              {"mcp__a_Read", false},
                                                              {"dup", false},
                                                              {"dup_2", false},
                                                              {"mcp__a_Skill", false},
                                                              {"mcp__b_search", true},
                                                              {"solo", true},
                                                              {"mcp__a_Read_2", true}}));
}

TEST(McpToolProxyTest, DescribeAndRendering) {
  const McpToolProxy proxy("t", "t", "s", "", Json::object(), nullptr, true);
  EXPECT_EQ(proxy.describe(Json::object()), "MCP s/t: {}");
  EXPECT_EQ(proxy.category(), engine_tools::ToolCategory::Mcp);
  EXPECT_FALSE(proxy.is_concurrency_safe(Json::object()));
  McpToolResult result;
  result.content = {McpTextContent{"a"}, McpImageContent{"d", "image/png"},
                    McpResourceContent{Json::object()}};
  EXPECT_EQ(render_tool_result(result), "a\n[image: image/png]\n[resource]");
  EXPECT_EQ(render_tool_result(McpToolResult{}), "");
}

}  // namespace

namespace {

McpServerConfig shell_server(std::string script, std::uint64_t limit_ms) {
  McpServerConfig config;
  config.command = "/bin/sh";
  config.args = std::vector<std::string>{"-c", std::move(script)};
  config.startup_timeout_ms = limit_ms;
  return config;
}

}  // namespace

// Two servers that cannot serve, opened together: one that exits at once,
// saying why, is told by its own exit status and what it wrote, however long
// the other keeps the opening waiting; the silent one by its limit. Both are
// kept, in the order they failed, with notes that name them.
TEST(McpStdioTest, ServersLeftOutAreKeptWithTheirErrorsInTheOrderTheyFailed) {
  const auto facts =
      run_mcp(mcp_session({{"weather", shell_server("printf 'boom: no token\\n' >&2; exit 3", 60000)},
                           {"silent", shell_server("exec sleep 600", 1500)}},
                          {}));
  EXPECT_TRUE(facts.servers.empty());
  ASSERT_EQ(facts.failures.size(), 2U);
  EXPECT_EQ(facts.failures[0].name, "weather");
  EXPECT_EQ(
      facts.failures[0].note(),
      "Initialization failed: MCP server 'weather' ended before it was ready (exit code 3; the end of its "
      "stderr: boom: no token)");
  EXPECT_EQ(facts.failures[1].name, "silent");
  EXPECT_EQ(facts.failures[1].note(),
            "Transport error: MCP server 'silent' startup timed out after 1500ms; set startup_timeout_ms to "
            "increase it");
}
