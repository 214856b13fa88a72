// The auxiliary MCP subcommands: their failure lines and exit statuses, the
// guide and team forwarding paths against loopback stand-ins, and the three
// processes as agent tools start them.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "commands/cmd_mcp_bridge.hpp"
#include "commands/cmd_team_guide.hpp"
#include "commands/cmd_team_stdio.hpp"
#include "commands/error.hpp"
#include "mcp_child.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "team_frame_peer.hpp"

namespace mirbex::app {
namespace {

using namespace std::chrono_literals;
using testing::McpChild;
using testing::PeerReply;
using testing::TeamFramePeer;

// The check is an EXPECT because a function that returns a value cannot use ASSERT. Bad text is
// reported with its content, and the caller goes on with a null value.
Json parse_json(std::string_view text) {
  auto parsed = common::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// ---- The failure boundary ----

TEST(CliBoundary, LinesRenderFieldsWithEachOddCharacterAsOneUnderscore) {
  struct Case {
    CliBoundaryError error;
    std::string line;
  };
  // Odd characters are replaced per character, not per byte: in "a b:c\xc3\xa9" the space, the
  // colon and the two-byte last letter give one underscore each, so the value reads a_b_c_. The
  // message after the colon keeps its spaces. An empty value still prints its name and equals
  // sign, and a field added twice is printed twice, in the order added.
  const std::vector<Case> cases = {
      {CliBoundaryError(CliBoundaryCode::McpStdinTty, "mcp-bridge",
                        "stdin must be provided by an MCP-capable agent CLI"),
       "MCP_STDIN_TTY subcommand=mcp-bridge: stdin must be provided by an MCP-capable agent CLI"},
      {CliBoundaryError(CliBoundaryCode::McpEnvMissing, "mcp-bridge", "m").with_field("env", "a b:c\xc3\xa9"),
       "MCP_ENV_MISSING subcommand=mcp-bridge env=a_b_c_: m"},
      {CliBoundaryError(CliBoundaryCode::McpEnvMissing, "mcp-team-stdio", "m").with_field("env", ""),
       "MCP_ENV_MISSING subcommand=mcp-team-stdio env=: m"},
      {CliBoundaryError(CliBoundaryCode::McpTcpConnectFailed, "mcp-bridge",
                        "failed to connect to local MCP TCP listener")
           .with_field("host", "127.0.0.1")
           .with_field("port", "9"),
       "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=9: failed to connect to local MCP "
       "TCP listener"},
      {CliBoundaryError(CliBoundaryCode::McpFrameTooLarge, "mcp-bridge", "m")
           .with_field("k", "x")
           .with_field("k", "\t\n"),
       "MCP_FRAME_TOO_LARGE subcommand=mcp-bridge k=x k=__: m"},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(error.stderr_line(), line);
}

TEST(CliBoundary, EveryCodeHasItsTextAndExitClass) {
  using enum CliBoundaryCode;
  // The numbers sort failures for the caller: 2 for a bad environment or bad input, 3 for a local
  // endpoint that could not be reached or answered with an error status, 1 for the rest. The table
  // is written by hand, so a new code is covered only once it has a row here.
  const std::vector<std::tuple<CliBoundaryCode, std::string_view, int>> table = {
      {CliRuntimeInitFailed, "CLI_RUNTIME_INIT_FAILED", 1},
      {CliDoctorDatabaseFailed, "CLI_DOCTOR_DATABASE_FAILED", 1},
      {CliDoctorRegistryHydrateFailed, "CLI_DOCTOR_REGISTRY_HYDRATE_FAILED", 1},
      {CliPrepareManagedResourcesFailed, "CLI_PREPARE_MANAGED_RESOURCES_FAILED", 1},
      {McpEnvMissing, "MCP_ENV_MISSING", 2},
      {McpEnvInvalidPort, "MCP_ENV_INVALID_PORT", 2},
      {McpStdinTty, "MCP_STDIN_TTY", 2},
      {McpStdinReadFailed, "MCP_STDIN_READ_FAILED", 1},
      {McpStdinFrameInvalid, "MCP_STDIN_FRAME_INVALID", 2},
      {McpStdinJsonInvalid, "MCP_STDIN_JSON_INVALID", 2},
      {McpFrameTooLarge, "MCP_FRAME_TOO_LARGE", 2},
      {McpJsonSerializeFailed, "MCP_JSON_SERIALIZE_FAILED", 1},
      {McpTcpConnectFailed, "MCP_TCP_CONNECT_FAILED", 3},
      {McpTcpWriteFailed, "MCP_TCP_WRITE_FAILED", 1},
      {McpTcpReadFailed, "MCP_TCP_READ_FAILED", 1},
      {McpStdoutWriteFailed, "MCP_STDOUT_WRITE_FAILED", 1},
      {McpStdioServeFailed, "MCP_STDIO_SERVE_FAILED", 1},
      {McpSessionEndedWithError, "MCP_SESSION_ENDED_WITH_ERROR", 1},
      {McpTaskJoinPanic, "MCP_TASK_JOIN_PANIC", 1},
      {McpHttpConnectOrTimeout, "MCP_HTTP_CONNECT_OR_TIMEOUT", 3},
      {McpHttpResponseReadFailed, "MCP_HTTP_RESPONSE_READ_FAILED", 1},
      {McpHttpStatusError, "MCP_HTTP_STATUS_ERROR", 3},
      {McpToolRemoteError, "MCP_TOOL_REMOTE_ERROR", 1},
      {McpToolResponseUnexpected, "MCP_TOOL_RESPONSE_UNEXPECTED", 1},
  };
  for (const auto& [code, text, status] : table) {
    EXPECT_EQ(cli_code_text(code), text);
    EXPECT_EQ(cli_exit_status(code), status) << text;
    // MainError wraps the boundary error, and the process status must come out the same through
    // the wrapper as from cli_exit_status.
    EXPECT_EQ((MainError{CliBoundaryError(code, "doctor", "m")}.exit_code()), status) << text;
  }
}

TEST(CliBoundary, PortValuesAreTakenAsWritten) {
  // An empty optional means the value is refused. One leading plus and leading zeros are accepted,
  // so "065535" is 65535, and so is port 0. Spaces are not trimmed, and a number past 16 bits is
  // refused rather than wrapped: "65536" must not turn into 0.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"8080", 8080}, {"+8080", 8080},     {"065535", 65535}, {"0", 0},   {"+1", 1},  {"65536", {}},
      {"", {}},       {"+", {}},           {"-", {}},         {"-1", {}}, {" 1", {}}, {"1 ", {}},
      {"abc", {}},    {"99999999999", {}}, {"++1", {}},
  };
  for (const auto& [value, port] : cases) {
    const auto parsed = parse_required_port("mcp-bridge", "TEAM_MCP_PORT", value);
    if (port) {
      ASSERT_TRUE(parsed.has_value()) << "'" << value << "'";
      EXPECT_EQ(*parsed, *port);
    } else {
      ASSERT_FALSE(parsed.has_value()) << "'" << value << "'";
      // The line names the variable but does not repeat the refused value.
      EXPECT_EQ(parsed.error().stderr_line(),
                "MCP_ENV_INVALID_PORT subcommand=mcp-bridge env=TEAM_MCP_PORT: invalid MCP helper port");
    }
  }
}

// The line and status of each subcommand run with a given environment and
// no input.
struct FailureCase {
  // The subcommand's name as given on the command line; it is also the name its failure lines
  // carry.
  std::string subcommand;
  std::vector<std::string> env;
  std::string line;  // empty: serves and ends at the end of its input
  int status;
};

TEST(CliBoundary, SubcommandsReportOneLineAndTheirStatus) {
  const common::testing::RefusingLoopbackPort refusing;
  const auto closed_port = std::to_string(refusing.port());
  // The rows also fix the order of the checks. A port of "abc" with no token reports the missing
  // token, so every required variable is looked up before the port is parsed. An empty token
  // counts as set. The bridge connects at its start and so fails on the closed port without any
  // input, while the two stdio servers start and end with status 0 without connecting: the guide
  // row does so even with port 0.
  const std::vector<FailureCase> cases = {
      {"mcp-bridge",
       {},
       "MCP_ENV_MISSING subcommand=mcp-bridge env=TEAM_MCP_PORT: missing required environment variable",
       2},
      {"mcp-bridge",
       {"TEAM_MCP_PORT=abc"},
       "MCP_ENV_MISSING subcommand=mcp-bridge env=TEAM_MCP_TOKEN: missing required environment variable",
       2},
      {"mcp-bridge",
       {"TEAM_MCP_PORT=abc", "TEAM_MCP_TOKEN=", "TEAM_AGENT_SLOT_ID="},
       "MCP_ENV_INVALID_PORT subcommand=mcp-bridge env=TEAM_MCP_PORT: invalid MCP helper port",
       2},
      {"mcp-bridge",
       {"TEAM_MCP_PORT=" + closed_port, "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=" + closed_port +
           ": failed to connect to local MCP TCP listener",
       3},
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT=1", "TEAM_MCP_TOKEN=t"},
       "MCP_ENV_MISSING subcommand=mcp-team-stdio env=TEAM_AGENT_SLOT_ID: missing required environment "
       "variable",
       2},
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT=65536", "TEAM_MCP_TOKEN=", "TEAM_AGENT_SLOT_ID="},
       "MCP_ENV_INVALID_PORT subcommand=mcp-team-stdio env=TEAM_MCP_PORT: invalid MCP helper port",
       2},
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT= 1", "TEAM_MCP_TOKEN=", "TEAM_AGENT_SLOT_ID="},
       "MCP_ENV_INVALID_PORT subcommand=mcp-team-stdio env=TEAM_MCP_PORT: invalid MCP helper port",
       2},
      {"mcp-team-stdio", {"TEAM_MCP_PORT=+1", "TEAM_MCP_TOKEN=", "TEAM_AGENT_SLOT_ID="}, "", 0},
      {"mcp-guide-stdio",
       {"MIRBEX_MCP_PORT=abc"},
       "MCP_ENV_MISSING subcommand=mcp-guide-stdio env=MIRBEX_MCP_TOKEN: missing required environment "
       "variable",
       2},
      {"mcp-guide-stdio",
       {"MIRBEX_MCP_PORT=abc", "MIRBEX_MCP_TOKEN=t"},
       "MCP_ENV_INVALID_PORT subcommand=mcp-guide-stdio env=MIRBEX_MCP_PORT: invalid MCP helper port",
       2},
      {"mcp-guide-stdio",
       {"MIRBEX_MCP_PORT=65536", "MIRBEX_MCP_TOKEN=t"},
       "MCP_ENV_INVALID_PORT subcommand=mcp-guide-stdio env=MIRBEX_MCP_PORT: invalid MCP helper port",
       2},
      {"mcp-guide-stdio", {"MIRBEX_MCP_PORT=0", "MIRBEX_MCP_TOKEN="}, "", 0},
      // A value that is not UTF-8 counts as unset.
      {"mcp-guide-stdio",
       {"MIRBEX_MCP_PORT=1", "MIRBEX_MCP_TOKEN=\xff"},
       "MCP_ENV_MISSING subcommand=mcp-guide-stdio env=MIRBEX_MCP_TOKEN: missing required environment "
       "variable",
       2},
  };
  for (const auto& c : cases) {
    McpChild child(c.subcommand, c.env);
    // The two rows that serve end only when their input does, so it is closed before anything is
    // read back.
    child.close_stdin();
    EXPECT_EQ(child.read_stderr(), c.line.empty() ? "" : c.line + "\n") << c.subcommand;
    // Standard output belongs to the protocol, so a failure may appear on standard error only; a
    // stray line here would reach the agent tool as a message.
    EXPECT_EQ(child.line(5s), std::nullopt) << "nothing on standard output";
    EXPECT_EQ(child.wait_exit(), c.status) << c.subcommand << " " << c.line;
  }
}

// Declared here because the guide tests use it ahead of its definition among the team helpers.
Json call_params(std::string name, Json arguments);

// ---- The guide path ----

struct GuideCase {
  int status;
  std::string body;
  // Compared as a JSON value, so the order of its keys does not matter.
  Json expected;  // the tool result
};

// Builds the expected error result. The extra fields go in first and the code and message after
// them, so an extra field with one of those two names would be overwritten. The message stands
// twice, as the text the agent reads and in the structured part.
Json guide_error(std::string_view code, std::string_view message, Json extra = Json::object()) {
  Json structured = extra;
  structured["code"] = code;
  structured["message"] = message;
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", message}}});
  result["isError"] = true;
  result["structuredContent"] = structured;
  return result;
}

// The expected success result: one text item and no structuredContent. An empty text still gives
// one item, not an empty list.
Json text_result(std::string_view text) {
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  result["isError"] = false;
  return result;
}

// The backend, conversation and user set here are the values that the test of the posted body
// expects to find in it, so a change here needs the same change there.
GuideEnv guide_env(std::uint16_t port, std::string token = "guide-token") {
  GuideEnv env;
  env.port = port;
  env.token = std::move(token);
  env.backend = "claude";
  env.conversation_id = "conv-1";
  env.user_id = "user-1";
  return env;
}

TEST(GuideForward, RepliesBecomeToolResults) {
  const std::string unexpected = "unexpected local guide tool response";
  const std::string remote = "local guide tool returned an error";
  // A string result wins over an error beside it; a result of another type is unexpected. Having
  // an error key is enough for a remote error, even when it is null, and its wording is not passed
  // on. For the codes, true and ["x"] are passed over, so {"domainCode":["x"],"errorCode":7}
  // yields 7, while "E1" under code comes before errorCode. A status of 500 or 401 decides before
  // the body counts. The literals after \xff are split because a hex escape would otherwise take
  // the following b as a digit.
  const std::vector<GuideCase> cases = {
      {200, R"({"result":""})", text_result("")},
      {200, R"({"result":"ok","error":"x"})", text_result("ok")},
      {200,
       "{\"result\":\"a\xff"
       "b\"}",
       text_result("a\xef\xbf\xbd"
                   "b")},
      {200, R"({"result":{"a":1}})", guide_error("MCP_TOOL_RESPONSE_UNEXPECTED", unexpected)},
      {200, R"({"error":"refused","reason":"secret reason"})", guide_error("MCP_TOOL_REMOTE_ERROR", remote)},
      {200, R"({"error":{"code":-32602,"data":{"code":"E1","errorCode":7}}})",
       guide_error("MCP_TOOL_REMOTE_ERROR", remote, Json{{"upstreamCode", -32602}, {"domainCode", "E1"}})},
      {200, R"({"error":{"code":true,"data":{"domainCode":["x"],"errorCode":7}}})",
       guide_error("MCP_TOOL_REMOTE_ERROR", remote, Json{{"domainCode", 7}})},
      {200, R"({"error":null})", guide_error("MCP_TOOL_REMOTE_ERROR", remote)},
      {200, R"([1,2])", guide_error("MCP_TOOL_RESPONSE_UNEXPECTED", unexpected)},
      {200, "<html>hi</html>", guide_error("MCP_TOOL_RESPONSE_UNEXPECTED", unexpected)},
      {500, R"({"result":"ignored"})",
       guide_error("MCP_HTTP_STATUS_ERROR", "local guide server returned HTTP 500")},
      {401, R"({"error":"unauthorized"})",
       guide_error("MCP_HTTP_STATUS_ERROR", "local guide server returned HTTP 401")},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so the count of one request at the end belongs to this case
    // alone and shows that neither an error status nor an unreadable body causes a second try.
    http::testing::ScriptedServer server([&](const http::testing::RecordedRequest&,
                                             http::testing::ScriptedConnection& conn) {
      // The length is counted in bytes from the body, which keeps the case with the stray 0xff
      // byte framed correctly.
      conn.send("HTTP/1.1 " + std::to_string(c.status) +
                " X\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(c.body.size()) +
                "\r\nconnection: close\r\n\r\n" + c.body);
    });
    auto client = std::make_shared<http::HttpClient>();
    GuideServer guide(guide_env(server.port()), client);
    const Json result = common::testing::run_to_end(guide.forward_tool("team_members", Json::object()));
    EXPECT_TRUE(common::json::same_value(result, c.expected)) << c.body << "\n" << result.dump();
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(GuideForward, OnePostWithTheTokenAndTheCallersIdentity) {
  http::testing::ScriptedServer server(
      [](const http::testing::RecordedRequest&, http::testing::ScriptedConnection& conn) {
        // The fixed length matches the body: {"result":"ok"} is 15 bytes. It has to change
        // together with that text.
        conn.send("HTTP/1.1 200 OK\r\ncontent-length: 15\r\n\r\n{\"result\":\"ok\"}");
      });
  auto client = std::make_shared<http::HttpClient>();
  GuideServer guide(guide_env(server.port()), client);
  // The arguments go through the tool's own rebuilding step first, as forward_tool sends what it
  // is given. That step drops the undeclared "extra" and fills the absent name and workspace with
  // null, which is what the expected body shows.
  const auto tools = GuideServer::tool_router();
  const auto create = std::find_if(tools.begin(), tools.end(),
                                   [](const StdioTool& t) { return t.name == "mirbex_create_team"; });
  // The iterator is used on the next line, so the test has to stop here if the tool is not in the
  // list.
  ASSERT_NE(create, tools.end());
  const auto arguments = create->arguments(parse_json(R"({"summary":"Plan it","extra":1})"));
  ASSERT_TRUE(arguments.has_value());
  // The returned tool result is not looked at; this test is about the request that the server
  // recorded.
  common::testing::run_to_end(guide.forward_tool("mirbex_create_team", *arguments));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/tool");
  EXPECT_EQ(requests[0].headers.get("authorization").value_or(""), "Bearer guide-token");
  EXPECT_EQ(requests[0].headers.get("host").value_or(""), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(requests[0].headers.get("origin").has_value());
  EXPECT_TRUE(requests[0].headers.get("content-type").value_or("").starts_with("application/json"));
  // The body is compared as text, so the order of its keys, which is alphabetical, is part of the
  // check.
  EXPECT_EQ(requests[0].body,
            R"({"args":{"name":null,"summary":"Plan it","workspace":null},"backend":"claude",)"
            R"("conversation_id":"conv-1","tool":"mirbex_create_team","user_id":"user-1"})");
}

TEST(GuideForward, NothingListeningIsTriedFourTimes) {
  auto client = std::make_shared<http::HttpClient>();
  const common::testing::RefusingLoopbackPort refusing;
  const auto port = refusing.port();
  // The list has one entry per try; these short ones keep the waiting to about 30 ms. A refused
  // connection carries no request to a server, so repeating it cannot run a tool twice.
  GuideServer guide(guide_env(port), client, {0ms, 10ms, 10ms, 10ms});
  const Json result = common::testing::run_to_end(guide.forward_tool("team_members", Json::object()));
  EXPECT_TRUE(common::json::same_value(
      result, guide_error("MCP_HTTP_CONNECT_OR_TIMEOUT",
                          "failed to connect to local guide server or request timed out")))
      << result.dump();
}

TEST(GuideForward, ARequestTheServerReceivedIsNeverSentAgain) {
  // The server takes the request and drops the connection without a word:
  // the call may have run, so it is not repeated.
  http::testing::ScriptedServer server(
      [](const http::testing::RecordedRequest&, http::testing::ScriptedConnection&) {});
  auto client = std::make_shared<http::HttpClient>();
  // The same four-entry list as in the refused-port test, so that further tries would be allowed
  // here too. The error code is also the same in both tests; only the server's request count shows
  // that this one stopped after the first try.
  GuideServer guide(guide_env(server.port()), client, {0ms, 10ms, 10ms, 10ms});
  const Json result = common::testing::run_to_end(guide.forward_tool("mirbex_create_team", Json::object()));
  EXPECT_EQ(result["structuredContent"]["code"], "MCP_HTTP_CONNECT_OR_TIMEOUT") << result.dump();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(GuideStdio, ClosingStandardInputDropsTheRequestsUnderWay) {
  // Atomic because the handlers of the two held requests may finish at the same time. It is
  // declared before the server so that it outlives the handlers that count in it.
  std::atomic<int> closed{0};
  http::testing::ScriptedServer server(
      [&](const http::testing::RecordedRequest&, http::testing::ScriptedConnection& conn) {
        // Held past the client's own request limit: a child that waited for
        // these answers would end only after writing the limit's error
        // answers for them.
        if (conn.wait_peer_closed(GuideServer::kRequestLimit + 60s)) ++closed;
      });
  McpChild child("mcp-guide-stdio",
                 {"MIRBEX_MCP_PORT=" + std::to_string(server.port()), "MIRBEX_MCP_TOKEN=t"});
  // The calls are sent without an initialize before them; the child serves them all the same.
  for (int id = 1; id <= 2; ++id) {
    child.send(Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", call_params("mirbex_create_team", Json{{"summary", "s"}})}});
  }
  // Both requests must have arrived before the input is closed. Otherwise the child could end
  // before it had sent them, and the test would show nothing about requests under way.
  ASSERT_TRUE(common::testing::wait_until([&] { return server.request_count() == 2; }, 60s));
  child.close_stdin();
  // The requests are never answered and the client would give up on them only
  // after its request limit, answering each with an error: the child ends
  // with its standard output closed and no answer written.
  EXPECT_EQ(child.wait_exit(GuideServer::kRequestLimit + 60s), 0);
  const auto written = child.line(60s);
  // The value is read only when the check fails, and then there is one.
  EXPECT_FALSE(written.has_value()) << *written;
  EXPECT_TRUE(common::testing::wait_until([&] { return closed.load() == 2; }, 60s));
  EXPECT_EQ(server.request_count(), 2u) << "nothing is sent again";
}

TEST(GuideTools, ArgumentsAreRebuiltFromTheDeclaredFields) {
  const auto tools = GuideServer::tool_router();
  // Adding or removing a guide tool means changing this number.
  ASSERT_EQ(tools.size(), 15u);
  const auto arguments = [&](std::string_view name, std::string_view given) {
    const auto tool =
        std::find_if(tools.begin(), tools.end(), [&](const StdioTool& t) { return t.name == name; });
    EXPECT_NE(tool, tools.end()) << name;
    return tool->arguments(parse_json(given));
  };
  // The guide's form of team_spawn_agent declares four fields, so role and backend are dropped
  // here. The tool of the same name in mcp-team-stdio keeps both, as the forwarding test below
  // expects; the two declarations are separate.
  EXPECT_EQ(common::json::to_text(*arguments("team_spawn_agent", R"({"name":"R","role":"x","backend":"y"})")),
            R"({"agent_type":null,"custom_agent_id":null,"model":null,"name":"R"})");
  EXPECT_EQ(common::json::to_text(*arguments(
                "mirbex_assistant_create",
                R"({"name":"n","description":"d","agent_type":"a","rules":"r","enabled_skills":[]})")),
            R"({"agent_type":"a","description":"d","enabled_skills":[],"name":"n","rules":"r"})");
  // Optional fields that are absent become null, but without rules and enabled_skills this call is
  // refused. An empty enabled_skills list, as in the call before, is accepted.
  EXPECT_FALSE(
      arguments("mirbex_assistant_create", R"({"name":"n","description":"d","agent_type":"a"})").has_value());
  EXPECT_EQ(common::json::to_text(*arguments("team_members", R"({"x":1})")), "{}");
  // A declared field of the wrong type is refused, not converted: the number 1 does not become the
  // string "1".
  EXPECT_FALSE(arguments("team_send_message", R"({"to":1,"message":"m"})").has_value());
}

// ---- The team path ----

TEST(TeamAnswers, AnswerShapesBecomeTextsRemoteErrorsOrUnexpected) {
  struct Case {
    std::string body;
    std::string expected;  // the tool result's JSON
  };
  // These expected texts are compared character by character with keys in alphabetical order, so
  // they must be written in that order.
  const std::string unexpected =
      R"({"content":[{"text":"unexpected local team tool response","type":"text"}],"isError":true,"structuredContent":{"code":"MCP_TOOL_RESPONSE_UNEXPECTED","message":"unexpected local team tool response"}})";
  // The extra text lands between code and message, which suits only keys that sort there.
  // upstreamCode sorts after message, so the rows that have it are written out in full.
  const auto remote = [](std::string extra) {
    return R"({"content":[{"text":"local team tool returned an error","type":"text"}],"isError":true,"structuredContent":{"code":"MCP_TOOL_REMOTE_ERROR")" +
           extra + R"(,"message":"local team tool returned an error"}})";
  };
  // The text is pasted into JSON as it is, so the caller must pass it already escaped: "a\\nb"
  // stands for a, a line break and b.
  const auto text = [](std::string t) {
    return R"({"content":[{"text":")" + t + R"(","type":"text"}],"isError":false})";
  };
  // Text items are joined with line breaks, and items without text are skipped. An item with a
  // text but no type counts, so the first row gives a and b. An error key wins over a result even
  // when null. Only the boolean true in isError marks a failure; the string "true" does not. In
  // the row with 42, the code is an object and is passed over, errorCode is taken, and the outer
  // domainCode is not reached because structuredContent comes first.
  const std::vector<Case> cases = {
      {R"({"id":2,"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}})",
       text("a\\nb")},
      {R"({"id":2,"result":""})", text("")},
      {R"({"id":2,"error":{"code":-32600,"message":"Expected 'initialize' as first request"}})",
       R"({"content":[{"text":"local team tool returned an error","type":"text"}],"isError":true,"structuredContent":{"code":"MCP_TOOL_REMOTE_ERROR","message":"local team tool returned an error","upstreamCode":-32600}})"},
      {R"({"id":2,"error":null,"result":"x"})", remote("")},
      {R"({"id":2,"result":{"content":[{"type":"text","text":"secret"}],"isError":true}})", remote("")},
      {R"({"result":{"isError":true,"structuredContent":{"upstreamCode":"U","code":{"x":1},"errorCode":42},"domainCode":"late"}})",
       R"({"content":[{"text":"local team tool returned an error","type":"text"}],"isError":true,"structuredContent":{"code":"MCP_TOOL_REMOTE_ERROR","domainCode":42,"message":"local team tool returned an error","upstreamCode":"U"}})"},
      {R"({"result":{"isError":"true","content":[{"type":"text","text":"t"}]}})", text("t")},
      {R"({"result":{"isError":false,"content":[{"type":"text","text":"t"}]}})", text("t")},
      {R"({"result":{"content":[{"type":"image"}]}})", unexpected},
      {R"({"result":{}})", unexpected},
      {R"({"id":2})", unexpected},
      {"[1]", unexpected},
      {"not json", unexpected},
      {"{\"result\":\"a\xff\"}", text("a\xef\xbf\xbd")},
  };
  for (const auto& c : cases) {
    // The answer is read and turned into a result in two steps with no socket involved, so each
    // row tests the body alone.
    const auto answer = read_team_answer(c.body);
    // Local failures write their line; the result is what the agent sees.
    EXPECT_EQ(common::json::to_text(team_tool_result(answer)), c.expected) << c.body;
  }
}

// The variables as the child receives them. The token can be replaced so that a test can present
// one the peer does not accept; the slot stays slot-7, which the initialize frames are compared
// with.
std::vector<std::string> team_env_lines(std::uint16_t port, std::string token = "team-token") {
  return {"TEAM_MCP_PORT=" + std::to_string(port), "TEAM_MCP_TOKEN=" + std::move(token),
          "TEAM_AGENT_SLOT_ID=slot-7"};
}

// Builds the params of a tools/call message for both the guide and the team tests.
Json call_params(std::string name, Json arguments) {
  Json params = Json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  return params;
}

Json initialize_params() {
  return parse_json(
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}

TEST(TeamStdio, CallsAreForwardedOneConnectionEachWithTheSlotsToken) {
  // The reply repeats the tool's name, so each answer can be matched to the call that caused it.
  TeamFramePeer peer("team-token", [](const Json& params) {
    return PeerReply::result(
        Json{{"content",
              Json::array({Json{{"type", "text"}, {"text", "did " + params["name"].get<std::string>()}}})}});
  });
  McpChild child("mcp-team-stdio", team_env_lines(peer.port()));
  const Json init = child.request(1, "initialize", initialize_params());
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(common::json::to_text(init["result"]["capabilities"]), R"({"tools":{}})");
  child.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const Json listed = child.request(2, "tools/list");
  std::vector<std::string> names;
  for (const auto& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
  // The list is compared in order, so the tools must come sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"team_describe_assistant", "team_list_models", "team_members",
                                             "team_rename_agent", "team_send_message", "team_shutdown_agent",
                                             "team_spawn_agent", "team_task_create", "team_task_list",
                                             "team_task_update"}));
  const Json spawned =
      child.request(3, "tools/call", call_params("team_spawn_agent", Json{{"name", "Reviewer"}}));
  EXPECT_EQ(common::json::to_text(spawned["result"]),
            R"({"content":[{"text":"did team_spawn_agent","type":"text"}],"isError":false})");
  // priority is not a declared field and must not reach the peer; the frame compared further down
  // lacks it.
  const Json created =
      child.request(4, "tools/call",
                    call_params("team_task_create",
                                Json{{"subject", "S"}, {"blocked_by", Json::array()}, {"priority", 1}}));
  EXPECT_EQ(created["result"]["isError"], false);
  // A missing required field is refused here; nothing goes out.
  const Json refused =
      child.request(5, "tools/call", call_params("team_rename_agent", Json{{"slot_id", "s"}, {"name", "n"}}));
  EXPECT_EQ(refused["error"]["code"], -32602);
  const Json unknown = child.request(6, "tools/call", call_params("team_fly", Json::object()));
  EXPECT_EQ(unknown["error"]["code"], -32602);
  const Json members = child.request(7, "tools/call", call_params("team_members", Json{{"x", 1}}));
  EXPECT_EQ(members["result"]["content"][0]["text"], "did team_members");
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.read_stderr(), "");

  const auto requests = peer.requests();
  // Three calls were forwarded, each on a connection of its own that carries an initialize and
  // then the call, which makes six requests. Calls 5 and 6 add none. Each call was answered before
  // the next was sent, so the order is fixed: the even indexes are initializes, and 1, 3 and 5 are
  // the calls.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(peer.connections(), 3u);
  EXPECT_EQ(
      common::json::to_text(requests[0]),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"auth_token":"team-token","slot_id":"slot-7"}})");
  // The frame has id 2 although the agent's call had id 3: each connection numbers its own
  // requests, and the agent's id stays in the child.
  EXPECT_EQ(
      common::json::to_text(requests[1]),
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"agent_type":null,"backend":null,"custom_agent_id":null,"model":null,"name":"Reviewer","role":null},"name":"team_spawn_agent"}})");
  EXPECT_EQ(common::json::to_text(requests[3]["params"]["arguments"]),
            R"({"blocked_by":[],"description":null,"owner":null,"subject":"S"})");
  EXPECT_EQ(common::json::to_text(requests[5]["params"]["arguments"]), "{}");
  EXPECT_TRUE(peer.wait_all_closed(60s));
}

TEST(TeamStdio, FailuresOfACallAreToolResultsAndTheServerGoesOn) {
  TeamFramePeer peer("team-token");
  // The child presents a token the peer does not expect, so the refusal comes from the endpoint
  // and not from the child's own checks.
  McpChild child("mcp-team-stdio", team_env_lines(peer.port(), "wrong-token"));
  child.request(1, "initialize", initialize_params());
  // A refused token: the endpoint's -32600 comes back as the upstream code.
  const Json refused = child.request(2, "tools/call", call_params("team_members", Json::object()));
  EXPECT_EQ(
      common::json::to_text(refused["result"]["structuredContent"]),
      R"({"code":"MCP_TOOL_REMOTE_ERROR","message":"local team tool returned an error","upstreamCode":-32600})");
  EXPECT_EQ(refused["result"]["isError"], true);
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
  // Remote errors leave no line, and the token none anywhere.
  EXPECT_EQ(child.read_stderr(), "");

  struct Case {
    PeerReply reply;
    std::string code;
  };
  // The raw replies are frames with a four-byte length, highest byte first. 00 a0 00 01 announces
  // 10485761 bytes, one over 10 MiB. The next announces 16 bytes and delivers 5. The sizes 4 and 9
  // are passed explicitly because the zero bytes would otherwise end the string at once.
  const std::vector<Case> cases = {
      {PeerReply::close(), "MCP_TCP_READ_FAILED"},
      {PeerReply::raw(std::string("\x00\xa0\x00\x01", 4)), "MCP_TCP_READ_FAILED"},
      {PeerReply::raw(std::string("\x00\x00\x00\x10{\"res", 9)), "MCP_TCP_READ_FAILED"},
      {PeerReply::body("{\"nothing\":1}"), "MCP_TOOL_RESPONSE_UNEXPECTED"},
  };
  for (const auto& c : cases) {
    TeamFramePeer failing("team-token", [&](const Json&) { return c.reply; });
    McpChild team("mcp-team-stdio", team_env_lines(failing.port()));
    const Json answer = team.request(1, "tools/call", call_params("team_task_list", Json::object()));
    EXPECT_EQ(answer["result"]["structuredContent"]["code"], c.code) << answer.dump();
    // Only the code and the message: nothing about the bytes or the cause reaches the agent.
    EXPECT_EQ(answer["result"]["structuredContent"].size(), 2u);
    team.close_stdin();
    EXPECT_EQ(team.wait_exit(), 0);
    // The same message appears in the tool result and on standard error, and the process still
    // ends with status 0, since a failed call does not fail the server.
    EXPECT_EQ(team.read_stderr(), c.code + " subcommand=mcp-team-stdio: " +
                                      answer["result"]["structuredContent"]["message"].get<std::string>() +
                                      "\n");
  }

  const common::testing::RefusingLoopbackPort refusing;
  const auto port = refusing.port();
  McpChild lonely("mcp-team-stdio", team_env_lines(port, "secret-token"));
  const Json answer = lonely.request(1, "tools/call", call_params("team_members", Json::object()));
  // The agent is told that the connection failed, but the host and port appear only in the line on
  // standard error. The token is in neither.
  EXPECT_EQ(
      common::json::to_text(answer["result"]),
      R"({"content":[{"text":"failed to connect to local MCP TCP listener","type":"text"}],"isError":true,"structuredContent":{"code":"MCP_TCP_CONNECT_FAILED","message":"failed to connect to local MCP TCP listener"}})");
  lonely.close_stdin();
  EXPECT_EQ(lonely.wait_exit(), 0);
  EXPECT_EQ(lonely.read_stderr(),
            "MCP_TCP_CONNECT_FAILED subcommand=mcp-team-stdio host=127.0.0.1 port=" + std::to_string(port) +
                ": failed to connect to local MCP TCP listener\n");
}

TEST(TeamStdio, ClosingStandardInputEndsAtOnceWithNoConnectionLeft) {
  TeamFramePeer peer("team-token", [](const Json&) { return PeerReply::hold(); });
  McpChild child("mcp-team-stdio", team_env_lines(peer.port()));
  // More calls than may run at once: the rest wait unread.
  const std::size_t sent = kStdioCallLimit + 6;
  for (std::size_t id = 1; id <= sent; ++id) {
    child.send(Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", call_params("team_spawn_agent", Json{{"name", "n"}})}});
  }
  // A running call accounts for two requests, its initialize and the call itself, so a full house
  // is twice the limit. One request beyond that would mean that a call over the limit had been
  // started; the short wait gives it time to show.
  ASSERT_TRUE(peer.wait_requests(2 * kStdioCallLimit, 60s));
  EXPECT_FALSE(peer.wait_requests(2 * kStdioCallLimit + 1, 300ms));
  EXPECT_EQ(peer.open_connections(), kStdioCallLimit);
  const auto started = std::chrono::steady_clock::now();
  child.close_stdin();
  // The peer never answers and the child's answer limit is half an hour:
  // ending within a minute (wide enough for a loaded machine) shows it did not
  // wait for the calls still running.
  EXPECT_EQ(child.wait_exit(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // The 60 seconds above prove something only while the answer limit is far longer. If the limit
  // came near a minute, a child that waited for its calls could pass, so lowering it stops the
  // build here.
  static_assert(kTeamAnswerLimit > 10min);
  EXPECT_TRUE(peer.wait_all_closed(60s));
  EXPECT_EQ(child.line(1s), std::nullopt) << "the calls still running get no answer";
}

TEST(TeamStdio, ACancelledCallClosesItsConnectionAndGetsNoAnswer) {
  TeamFramePeer peer("team-token", [](const Json&) { return PeerReply::hold(); });
  McpChild child("mcp-team-stdio", team_env_lines(peer.port()));
  child.send(Json{{"jsonrpc", "2.0"},
                  {"id", "long"},
                  {"method", "tools/call"},
                  {"params", call_params("team_spawn_agent", Json{{"name", "n"}})}});
  // Two requests mean that the initialize is through and the call itself has arrived, so the
  // cancellation meets a call that is really running.
  ASSERT_TRUE(peer.wait_requests(2, 60s));
  // requestId must be the call's id with the same type, here the string "long".
  child.send(Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", Json{{"requestId", "long"}}}});
  // The peer holds its reply, so the connection can close only from the child's side.
  EXPECT_TRUE(peer.wait_all_closed(60s));
  // The ping is sent after the cancellation, so an answer to the cancelled call would be read
  // before the ping's and would show the id "long" instead of 7.
  const Json pong = child.request(7, "ping");
  EXPECT_EQ(pong["id"], 7) << "the cancelled call is not answered";
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(TeamStdio, ProtocolErrorsAreAnsweredAndServingGoesOn) {
  TeamFramePeer peer("team-token");
  McpChild child("mcp-team-stdio", team_env_lines(peer.port()));
  // Each bad line costs one error answer and no more: unreadable JSON gives -32700, a JSON array
  // -32600 and an unknown method -32601. The process must go on reading after each of them.
  child.write("not json\n");
  EXPECT_EQ(child.message()["error"]["code"], -32700);
  child.write("[1,2]\n");
  EXPECT_EQ(child.message()["error"]["code"], -32600);
  EXPECT_EQ(child.request(1, "resources/list")["error"]["code"], -32601);
  // A line may end in a carriage return and a line feed, and a string id comes back as a string.
  child.write(R"({"jsonrpc":"2.0","id":"s1","method":"ping"})"
              "\r\n");
  const Json pong = child.message();
  EXPECT_EQ(pong["id"], "s1");
  EXPECT_EQ(pong["result"], Json::object());
  // An overlong line is answered once and the rest of it thrown away up to its line feed. The ping
  // that follows proves this: leftover x characters would be read as another bad line.
  child.write(std::string(kStdioLineLimit + 10, 'x') + "\n");
  EXPECT_EQ(child.message()["error"]["code"], -32600);
  EXPECT_EQ(child.request(2, "ping")["id"], 2);
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

// ---- The bridge ----

TEST(Bridge, LinesBecomeFramesAndInitializeCarriesTheSlot) {
  TeamFramePeer peer("team-token", [](const Json&) {
    return PeerReply::result(Json{{"content", Json::array()}});
  });
  McpChild child("mcp-bridge", team_env_lines(peer.port()));
  // The auth_token that the agent sends is replaced by the bridge's own, while other params such
  // as keep pass through; requests[0] is compared with that result.
  const Json init = child.request(1, "initialize", Json{{"keep", 1}, {"auth_token", "old"}});
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "mirbex-team-mcp");
  // The empty line after the message must not become a frame, which is why the peer counts four
  // requests and not five.
  child.write(R"({ "jsonrpc": "2.0", "id": 2, "method": "tools/list" })"
              "\n\n");
  EXPECT_EQ(child.message()["result"]["tools"][0]["name"], "team_members");
  // Without params the bridge adds an object holding the token and slot. With params set to null,
  // as in the next message, it leaves the null in place. Each answer is read before the next
  // message goes out, which fixes the order of the recorded requests.
  child.send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "initialize"}});
  child.message();
  child.send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "initialize"}, {"params", nullptr}});
  child.message();
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.read_stderr(), "");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(common::json::to_text(requests[0]["params"]),
            R"({"auth_token":"team-token","keep":1,"slot_id":"slot-7"})");
  // Messages other than initialize are forwarded without the token or slot.
  EXPECT_EQ(common::json::to_text(requests[1]), R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(common::json::to_text(requests[2]["params"]),
            R"({"auth_token":"team-token","slot_id":"slot-7"})");
  EXPECT_TRUE(requests[3]["params"].is_null());
}

TEST(Bridge, BadInputEndsItWithItsLineAndStatus) {
  struct Case {
    std::string input;
    std::string line;
    int status;
  };
  // The line of 10 MiB and one byte consists only of spaces, yet it is reported as too large and
  // not skipped as blank, so the size is checked first. The ping is valid JSON but has no line
  // feed before the input ends, which counts as a failed read with status 1. No input at all is a
  // normal end.
  const std::vector<Case> cases = {
      {"{\"id\":1\n", "MCP_STDIN_JSON_INVALID subcommand=mcp-bridge: stdin MCP frame body is not valid JSON",
       2},
      {std::string(10 * 1024 * 1024 + 1, ' ') + "\n",
       "MCP_FRAME_TOO_LARGE subcommand=mcp-bridge limitBytes=10485760: MCP stdio frame exceeds configured "
       "size limit",
       2},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "MCP_STDIN_READ_FAILED subcommand=mcp-bridge: failed to read MCP stdio frame from stdin", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    TeamFramePeer peer("team-token");
    McpChild child("mcp-bridge", team_env_lines(peer.port()));
    child.write(c.input);
    // The ping without a line feed and the empty input come to their result only once the input
    // ends.
    child.close_stdin();
    EXPECT_EQ(child.read_stderr(), c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(child.wait_exit(), c.status) << c.line;
    EXPECT_TRUE(peer.wait_all_closed(60s));
  }
}

TEST(Bridge, AFrameOfTheLimitPassesAndALargerAnswerEndsTheBridge) {
  // A body of exactly 10 MiB goes through whole, both ways.
  const std::string big =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"team_members","arguments":{"pad":")";
  const std::string tail = R"("}}})";
  // The pad fills what the text around it leaves, so the whole line is exactly the limit. The tail
  // closes the string and the three open objects.
  const std::string line = big + std::string(10 * 1024 * 1024 - big.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(line.size(), 10u * 1024 * 1024);
  TeamFramePeer peer("team-token", [](const Json& params) {
    // The peer answers with the length of the pad it received, so a single lost byte would change
    // the number.
    return PeerReply::result(Json{{"echo", params["arguments"]["pad"].get<std::string>().size()}});
  });
  McpChild child("mcp-bridge", team_env_lines(peer.port()));
  child.request(0, "initialize");
  // The two line-end bytes come on top of the 10 MiB and must not be counted towards the limit.
  child.write(line + "\r\n");
  EXPECT_EQ(child.message()["result"]["echo"], 10 * 1024 * 1024 - big.size() - tail.size());
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);

  TeamFramePeer oversized("team-token",
                          [](const Json&) { return PeerReply::raw(std::string("\x00\xa0\x00\x01", 4)); });
  McpChild bridge("mcp-bridge", team_env_lines(oversized.port()));
  bridge.request(0, "initialize");
  bridge.send(Json{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params", call_params("team_members", Json::object())}});
  // The input is still open here, so it is the oversized answer that ends the bridge. Unlike
  // mcp-team-stdio, which turns such a frame into a tool result, the bridge ends with status 1.
  EXPECT_EQ(bridge.read_stderr(),
            "MCP_TCP_READ_FAILED subcommand=mcp-bridge: failed to read MCP frame from TCP listener\n");
  EXPECT_EQ(bridge.wait_exit(), 1);

  // The endpoint leaving inside a frame ends the bridge as a normal end.
  TeamFramePeer leaving("team-token",
                        [](const Json&) { return PeerReply::raw(std::string("\x00\x00\x00\x10{\"re", 8)); });
  McpChild relay("mcp-bridge", team_env_lines(leaving.port()));
  relay.request(0, "initialize");
  relay.send(Json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", call_params("team_members", Json::object())}});
  // The reply announced 16 bytes and delivered 4. The same kind of cut is MCP_TCP_READ_FAILED in
  // mcp-team-stdio, but here it ends the bridge with status 0 and no line.
  EXPECT_EQ(relay.wait_exit(), 0);
  EXPECT_EQ(relay.read_stderr(), "");
}

TEST(Bridge, InjectAuthTouchesOnlyObjectParams) {
  // An existing slot_id is overwritten and other keys are kept. Missing params are created, but
  // params that are an array or null stay as they are, and so does a message that is not an
  // object. These match what the bridge test sees at the peer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"method":"initialize","params":{"a":1,"slot_id":"x"}})",
       R"({"method":"initialize","params":{"a":1,"auth_token":"t","slot_id":"s"}})"},
      {R"({"method":"initialize"})", R"({"method":"initialize","params":{"auth_token":"t","slot_id":"s"}})"},
      {R"({"method":"initialize","params":[1]})", R"({"method":"initialize","params":[1]})"},
      {R"({"method":"initialize","params":null})", R"({"method":"initialize","params":null})"},
      {"[1]", "[1]"},
  };
  for (const auto& [given, expected] : cases) {
    Json message = parse_json(given);
    // The message is changed in place, so every row parses a fresh one.
    inject_auth(message, "t", "s");
    EXPECT_EQ(common::json::to_text(message), expected);
  }
}

}  // namespace
}  // namespace mirbex::app
