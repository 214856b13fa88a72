// The three MCP subcommands driven by a real MCP client from the npm
// registry (the official SDK installed with the reference server under
// .tools/mcp-servers, scripts/setup.sh), as an agent tool would start them.
// Skipped when Node.js or the SDK is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/team/guide/server.hpp"
#include "team_frame_peer.hpp"

namespace mirbex::app {
namespace {

using namespace std::chrono_literals;
using testing::PeerReply;
using testing::TeamFramePeer;

// Each test prepares a local endpoint, or a port that refuses connections, and hands its port and
// token to a subcommand through the environment. run_sdk_client writes a plan with the program,
// environment and tool calls, runs the Node client on it and parses the one-line report. The tests
// then compare the report (tools, results in the order of the calls, the subcommand's stderr) with
// what the endpoint was set up to answer or recorded. The endpoint has to stay alive until
// run_sdk_client returns, because the subcommand talks to it during that call.
std::filesystem::path sdk_modules() {
  return std::filesystem::path(MIRBEX_SOURCE_DIR) / ".tools" / "mcp-servers" / "node_modules";
}

// The file checks come first, so no shell is started when the modules are missing. A zero from
// std::system means that the shell found node on the PATH and that it ran successfully.
bool sdk_available() {
  return std::filesystem::exists(sdk_modules() / "@modelcontextprotocol" / "sdk" / "package.json") &&
         std::filesystem::exists(sdk_modules() / "ajv" / "dist" / "2020.js") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define SKIP_WITHOUT_SDK() \
  if (!sdk_available())    \
  GTEST_SKIP() << "Node.js or the MCP SDK under .tools/mcp-servers is missing (scripts/setup.sh)"

// Runs the SDK client on a plan and gives its report.
Json run_sdk_client(const std::string& subcommand, const Json& env, const Json& calls) {
  // Declared before the client, so the folder with the plan is removed only after the client
  // object is gone.
  common::testing::TempDir dir;
  Json plan = Json::object();
  plan["command"] = MIRBEX_CORE_BINARY;
  plan["args"] = Json::array({subcommand});
  plan["env"] = env;
  plan["calls"] = calls;
  const auto plan_path = dir.path / "plan.json";
  // The stream is a temporary that is flushed and closed at the end of this statement, so the plan
  // is complete on disk before the client starts.
  std::ofstream(plan_path) << common::json::to_text(plan);
  // /usr/bin/env looks node up on the PATH, so no install location is fixed here. The script gets
  // the modules folder and the plan's path as its arguments.
  testing::Child client({"node", (std::filesystem::path(MIRBEX_E2E_FIXTURES) / "mcp_sdk_client.cjs").string(),
                         sdk_modules().string(), plan_path.string()},
                        std::vector<std::string>{}, std::filesystem::path{}, std::string("/usr/bin/env"));
  // Output is read to its end before the wait: a client blocked on a full pipe would otherwise
  // never exit.
  const std::string out = client.read_all_stdout();
  const int status = client.wait_exit(60s);
  // Only the first line is parsed. Without a newline, find gives npos and substr takes the whole
  // output; empty output does not parse and ends in the exception below.
  auto report = common::json::parse(out.substr(0, out.find('\n')));
  // Without a whole report the checks that read it cannot run: the test
  // ends here with what the client said (read through a missing key, a
  // report would abort the process instead).
  if (!report || status != 0 || !report->contains("results") || !(*report)["results"].is_array())
    throw std::runtime_error("the MCP client gave no report (exit " + std::to_string(status) + "): " + out +
                             client.read_all_stderr());
  return *report;
}

Json one_call(std::string name, Json arguments) {
  Json call = Json::object();
  call["name"] = std::move(name);
  call["arguments"] = std::move(arguments);
  return call;
}

// A report without "tools" gives an empty list, which fails the comparison instead of aborting.
// The reported order is kept, so the expected lists, written alphabetically, check the order too.
std::vector<std::string> tool_names(const Json& report) {
  std::vector<std::string> names;
  for (const auto& tool : report.value("tools", Json::array())) names.push_back(tool.value("name", ""));
  return names;
}

TEST(McpSdkClient, TeamStdioListsAndForwardsToTheTeamEndpoint) {
  SKIP_WITHOUT_SDK();
  // The reply repeats the tool's name, so each result can be matched to the call that caused it.
  TeamFramePeer peer("team-token", [](const Json& params) {
    return PeerReply::result(
        Json{{"content",
              Json::array({Json{{"type", "text"}, {"text", "ok " + params["name"].get<std::string>()}}})}});
  });
  const Json env = {{"TEAM_MCP_PORT", std::to_string(peer.port())},
                    {"TEAM_MCP_TOKEN", "team-token"},
                    {"TEAM_AGENT_SLOT_ID", "slot-1"}};
  const Json calls =
      Json::array({one_call("team_send_message", Json{{"to", "lead"}, {"message", "hi"}}),
                   one_call("team_task_update", Json{{"task_id", "t1"}, {"status", "completed"}}),
                   one_call("team_rename_agent", Json{{"slot_id", "s"}})});
  const Json report = run_sdk_client("mcp-team-stdio", env, calls);
  EXPECT_EQ(tool_names(report),
            (std::vector<std::string>{"team_describe_assistant", "team_list_models", "team_members",
                                      "team_rename_agent", "team_send_message", "team_shutdown_agent",
                                      "team_spawn_agent", "team_task_create", "team_task_list",
                                      "team_task_update"}));
  EXPECT_EQ(report["schemaErrors"], Json::array());
  // An assertion that ends the test, since the indexes below would run past the end of a shorter
  // array.
  ASSERT_EQ(report["results"].size(), 3u);
  EXPECT_EQ(report["results"][0]["valid"], true);
  EXPECT_EQ(report["results"][0]["result"]["content"][0]["text"], "ok team_send_message");
  EXPECT_EQ(report["results"][1]["result"]["content"][0]["text"], "ok team_task_update");
  // The rename call carries only a slot_id. It is reported as not valid and answered with -32602,
  // JSON-RPC's "invalid params", as a protocol error and not as a tool result.
  EXPECT_EQ(report["results"][2]["valid"], false);
  EXPECT_EQ(report["results"][2]["protocolError"]["code"], -32602);
  EXPECT_EQ(report["stderr"], "");
  // The client has exited by now, so a connection still held open towards the peer would make this
  // wait run out.
  EXPECT_TRUE(peer.wait_all_closed(60s));
}

TEST(McpSdkClient, TeamStdioFailuresReachTheClientAsToolResults) {
  SKIP_WITHOUT_SDK();
  // The peer expects a different token from the one in the environment below, so the call is
  // refused.
  TeamFramePeer peer("the-real-token");
  const Json env = {{"TEAM_MCP_PORT", std::to_string(peer.port())},
                    {"TEAM_MCP_TOKEN", "stale-token"},
                    {"TEAM_AGENT_SLOT_ID", "slot-1"}};
  const Json report =
      run_sdk_client("mcp-team-stdio", env, Json::array({one_call("team_members", Json::object())}));
  const Json& result = report["results"][0]["result"];
  EXPECT_EQ(result["isError"], true);
  // Comparing the serialized text pins the whole object, so an extra field fails too. The peer's
  // own code, -32600, is passed on as upstreamCode beside a general message.
  EXPECT_EQ(
      common::json::to_text(result["structuredContent"]),
      R"({"code":"MCP_TOOL_REMOTE_ERROR","message":"local team tool returned an error","upstreamCode":-32600})");
  EXPECT_EQ(report["stderr"].get<std::string>().find("stale-token"), std::string::npos);

  const common::testing::RefusingLoopbackPort refusing;
  const auto port = std::to_string(refusing.port());
  const Json lonely_env = {
      {"TEAM_MCP_PORT", port}, {"TEAM_MCP_TOKEN", "secret"}, {"TEAM_AGENT_SLOT_ID", "slot-1"}};
  const Json lonely =
      run_sdk_client("mcp-team-stdio", lonely_env, Json::array({one_call("team_task_list", Json::object())}));
  EXPECT_EQ(lonely["results"][0]["result"]["structuredContent"]["code"], "MCP_TCP_CONNECT_FAILED");
  // The exact match allows one line only, so there is a single connection attempt here, unlike the
  // four of the guide subcommand, and the token cannot appear in it.
  EXPECT_EQ(lonely["stderr"], "MCP_TCP_CONNECT_FAILED subcommand=mcp-team-stdio host=127.0.0.1 port=" + port +
                                  ": failed to connect to local MCP TCP listener\n");
}

TEST(McpSdkClient, GuideStdioAgainstAStandInAndTheRealGuideServer) {
  SKIP_WITHOUT_SDK();
  http::testing::ScriptedServer standin(
      [](const http::testing::RecordedRequest& request, http::testing::ScriptedConnection& conn) {
        const auto body = common::json::parse(request.body);
        const std::string reply =
            common::json::to_text(Json{{"result", "ran " + (*body)["tool"].get<std::string>()}});
        conn.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                  std::to_string(reply.size()) + "\r\n\r\n" + reply);
      });
  const Json env = {{"MIRBEX_MCP_PORT", std::to_string(standin.port())},
                    {"MIRBEX_MCP_TOKEN", "guide-token"},
                    {"MIRBEX_MCP_CONVERSATION_ID", "c1"}};
  const Json calls = Json::array({one_call("mirbex_list_models", Json::object()),
                                  one_call("mirbex_create_team", Json{{"summary", "Build it"}})});
  const Json report = run_sdk_client("mcp-guide-stdio", env, calls);
  EXPECT_EQ(tool_names(report),
            (std::vector<std::string>{
                "mirbex_assistant_create", "mirbex_assistant_list", "mirbex_create_team",
                "mirbex_list_models", "mirbex_skill_list", "team_describe_assistant", "team_list_models",
                "team_members", "team_rename_agent", "team_send_message", "team_shutdown_agent",
                "team_spawn_agent", "team_task_create", "team_task_list", "team_task_update"}));
  EXPECT_EQ(report["schemaErrors"], Json::array());
  EXPECT_EQ(report["results"][0]["result"]["content"][0]["text"], "ran mirbex_list_models");
  EXPECT_EQ(report["results"][1]["result"]["content"][0]["text"], "ran mirbex_create_team");
  const auto seen = standin.requests();
  // Two calls make exactly two requests: the start of the session and the tool list are answered
  // without asking the guide server.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].body.find(R"("conversation_id":"c1")"), std::string::npos);
  // Nothing in the environment above names a backend, and the field is still sent, as an empty
  // string.
  EXPECT_NE(seen[1].body.find(R"("backend":"")"), std::string::npos);

  // The backend's own guide server: a wrong token is refused with 401, the
  // right one reaches the handler.
  common::async::Runtime rt(1);
  // The Late holder is never filled, so this server has no services behind it; that is enough to
  // test how tokens are treated.
  auto started =
      team::guide::GuideMcpServer::start(std::make_shared<common::Late<team::guide::GuideServices>>());
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& guide = **started;
  const Json wrong = {{"MIRBEX_MCP_PORT", std::to_string(guide.port())},
                      {"MIRBEX_MCP_TOKEN", "not-the-token"}};
  const Json refused =
      run_sdk_client("mcp-guide-stdio", wrong, Json::array({one_call("team_members", Json::object())}));
  const Json& refusal = refused["results"][0]["result"];
  EXPECT_EQ(refusal["isError"], true);
  EXPECT_EQ(refusal["structuredContent"]["code"], "MCP_HTTP_STATUS_ERROR");
  EXPECT_EQ(refusal["structuredContent"].value("message", ""), "local guide server returned HTTP 401");
  // An HTTP error status is told in the tool result alone, while a failed connection is also
  // written to stderr.
  EXPECT_EQ(refused["stderr"], "");
  // A caller's token is bound to its conversation and user.
  const std::string caller = ai_agent::guide_caller_token(guide.token(), "c1", "u1");
  // The conversation and user must be the ones the token was made from, here c1 and u1.
  const Json right = {{"MIRBEX_MCP_PORT", std::to_string(guide.port())},
                      {"MIRBEX_MCP_TOKEN", caller},
                      {"MIRBEX_MCP_CONVERSATION_ID", "c1"},
                      {"MIRBEX_MCP_USER_ID", "u1"}};
  const Json answered =
      run_sdk_client("mcp-guide-stdio", right, Json::array({one_call("team_members", Json::object())}));
  const Json& result = answered["results"][0]["result"];
  EXPECT_EQ(result["isError"], true) << result.dump();  // no conversation, or no guide service yet
  EXPECT_EQ(answered["stderr"].get<std::string>().find(caller), std::string::npos);
  // The stop has to finish while the runtime still exists to run it.
  rt.block_on(guide.stop());
}

TEST(McpSdkClient, GuideStdioWithNothingListeningTriesFourTimes) {
  SKIP_WITHOUT_SDK();
  // Held for the whole test: its four tries take six seconds, long enough for
  // a port that was merely free to be taken by a server of another test.
  const common::testing::RefusingLoopbackPort refusing;
  const Json env = {{"MIRBEX_MCP_PORT", std::to_string(refusing.port())}, {"MIRBEX_MCP_TOKEN", "t"}};
  const auto started = std::chrono::steady_clock::now();
  const Json report =
      run_sdk_client("mcp-guide-stdio", env, Json::array({one_call("mirbex_skill_list", Json::object())}));
  // Only a lower bound is checked, because the measured time also includes starting Node.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(report["results"][0]["result"]["structuredContent"]["code"], "MCP_HTTP_CONNECT_OR_TIMEOUT");
  const std::string line =
      "MCP_HTTP_CONNECT_OR_TIMEOUT subcommand=mcp-guide-stdio: failed to connect to local guide server or "
      "request timed out\n";
  // Each of the four tries writes its own line, yet the client sees a single result for the call.
  EXPECT_EQ(report["stderr"], line + line + line + line);
}

TEST(McpSdkClient, BridgeRelaysAWholeSessionToTheTeamEndpoint) {
  SKIP_WITHOUT_SDK();
  TeamFramePeer peer("team-token", [](const Json&) {
    return PeerReply::result(Json{{"content", Json::array({Json{{"type", "text"}, {"text", "members"}}})}});
  });
  const Json env = {{"TEAM_MCP_PORT", std::to_string(peer.port())},
                    {"TEAM_MCP_TOKEN", "team-token"},
                    {"TEAM_AGENT_SLOT_ID", "slot-9"}};
  const Json report =
      run_sdk_client("mcp-bridge", env, Json::array({one_call("team_members", Json::object())}));
  // mcp-team-stdio reports ten tools of its own, the bridge just this one, because it passes on
  // the endpoint's list.
  EXPECT_EQ(tool_names(report), (std::vector<std::string>{"team_members"}));
  EXPECT_EQ(report["results"][0]["result"]["content"][0]["text"], "members");
  const auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  // The client's own initialize reaches the peer first. The bridge adds auth_token and slot_id
  // from its environment to the params and keeps what the client sent, as clientInfo shows.
  EXPECT_EQ(requests[0]["method"], "initialize");
  EXPECT_EQ(requests[0]["params"]["auth_token"], "team-token");
  EXPECT_EQ(requests[0]["params"]["slot_id"], "slot-9");
  EXPECT_TRUE(requests[0]["params"].contains("clientInfo"));
  EXPECT_TRUE(peer.wait_all_closed(60s));
}

}  // namespace
}  // namespace mirbex::app
