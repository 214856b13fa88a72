/*
 * Builds agent engines with an offline provider and checks what comes out: the tools and their
 * order, shared flags, resumed history and the MCP servers that got connected. A fixture holds the
 * runtime, a temporary workspace, the configuration and one HTTP client; a test edits the
 * configuration first and then builds, because the builder is handed the configuration at that
 * moment. Checks then look into the engine through internals() or run a tool with run_to_end().
 * The MCP servers are real child processes, and a pid file tells a test whether one has started
 * and whether it is gone again.
 */
#include "mirbex/engine_agent/bootstrap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/mcp_start.hpp"
#include "mirbex/engine_agent/testing/engine_internals.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/http/client.hpp"
#include "offline_provider.hpp"

using mirbex::engine_agent::testing::internals;

namespace mirbex::engine_agent {
namespace {

namespace fs = std::filesystem;
using common::testing::LogCapture;
using common::testing::run_to_end;
using common::testing::TempDir;

// Set by CMake, so that the tests run from any folder.
std::string bootstrap_test_mcp_script() { return MIRBEX_MCP_FAKE_SERVER; }

// `mode` is the script's first argument and selects the fake server's behaviour. `pid_file` is
// passed as a second argument only when it is not empty, so the script gets either one or two
// arguments after its own path.
engine_config::McpServerConfig bootstrap_test_mcp(const std::string& mode, std::uint64_t timeout_ms,
                                                  const std::string& pid_file = {}) {
  engine_config::McpServerConfig config;
  config.command = "python3";
  config.args = std::vector<std::string>{bootstrap_test_mcp_script(), mode};
  if (!pid_file.empty()) config.args->push_back(pid_file);
  config.startup_timeout_ms = timeout_ms;
  return config;
}

using BootstrapTestOutcome = std::expected<BootstrapOutput, AgentBootstrapError>;

// co_spawn needs a result it can default-construct; an engine has none.
boost::asio::awaitable<std::optional<BootstrapTestOutcome>> bootstrap_test_build(AgentBootstrap builder) {
  // build() is called on an rvalue and so uses the builder up. The builder is a by-value
  // parameter, which keeps it in the coroutine frame until the build ends or is cancelled.
  co_return co_await std::move(builder).build();
}

// The runtime is declared first and so destroyed last, after the client, the provider and the
// directory. The tests declare their build result after the fixture, so the engine goes before all
// of these.
struct BootstrapFixture {
  // Connected MCP servers keep reading on the runtime after the build.
  common::async::Runtime runtime{2};
  TempDir dir;
  engine_config::Config config;
  std::shared_ptr<testing::OfflineProvider> provider = std::make_shared<testing::OfflineProvider>();
  // The process's one client, which every build is given.
  std::shared_ptr<http::HttpClient> http = std::make_shared<http::HttpClient>();

  // The shell is a bare command name here; the test for an unusable shell replaces it with a full
  // path.
  BootstrapFixture() {
    config.model = "test-model";
    config.shell.default_ = "sh";
  }

  // Builds from the configuration as it stands now, so changes made after the call don't reach the
  // engine. Without a session, resume() is not called at all.
  std::expected<BootstrapOutput, AgentBootstrapError> build(std::optional<Session> session = std::nullopt,
                                                            bool grants_refused = false) {
    AgentBootstrap builder(config, dir.path.string(), std::make_shared<NullSink>(), http);
    builder.provider_override = provider;
    builder.grants_refused = grants_refused;
    if (session) builder.resume(std::move(*session));
    // The optional is dereferenced unchecked because the coroutine returns a value whenever it
    // completes: a failed build is an error inside the expected, not an empty optional.
    return std::move(*runtime.block_on(bootstrap_test_build(std::move(builder))));
  }
};

// Returns the text of a ToolSearch reply. The tool is used without a null check, so call this only
// on an engine that has ToolSearch registered.
std::string bootstrap_test_search(const AgentEngine& engine, const std::string& query) {
  return run_to_end(engine.tools().get("ToolSearch")->execute(Json{{"query", query}})).content;
}

TEST(AgentBootstrapTest, ToolsInTheirFixedOrderWithoutMcp) {
  BootstrapFixture fixture;
  fixture.config.system_prompt = "Always answer in haiku.";
  LogCapture log("mirbex_engine_agent", spdlog::level::info);
  auto built = fixture.build(std::nullopt, true);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The whole list is compared, so a tool that is added, missing or moved fails the test, not just
  // a wrong name.
  EXPECT_EQ(internals(built->engine).tools.tool_names(),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob", "Skill",
                                      "Spawn", "EnterPlanMode", "ExitPlanMode", "ToolSearch"}));
  EXPECT_FALSE(built->has_mcp_manager);
  EXPECT_TRUE(built->mcp_managers.empty());
  // These compare pointers: the output and the engine must both hold the very provider object that
  // the fixture passed in.
  EXPECT_EQ(built->provider, fixture.provider);
  EXPECT_EQ(internals(built->engine).provider, fixture.provider);
  EXPECT_TRUE(internals(built->engine).grants_refused);
  EXPECT_EQ(log.count("agent bootstrap: workspace cwd resolved workspace=" + fixture.dir.path.string()), 1);
  // ToolSearch lists every other tool, not itself.
  EXPECT_NE(bootstrap_test_search(built->engine, "plan").find("\"EnterPlanMode\""), std::string::npos);
  EXPECT_NE(bootstrap_test_search(built->engine, "spawn").find("\"Spawn\""), std::string::npos);
  // The query is the tool's exact name, so a ToolSearch that listed itself would find a match
  // here.
  EXPECT_EQ(bootstrap_test_search(built->engine, "ToolSearch"),
            "No deferred tools matching \"ToolSearch\" found.");
  // The engine and the plan tools share one flag, false at first.
  ASSERT_NE(internals(built->engine).plan_active_flag, nullptr);
  EXPECT_FALSE(internals(built->engine).plan_active_flag->load());
  // The flag is set through the engine's pointer, and EnterPlanMode must then refuse. A tool
  // holding a flag of its own would still read false and enter plan mode.
  internals(built->engine).plan_active_flag->store(true);
  EXPECT_EQ(run_to_end(internals(built->engine).tools.get("EnterPlanMode")->execute(Json::object())).content,
            "Already in plan mode. Use ExitPlanMode to exit first.");
  // The Spawn tool reads the batch record from the engine's own slot.
  ASSERT_NE(internals(built->engine).approval_scope, nullptr);
  // The Spawn call below has to fall between this enter() and the leave() at the end, because it
  // looks up the approval record while it executes.
  internals(built->engine).approval_scope->enter(built->engine.parent_approval());
  const auto spawned =
      run_to_end(internals(built->engine)
                     .tools.get("Spawn")
                     ->execute(Json{{"tasks", Json::array({Json{{"name", "n"}, {"prompt", "p"}}})}}));
  // Only the refusal text is ruled out. How the spawned task itself ends is not checked.
  EXPECT_EQ(spawned.content.find("Sub-agent refused"), std::string::npos) << spawned.content;
  internals(built->engine).approval_scope->leave();
}

TEST(AgentBootstrapTest, PlanDisabledLeavesThePlanToolsOut) {
  BootstrapFixture fixture;
  fixture.config.plan.enabled = false;
  auto built = fixture.build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The two plan tools are missing and the rest keep their relative order, with ToolSearch still
  // last.
  EXPECT_EQ(internals(built->engine).tools.tool_names(),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob", "Skill",
                                      "Spawn", "ToolSearch"}));
  EXPECT_EQ(bootstrap_test_search(built->engine, "plan mode"),
            "No deferred tools matching \"plan mode\" found.");
  // The flag exists even when no plan tool is registered, so a non-null pointer doesn't mean that
  // plan mode is enabled.
  ASSERT_NE(internals(built->engine).plan_active_flag, nullptr);
  EXPECT_FALSE(internals(built->engine).plan_active_flag->load());
}

// The file tools work in the workspace; with the cache an Edit needs an
// earlier Read, without it it does not.
TEST(AgentBootstrapTest, FileToolsUseTheWorkspaceAndTheCacheSetting) {
  // Each pass makes a new fixture, so neither the file nor any cache state carries over from the
  // first setting to the second.
  for (const bool cached : {true, false}) {
    BootstrapFixture fixture;
    fixture.config.file_cache.enabled = cached;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the tools open it.
    std::ofstream(fixture.dir.path / "f.txt") << "one two\n";
    auto built = fixture.build();
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // The path is relative, so the edit finds the file only if the tool resolves it against the
    // workspace and not the test's own working directory.
    const auto edited = run_to_end(
        internals(built->engine)
            .tools.get("Edit")
            ->execute(Json{{"file_path", "f.txt"}, {"old_string", "two"}, {"new_string", "three"}}));
    // No Read came before. With the cache on, the Edit must therefore fail (true == true); with it
    // off, it must succeed (false == false).
    EXPECT_EQ(edited.is_error, cached) << edited.content;
  }
}

TEST(AgentBootstrapTest, UnusableShellFailsBeforeAnyMcpServerStarts) {
  BootstrapFixture fixture;
  const fs::path pid_file = fixture.dir.path / "pid";
  const std::string shell_path = (fixture.dir.path / "missing" / "bash").string();
  fixture.config.shell.default_ = shell_path;
  // This server would start normally and leave its pid file behind, so it is the shell alone that
  // makes the build fail.
  fixture.config.mcp.servers["srv"] = bootstrap_test_mcp("normal", 20000, pid_file.string());
  auto built = fixture.build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message,
            "configured shell path '" + shell_path + "' does not exist or is not a file");
  // The missing pid file shows the order of steps: the shell is checked before a server process is
  // launched.
  EXPECT_FALSE(fs::exists(pid_file));
}

// The id in `file` once a process wrote it (polled for at most 10 s), or 0.
boost::asio::awaitable<pid_t> bootstrap_test_pid_written(fs::path file) {
  // The timer runs on the coroutine's own executor. Waiting on it suspends the coroutine instead
  // of blocking a thread, so a build running beside it can go on.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 1000; ++i) {
    pid_t pid = 0;
    // A file that is missing or still empty leaves `pid` at 0, and the loop tries again 10 ms
    // later; 1000 rounds make up the 10 s.
    std::ifstream(file) >> pid;
    if (pid > 0) co_return pid;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return 0;
}

// Gives up on the build as soon as the MCP server named in `pid_file` runs;
// that server's id.
boost::asio::awaitable<pid_t> bootstrap_test_abandon_once_started(AgentBootstrap builder, fs::path pid_file) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Calling a coroutine only creates it. Neither of the two runs until the `||` below launches
  // both.
  auto building = bootstrap_test_build(std::move(builder));
  auto started = bootstrap_test_pid_written(std::move(pid_file));
  // `||` ends with the first one to succeed and cancels the other. When the pid shows up first,
  // that cancellation is what abandons the build.
  auto first = co_await (std::move(building) || std::move(started));
  // Index 1 is the pid branch. Index 0 means that the build finished first, which gives 0 and
  // makes the caller's check fail.
  co_return first.index() == 1 ? std::get<1>(first) : 0;
}

TEST(AgentBootstrapTest, AnAbandonedBuildLeavesNoMcpServerRunning) {
  BootstrapFixture fixture;
  const fs::path pid_file = fixture.dir.path / "pid";
  // The 20 s startup limit is longer than the 10 s for which the pid is polled, so the build's own
  // timeout can't end the server before the build is abandoned.
  fixture.config.mcp.servers["silent"] = bootstrap_test_mcp("never", 20000, pid_file.string());
  // The builder is set up by hand because the fixture's build() would wait for the build to
  // finish.
  AgentBootstrap builder(fixture.config, fixture.dir.path.string(), std::make_shared<NullSink>(),
                         fixture.http);
  builder.provider_override = fixture.provider;
  const pid_t pid =
      fixture.runtime.block_on(bootstrap_test_abandon_once_started(std::move(builder), pid_file));
  // Stops here on 0, which is no server's id and must not reach the wait below.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(common::testing::wait_process_gone(pid, 60000)) << "the server outlived the abandoned build";
}

TEST(AgentBootstrapTest, ResumedSessionKeepsItsHistory) {
  BootstrapFixture fixture;
  Session session;
  session.id = "s-1";
  session.model = "test-model";
  session.messages.push_back(
      engine_types::Message{engine_types::Role::User, {engine_types::content_block::Text{"hello"}}, {}});
  session.messages.push_back(
      engine_types::Message{engine_types::Role::Assistant, {engine_types::content_block::Text{"hi"}}, {}});
  session.total_usage.input_tokens = 12;
  // The session is passed as a copy, so the original is still there to compare the engine's
  // messages with.
  auto built = fixture.build(session);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(internals(built->engine).messages, session.messages);
  ASSERT_TRUE(internals(built->engine).session.has_value());
  EXPECT_EQ(internals(built->engine).session->id, "s-1");
  // The same fixture builds again without a session: nothing of the resumed one may have stayed
  // behind in the configuration, provider or client that both builds use.
  auto fresh = fixture.build();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(internals(fresh->engine).messages.empty());
  EXPECT_FALSE(internals(fresh->engine).session.has_value());
}

// One server connects, one never answers and one cannot start: the build
// waits no longer than the slow server's limit and keeps only the first.
TEST(AgentBootstrapTest, McpServersConnectConcurrentlyUnderTheirLimits) {
  BootstrapFixture fixture;
  const fs::path never_pid = fixture.dir.path / "never.pid";
  fixture.config.mcp.servers["good"] = bootstrap_test_mcp("normal", 20000);
  // A server that starts at once and never answers.
  engine_config::McpServerConfig slow;
  slow.command = "sh";
  // `$$` is the shell's pid, and `exec` turns that same process into the sleep. Without `exec` the
  // sleep could be a child with another pid, and the check at the end would watch the wrong
  // process.
  slow.args = std::vector<std::string>{"-c", "echo $$ > '" + never_pid.string() + "'; exec sleep 30"};
  slow.startup_timeout_ms = 1000;
  fixture.config.mcp.servers["slow"] = slow;
  engine_config::McpServerConfig missing;
  // This path lies in the new temporary directory and doesn't exist, so starting the process fails
  // at once and no timeout is involved.
  missing.command = (fixture.dir.path / "no-such-server").string();
  fixture.config.mcp.servers["missing"] = missing;
  LogCapture log("mirbex_engine_mcp", spdlog::level::info);
  auto built = fixture.build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_TRUE(built->has_mcp_manager);
  // One manager serves all configured servers; it is not one per server.
  ASSERT_EQ(built->mcp_managers.size(), 1u);
  EXPECT_EQ(built->mcp_managers[0]->server_names(), std::vector<std::string>{"good"});
  // The three tools are those that appear below as echo, fail and mcp__good_Read.
  EXPECT_EQ(log.count("mcp server connected server=good tools=3 resources=true"), 1) << log.text();
  EXPECT_EQ(
      log.count("mcp server connection failed server=slow error=Transport error: MCP server 'slow' startup "
                "timed out after 1000ms; set startup_timeout_ms to increase it"),
      1)
      << log.text();
  EXPECT_EQ(log.count("mcp server connection failed server=missing"), 1) << log.text();
  // MCP tools sit between Glob and Skill; "Read" may not shadow the built-in.
  EXPECT_EQ(internals(built->engine).tools.tool_names(),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob", "echo", "fail",
                                      "mcp__good_Read", "Skill", "Spawn", "EnterPlanMode", "ExitPlanMode",
                                      "ToolSearch"}));
  EXPECT_NE(bootstrap_test_search(built->engine, "echo").find("\"echo\""), std::string::npos);
  // The server's "skill://" resource became a skill the Skill tool knows.
  const auto listed =
      run_to_end(internals(built->engine).tools.get("Skill")->execute(Json{{"skill", "nope"}}));
  // Asking for an unknown skill makes the tool answer with the ones it knows. The skill's name
  // carries its server's name as a prefix, as in "good:one".
  EXPECT_NE(listed.content.find("good:one"), std::string::npos) << listed.content;
  // The server that never answered was not left running.
  std::ifstream pid_in(never_pid);
  pid_t pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(common::testing::wait_process_gone(pid, 60000));
}

TEST(AgentBootstrapTest, NoServerConnectsStillGivesAManager) {
  BootstrapFixture fixture;
  fixture.config.mcp.servers["bad"] = bootstrap_test_mcp("init-error", 20000);
  auto built = fixture.build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The manager depends on servers being configured, not on one connecting. With no server
  // configured at all, this flag is false.
  EXPECT_TRUE(built->has_mcp_manager);
  ASSERT_EQ(built->mcp_managers.size(), 1u);
  EXPECT_TRUE(built->mcp_managers[0]->server_names().empty());
  EXPECT_EQ(internals(built->engine).tools.get("echo"), nullptr);
  // Six built-in tools, Read to Glob, fill indexes 0 to 5. With no MCP tools after them, Skill
  // comes at 6.
  EXPECT_EQ(internals(built->engine).tools.tool_names()[6], "Skill");
}

TEST(McpStartTest, NoServersNoManager) { EXPECT_EQ(run_to_end(connect_mcp_servers({}, nullptr)), nullptr); }

TEST(McpStartTest, ResourcePortPassesTheManagersErrorsOn) {
  McpManagerResourcePort port(std::make_shared<engine_mcp::McpManager>());
  EXPECT_TRUE(port.server_names().empty());
  // An unknown server is simply reported as having no resources, while listing or reading from it
  // gives an error text.
  EXPECT_FALSE(port.server_supports_resources("nobody"));
  const auto listed = run_to_end(port.list_resources("nobody"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Server not found: nobody");
  const auto read = run_to_end(port.read_resource("nobody", "skill://x"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Server not found: nobody");
}

}  // namespace
}  // namespace mirbex::engine_agent
