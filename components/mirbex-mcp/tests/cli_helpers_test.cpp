// Running agent tools and reading what they print: limits, output caps,
// masked command lines, and the listing formats with colours, markers and
// broken lines.

#include "mirbex/mcp/adapters/cli_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_tools.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"

using namespace mirbex::mcp;
using namespace mirbex::mcp::adapters;
using mcp_testing::AgentTools;

namespace {

TEST(StripAnsi, DropsControlSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[32m\xe2\x9c\x93\x1b[0m a: b (stdio) - Connected", "\xe2\x9c\x93 a: b (stdio) - Connected"},
      {"x\x1b(y", "x(y"},      // a lone escape goes, the next character stays
      {"keep\x1b[1", "keep"},  // a sequence the text ends inside
      {"end\x1b", "end"},      // an escape at the very end
      {"\x1b[2K\x1b[1Gdone", "done"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out) << in;
}

TEST(DetectionStatus, LeadingMarkersAreDropped) {
  // Only the front is trimmed: the first row loses its spaces, the check mark and the dash, while
  // the bracketed count in the last row stays. A marker with nothing behind it leaves an empty
  // status.
  const std::pair<std::string, std::string> cases[] = {
      {"  \xe2\x9c\x93 - Connected", "Connected"},    {"\xe2\x80\xa2 Connected", "Connected"},
      {"[!] failed to start", "failed to start"},     {"\xe2\x9c\x97", ""},
      {"Connected (3 tools)", "Connected (3 tools)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_detection_status(in), out) << in;
}

TEST(StandardListing, ReadsServerLinesAndSkipsTheRest) {
  // Of these eleven lines five are servers. Some end in CRLF, so a carriage return left on the
  // status would stop "Connected" from matching.
  const std::string output =
      "Configured MCP servers:\r\n"
      "\x1b[32m\xe2\x9c\x93\x1b[0m my-server: npx -y pkg (stdio) - Connected\r\n"
      "\xe2\x9c\x97 remote: https://h.example/sse (sse) - Disconnected\n"
      "\xe2\x9c\x93 web: https://h.example/mcp (streamable_http) - CONNECTED\n"
      "\xe2\x9c\x93 caps: https://h.example/x (SSE) - Connected\n"  // kinds are lower case only
      "\xe2\x80\xa2 bullet: cmd (stdio) - Connected\n"              // no check mark
      "plain: cmd (stdio) - Connected\n"
      "\xe2\x9c\x93 a:b: run - x (stdio) - Connected (2 tools)\n"  // last \" - \", first \":\"
      "\xe2\x9c\x93 broken line without separator\n"
      "\xe2\x9c\x93 : nameless (stdio) - Connected\n"
      "\xe2\x97\x8b off: cmd (stdio) - Disabled\n";  // switched off (an untrusted folder)
  const auto servers = parse_standard_list_output(output);
  // Stops the test here on a wrong count, since the checks below index up to servers[4].
  ASSERT_EQ(servers.size(), 5u);
  // The command stays one string, "npx -y pkg", and is not split into arguments. A connected
  // server carries no status text; the others keep theirs.
  EXPECT_EQ(servers[0], (DetectedServer{"my-server", McpStdio{"npx -y pkg", {}, {}}, true, std::nullopt}));
  EXPECT_EQ(servers[1],
            (DetectedServer{"remote", McpSse{"https://h.example/sse", {}}, false, "Disconnected"}));
  // CONNECTED counts as connected, so the status is compared without regard to case, unlike the
  // kind in brackets.
  EXPECT_EQ(servers[2], (DetectedServer{"web", McpHttp{"https://h.example/mcp", {}}, true, std::nullopt}));
  // The name ends at the first colon, which leaves "b: run - x" as the command. "Connected (2
  // tools)" is not exactly "Connected", so the entry is off and keeps the text.
  EXPECT_EQ(servers[3], (DetectedServer{"a", McpStdio{"b: run - x", {}, {}}, false, "Connected (2 tools)"}));
  EXPECT_EQ(servers[4], (DetectedServer{"off", McpStdio{"cmd", {}, {}}, false, "Disabled"}));
}

// Some versions print the listing on the standard error.
TEST(StandardListing, ReadFromTheStandardErrorWhenTheOutputHasNone) {
  const std::string listing =
      "Configured MCP servers:\n\n"
      "\xe2\x9c\x93 files: python3 server.py stdio (stdio) - Connected\n"
      "\xe2\x9c\x97 ev: http://127.0.0.1:9/sse (sse) - Disconnected\n";
  const std::string other = "\xe2\x9c\x93 mine: run (stdio) - Connected\n";
  // The second row has text on standard output but no server line, and still falls back: what
  // counts is whether servers were found, not whether the output was empty. In the third row both
  // streams list servers and they are not merged.
  const struct {
    CliOutput output;
    std::vector<std::string> names;
  } cases[] = {
      {{"", listing}, {"files", "ev"}},
      {{"Loaded cached credentials.\n", listing}, {"files", "ev"}},
      {{other, listing}, {"mine"}},  // the standard output comes first
      {{"", "Error: no settings\n"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& server : parse_standard_listing(c.output)) names.push_back(server.name);
    EXPECT_EQ(names, c.names) << c.output.stdout_text << "|" << c.output.stderr_text;
  }
}

TEST(ClaudeListing, TargetsStatusesAndPlugins) {
  // In this format the mark stands after the last " - ", next to the status, so the dashes in
  // "files - a - b" stay in the command. The opening line, the blank one and "progress - 50%" give
  // no entry, which leaves six.
  const std::string output =
      "Checking MCP server health...\n"
      "\n"
      "files: npx -y @scope/files - a - b - \xe2\x9c\x93 Connected\n"
      "events: https://h.example/sse (HTTP) - \xe2\x9c\x93 Connected\n"
      "api: https://h.example/api (SSE) - \xe2\x9c\x97 Failed to connect\n"
      "plugin:tools:x: node tool.js - \xe2\x9c\x93 Connected\n"
      "quiet: cmd - connected\n"
      "loud: cmd - Connected now\n"
      "progress - 50%\n";
  const auto servers = parse_claude_list(output);
  ASSERT_EQ(servers.size(), 6u);
  EXPECT_EQ(servers[0], (DetectedServer{"files", McpStdio{"npx -y @scope/files - a - b", {}, {}}, true, {}}));
  // The bracketed label does not decide the transport: an address ending in /sse marked HTTP is
  // read as SSE, and the /api address marked SSE below is read as HTTP.
  EXPECT_EQ(servers[1], (DetectedServer{"events", McpSse{"https://h.example/sse", {}}, true, {}}));
  EXPECT_EQ(servers[2],
            (DetectedServer{"api", McpHttp{"https://h.example/api", {}}, false, "Failed to connect"}));
  // The name keeps its inner colons here, where the standard listing would cut at the first one. A
  // plugin's server is reported as off although its line says Connected.
  EXPECT_EQ(servers[3], (DetectedServer{"plugin:tools:x", McpStdio{"node tool.js", {}, {}}, false,
                                        "Plugin-managed MCP"}));
  // Lower-case "connected" is enough, but the whole status has to match: "Connected now" is kept
  // as a status text.
  EXPECT_TRUE(servers[4].enabled);
  EXPECT_EQ(servers[5].status, "Connected now");
}

TEST(CodexListing, JsonElements) {
  EXPECT_TRUE(parse_codex_list("\n  []  \n")->empty());
  // Valid JSON that is not an array fails with the same kind as text that is not JSON at all.
  EXPECT_EQ(parse_codex_list(R"({"name":"x"})").error().kind, McpError::Kind::Json);
  EXPECT_EQ(parse_codex_list("not json").error().kind, McpError::Kind::Json);
  // Seven elements give four servers: the unknown type "websocket", the element without a name and
  // the one without a transport are dropped without failing the rest.
  const auto servers = parse_codex_list(R"([
    {"name":"a","enabled":"false","transport":{"command":"run","args":["x",1,"y"],
     "env":{"K":"v","N":2},"env_vars":[{"name":"Z","value":"z"}]}},
    {"name":"b","enabled":false,"transport":{"type":"streamable_http","url":"https://h/mcp"}},
    {"name":"c","transport":{"type":"sse"}},
    {"name":"d","transport":{"env_vars":[{"name":"A","value":"1"},{"name":"B"}]}},
    {"name":"e","transport":{"type":"websocket","url":"ws://h"}},
    {"transport":{"command":"nameless"}},
    {"name":"f"}
  ])");
  ASSERT_TRUE(servers.has_value()) << servers.error().display();
  ASSERT_EQ(servers->size(), 4u);
  // The string "false" is not a boolean, so the server counts as enabled. The number among the
  // arguments and the one in env are left out, and env_vars is ignored because env is present.
  EXPECT_EQ((*servers)[0], (DetectedServer{"a", McpStdio{"run", {"x", "y"}, {{"K", "v"}}}, true, {}}));
  EXPECT_EQ((*servers)[1], (DetectedServer{"b", McpHttp{"https://h/mcp", {}}, false, "Disabled"}));
  EXPECT_EQ((*servers)[2], (DetectedServer{"c", McpSse{"", {}}, true, {}}));
  // Without env the list in env_vars is used, and B is dropped for want of a value. A missing type
  // reads as stdio, and a missing command as an empty one.
  EXPECT_EQ((*servers)[3], (DetectedServer{"d", McpStdio{"", {}, {{"A", "1"}}}, true, {}}));
}

class RunCli : public ::testing::Test {
 protected:
  void SetUp() override { tools.install("tool"); }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  AgentTools tools;
  mirbex::common::async::Runtime rt{2};
};

TEST_F(RunCli, ExitStatusMattersOnlyToTheStrictRun) {
  tools.prints("tool", "partial\n");
  tools.errors("tool", "boom\n");
  tools.exits("tool", 1);
  // An exit code of 1 is still a result here, with both streams kept apart. The strict run below
  // turns the same outcome into an error.
  auto loose = run(run_cli("tool", {"mcp", "list"}, std::chrono::seconds(60)));
  ASSERT_TRUE(loose.has_value()) << loose.error().display();
  EXPECT_EQ(loose->stdout_text, "partial\n");
  EXPECT_EQ(loose->stderr_text, "boom\n");
  auto strict = run(run_cli_strict("tool", {"mcp", "list"}, std::chrono::seconds(60)));
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, McpError::Kind::AgentOperation);
  // The message holds the command line, the exit status and the standard error as printed, its
  // newline included.
  EXPECT_EQ(strict.error().text, "`tool mcp list` exited with exit status: 1: boom\n");
  // Without standard error the standard output is quoted.
  std::filesystem::remove(tools.stage() / "tool.err");
  strict = run(run_cli_strict("tool", {"x"}, std::chrono::seconds(60)));
  EXPECT_EQ(strict.error().text, "`tool x` exited with exit status: 1: partial\n");
}

TEST_F(RunCli, AHangingToolIsKilledAtItsLimit) {
  tools.mode("tool", "hang");
  auto hung = run(run_cli("tool", {"mcp", "list"}, std::chrono::seconds(1)));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().text, "`tool mcp list` timed out after 1s");
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(tools.pid("tool")));
}

TEST_F(RunCli, AFloodingToolIsKilledAtTheOutputCap) {
  tools.mode("tool", "flood");
  // The time limit is far off, so it is the output cap that ends this run; the error text tells
  // the two apart.
  auto flooded = run(run_cli("tool", {"mcp", "list"}, std::chrono::seconds(60)));
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(flooded.error().text, "`tool mcp list` printed more than 8 MiB");
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(tools.pid("tool")));
}

TEST_F(RunCli, AProgramThatCannotStart) {
  // The message names the program alone, without its argument "a".
  auto missing = run(run_cli("/nonexistent/tool", {"a"}, std::chrono::seconds(60)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "`/nonexistent/tool` failed to start: No such file or directory");
}

TEST_F(RunCli, SecretsAreMaskedInCommandLinesAndOutput) {
  tools.errors("tool", "refused TOKEN=supersecretvalue and Bearer headersecret1\n");
  tools.exits("tool", 2);
  const McpServerTransport transport =
      McpStdio{"npx", {"--api-key", "argsecret99"}, {{"TOKEN", "supersecretvalue"}}};
  // Takes the values to hide from the transport: the one after --api-key and the one in env. The
  // bearer value occurs in neither, so it is added by hand.
  auto secrets = secrets_of(transport);
  secrets.push_back("headersecret1");
  auto failed = run(
      run_cli_strict("tool", {"mcp", "add", "--env", "TOKEN=supersecretvalue", "--api-key", "argsecret99"},
                     std::chrono::seconds(60), secrets));
  ASSERT_FALSE(failed.has_value());
  const std::string& text = failed.error().text;
  for (const char* secret : {"supersecretvalue", "argsecret99", "headersecret1"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // The mask keeps the last four characters, so supersecretvalue becomes ***alue and a reader can
  // still tell which value was meant.
  EXPECT_NE(text.find("TOKEN=***alue"), std::string::npos) << text;
}

TEST_F(RunCli, ACancelledRunKillsTheToolAndIsNotATimeOut) {
  tools.mode("tool", "hang");
  using namespace boost::asio::experimental::awaitable_operators;
  bool returned = false;
  // The flag comes in as a parameter and not a capture: parameters live in the coroutine's frame,
  // whereas captures live in the lambda object and are gone if that ends first.
  auto tool_run = [](bool& done) -> boost::asio::awaitable<void> {
    std::vector<std::string> args{"x"};
    McpResult<CliOutput> result;
    result = co_await run_cli("tool", std::move(args), std::chrono::seconds(60));
    done = true;
  };
  auto race = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(300));
    // The operator finishes with whichever side ends first and cancels the other. The timer wins
    // after 300 ms, so run_cli is cancelled long before its own 60 s. Had it returned a time-out
    // error instead, the line after it would have set the flag.
    co_await (tool_run(returned) || timer.async_wait(boost::asio::use_awaitable));
  };
  run(race());
  EXPECT_FALSE(returned);
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(tools.pid("tool")));
}

}  // namespace
