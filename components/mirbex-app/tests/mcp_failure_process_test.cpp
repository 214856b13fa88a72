// The real server with two stdio MCP servers of the test's own that cannot
// serve a conversation's built-in engine: one exits at once, saying why on
// its standard error; one never answers "initialize". The first turn says
// which server failed and why, each in the words its tool call would get,
// once the silent one is given up at its start-up bound (30 s); a call of
// a tool that is not there tells the model the same; a connection test of
// the one that exits says its exit status and what it wrote.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace mcp_failure_tests {

using namespace mirbex::app::testing::e2e;
using namespace std::chrono_literals;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
using mirbex::http::testing::RequestBuilder;

constexpr const char* kExits = "printf 'boom: no token for the weather service\\n' >&2; exit 3";
constexpr const char* kSilent = "exec sleep 600";
constexpr const char* kEnded =
    "MCP server 'weather' ended before it was ready (exit code 3; the end of its stderr: boom: no token for "
    "the weather service)";

Json stdio_of(const std::string& script) {
  return {{"type", "stdio"}, {"command", "/bin/sh"}, {"args", Json::array({"-c", script})}};
}

// Stores the MCP server `name` and turns it on: every engine agent built from
// now on connects to it.
void add_enabled(const CoreServer& server, const std::string& name, const std::string& script) {
  const auto made = server.send(RequestBuilder::post("/api/mcp/servers")
                                    .json(Json{{"name", name}, {"transport", stdio_of(script)}}.dump()));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json_of(made.body)["data"].value("id", "");
  const auto on = server.send(RequestBuilder::post("/api/mcp/servers/" + id + "/toggle").json("{}"));
  ASSERT_EQ(on.status, 200) << on.body;
}

TEST(McpFailureProcess, TheFirstTurnAndTheConnectionTestSayWhichServerFailedAndWhy) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp("mirbex-mcp-failure");
  StandInLlm llm;
  // The model calls a tool the weather server would have had, then answers.
  ScriptedReply calls;
  calls.tool_calls = {{"call-1", "forecast", Json::object()}};
  llm.push(calls);
  llm.set_fallback(ScriptedReply::text_reply("done"));
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(add_enabled(server, "weather", kExits));
  ASSERT_NO_FATAL_FAILURE(add_enabled(server, "silent", kSilent));
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  const auto provider = server.add_provider("anthropic", llm.base_url());
  const auto id = server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "weather"},
      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
      {"extra", {{"session_mode", "yolo"}}}}.dump());
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, R"({"content":"what is the weather?"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  // The turn waits for the silent server's bound, then runs and ends well.
  const auto done = events.wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();

  std::vector<std::string> warnings;
  for (const auto& m : events.of("message.stream", id)) {
    const auto& d = m["data"];
    if (d.value("type", "") == "tips" && d["data"].value("type", "") == "warning")
      warnings.push_back(d["data"].value("content", ""));
  }
  const std::string timed_out =
      "Transport error: MCP server 'silent' startup timed out after 30000ms; set startup_timeout_ms to "
      "increase it";
  EXPECT_EQ(warnings.size(), 2U);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), std::string("Initialization failed: ") + kEnded),
            warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), timed_out), warnings.end());
  // The tips are part of the conversation's history.
  const auto items = server.messages(id);
  EXPECT_TRUE(stored_with(items, "ended before it was ready", "tips").is_object()) << items.dump();
  EXPECT_TRUE(stored_with(items, "startup timed out after 30000ms", "tips").is_object()) << items.dump();
  // The model, calling a tool that is not there, is told why.
  ASSERT_GE(llm.request_count(), 2U);
  const std::string second = llm.requests()[1].body.dump();
  EXPECT_NE(second.find("Unknown tool: forecast\\nMCP servers that could not be started: "),
            std::string::npos)
      << second;
  EXPECT_NE(second.find(kEnded), std::string::npos) << second;

  // The next turn says nothing more of them.
  const auto next = server.send_message(id, R"({"content":"thanks"})");
  ASSERT_EQ(next.status, 202) << next.body;
  ASSERT_TRUE(events.wait_for("turn.completed", id, 60s, 2).is_object());
  std::size_t tips_after = 0;
  for (const auto& m : events.of("message.stream", id))
    if (m["data"].value("type", "") == "tips" && m["data"]["data"].value("type", "") == "warning")
      ++tips_after;
  EXPECT_EQ(tips_after, 2U);

  // The connection test of the server that exits at once.
  const auto tested =
      server.send(RequestBuilder::post("/api/mcp/test-connection")
                      .json(Json{{"name", "weather"}, {"transport", stdio_of(kExits)}}.dump()));
  EXPECT_EQ(tested.status, 502) << tested.body;
  const auto body = json_of(tested.body);
  EXPECT_EQ(body["code"], "MCP_PROTOCOL_ERROR") << tested.body;
  const std::string error = body.value("error", "");
  EXPECT_TRUE(error == std::string("initialize response: ") + kEnded ||
              error == std::string("Failed to send initialize: ") + kEnded)
      << error;
}

// A stdio MCP server that answers its start and its tool list, then dies in
// the middle of a tool call: the model is told how it ended (its exit
// status) and what it last wrote on its standard error.
TEST(McpFailureProcess, AServerThatDiesDuringACallIsToldByItsExitAndStderr) {
  ::signal(SIGPIPE, SIG_IGN);
  // The server of the test is a few lines of Python, run by its full path.
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  mirbex::common::testing::TempDir tmp("mirbex-mcp-mid-call");
  const std::string script =
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    req = json.loads(line)\n"
      "    if 'id' not in req:\n"
      "        continue\n"
      "    if req['method'] == 'initialize':\n"
      "        result = {'protocolVersion': '2024-11-05', 'capabilities': {'tools': {}},\n"
      "                  'serverInfo': {'name': 'weather', 'version': '1'}}\n"
      "    elif req['method'] == 'tools/list':\n"
      "        result = {'tools': [{'name': 'forecast', 'description': 'the forecast',\n"
      "                             'inputSchema': {'type': 'object'}}]}\n"
      "    elif req['method'] == 'tools/call':\n"
      "        sys.stderr.write('forecast: the weather feed went away\\n')\n"
      "        sys.stderr.flush()\n"
      "        sys.exit(4)\n"
      "    else:\n"
      "        result = {}\n"
      "    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': req['id'], 'result': result}) + '\\n')\n"
      "    sys.stdout.flush()\n";
  StandInLlm llm;
  ScriptedReply calls;
  calls.tool_calls = {{"call-1", "forecast", Json::object()}};
  llm.push(calls);
  llm.set_fallback(ScriptedReply::text_reply("done"));
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  const auto made = server.send(
      RequestBuilder::post("/api/mcp/servers")
          .json(Json{
              {"name", "weather"},
              {"transport", {{"type", "stdio"}, {"command", python}, {"args", Json::array({"-c", script})}}}}
                    .dump()));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string mcp_id = json_of(made.body)["data"].value("id", "");
  ASSERT_EQ(server.send(RequestBuilder::post("/api/mcp/servers/" + mcp_id + "/toggle").json("{}")).status,
            200);
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  const auto provider = server.add_provider("anthropic", llm.base_url());
  const auto id = server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "weather"},
      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
      {"extra", {{"session_mode", "yolo"}}}}.dump());
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(server.send_message(id, R"({"content":"what is the weather?"})").status, 202);
  ASSERT_TRUE(events.wait_for("turn.completed", id, 120s).is_object()) << "no turn.completed";
  ASSERT_GE(llm.request_count(), 2U);
  const std::string second = llm.requests()[1].body.dump();
  EXPECT_NE(second.find("MCP server 'weather' ended during the call (exit code 4; the end of its stderr: "
                        "forecast: the weather feed went away)"),
            std::string::npos)
      << second;
}

}  // namespace mcp_failure_tests
