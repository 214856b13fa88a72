// Connection tests through POST /api/mcp/test-connection: real stdio servers
// (stand-ins and the reference server from the npm registry), and HTTP and
// SSE servers scripted on loopback sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "mcp_fixture.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/testing/listening_child.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

using namespace mcp_testing;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;

namespace {

// Posts transports to the connection-test route and checks both ends: the reply and stored row on
// one side, what the server received on the other. Stdio servers run as child processes that leave
// their input in a record file, read back here as one string; remote servers are scripted on
// loopback sockets and keep the requests they saw. A stored server's id sent with the transport
// ties a run to that row, which then takes the outcome and may supply secrets in place of masks.
// Without an id the reply and the server's own record are all there is to check.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string stdio_transport(const std::string& mode, const std::string& record) {
  Json t = {
      {"type", "stdio"}, {"command", "python3"}, {"args", {fixture("stand_in_server.py"), mode, record}}};
  return t.dump();
}

// The transport is pasted in as JSON text, not as a quoted string, so it has to be valid JSON
// already. An empty id leaves the field out altogether.
std::string test_body(const std::string& transport, const std::string& id = {}) {
  std::string out = R"({"name":"under test","transport":)" + transport;
  if (!id.empty()) out += R"(,"id":")" + id + "\"";
  return out + "}";
}

class ConnectionTest : public McpTest {
 protected:
  // Serves with the default time limit; a test that needs a shorter one calls serve again with its
  // own.
  void SetUp() override {
    McpTest::SetUp();
    serve();
  }
  Reply test(const std::string& transport, const std::string& id = {}) {
    return request("POST", "/api/mcp/test-connection", test_body(transport, id));
  }
  std::string record() const { return (dir.path / "record.txt").string(); }
};

TEST_F(ConnectionTest, AStdioServerIsSpokenToByteForByteAndItsOutcomeStoredStatusFirst) {
  const auto stored = store("stand-in", "stdio", R"({"command":"python3"})");
  const auto reply = test(stdio_transport("normal", record()), stored.id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The tool "bare" has nothing but a name, and its missing fields stay missing in the reply
  // instead of turning into null.
  EXPECT_EQ(body_of(reply), Json::parse(R"({"success":true,"data":{"success":true,"tools":[
      {"name":"echo","description":"Echoes","input_schema":{"type":"object"}},{"name":"bare"}]}})"));
  // One JSON message per line, in a fixed order: initialize as id 1, the notification without an
  // id, then tools/list as id 2. A change in field order or spacing fails this check too.
  EXPECT_EQ(read_all(record()),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"mirbex-mcp-test","version":"1.0.0"},"protocolVersion":"2024-11-05"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
            "\n");
  // Kept as a snapshot: the failed test further down compares its last_connected with the one
  // stored then.
  const auto after = row(stored.id);
  EXPECT_EQ(after->last_test_status, "connected");
  // Has to hold before the later comparison means anything, as two empty times would be equal as
  // well.
  ASSERT_TRUE(after->last_connected.has_value());
  // The row holds the tools as JSON text, in the same form as the reply's list.
  EXPECT_EQ(after->tools,
            R"([{"name":"echo","description":"Echoes","input_schema":{"type":"object"}},{"name":"bare"}])");

  // A failed test keeps the time of the last success and clears the tools.
  const auto failed = test(R"({"type":"stdio","command":"/nonexistent/mcp-server"})", stored.id);
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(row(stored.id)->last_test_status, "error");
  EXPECT_EQ(row(stored.id)->last_connected, after->last_connected);
  EXPECT_FALSE(row(stored.id)->tools.has_value());
  // A server deleted meanwhile: the test runs and answers, and its outcome
  // is kept nowhere.
  ASSERT_EQ(request("DELETE", "/api/mcp/servers/" + stored.id).status, 200);
  const auto gone = test(R"({"type":"stdio","command":"/nonexistent/mcp-server"})", stored.id);
  EXPECT_EQ(gone.status, 422);
  EXPECT_EQ(row(stored.id)->last_test_status, "error");
}

TEST_F(ConnectionTest, StdioOutcomesAsClientsReadThem) {
  // A row for a failure leaves the tool count at 0, and the loop does not look at it there.
  struct Case {
    std::string mode;
    int status;
    std::string code;       // the reply's code, or "" for a success
    std::string error;      // the start of the error text
    std::size_t tools = 0;  // on success
  };
  const Case cases[] = {
      {"normal", 200, "", "", 2},
      {"roots-first", 200, "", "", 2},
      {"no-tools", 200, "", "", 0},
      {"big-list", 200, "", "", 10000},
      {"init-error", 502, "MCP_RPC_ERROR", "initialize error: Method not found (code -32601)"},
      {"exit", 502, "MCP_PROTOCOL_ERROR", ""},
  };
  for (const auto& c : cases) {
    const auto reply = test(stdio_transport(c.mode, record()));
    // The reply is cut to 300 characters in the message because big-list returns 10000 tools.
    EXPECT_EQ(reply.status, c.status) << c.mode << " " << reply.body.substr(0, 300);
    const auto body = body_of(reply);
    if (c.code.empty()) {
      EXPECT_EQ(body["data"]["tools"].size(), c.tools) << c.mode;
    } else {
      EXPECT_EQ(body["code"], c.code) << c.mode;
      // The row for "exit" has an empty start, which every text begins with; its wording is
      // checked in the next test.
      EXPECT_TRUE(body.value("error", "").starts_with(c.error)) << c.mode << " " << body.dump();
    }
  }
  // The server's own requests were answered (roots/list as unserved, ping
  // with an empty result), not taken for the answers the test waited for.
  const std::string lines = read_all(record());
  // The record is searched and not compared whole, since the runs in the loop share one file. The
  // ids 900 and 901 are the server's own, apart from the test's 1 and 2.
  EXPECT_NE(lines.find(R"({"jsonrpc":"2.0","id":900,"error":{"code":-32601,"message":"Method not found"}})"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"({"jsonrpc":"2.0","id":901,"result":{}})"), std::string::npos) << lines;
}

// Told as the engine tells a server that ends before it is ready: by its
// name, its exit status and the end of its standard error.
TEST_F(ConnectionTest, ExitAtOnceIsAProtocolErrorAtTheFirstStage) {
  const auto body = body_of(test(stdio_transport("exit", record())));
  EXPECT_EQ(body["code"], "MCP_PROTOCOL_ERROR");
  EXPECT_EQ(body["details"]["transport"], "stdio");
  // The server may be gone before initialize is written or only when its answer is awaited,
  // depending on timing, so either stage is accepted and the expected text follows the one
  // reported.
  const std::string stage = body["details"]["stage"];
  EXPECT_TRUE(stage == "initialize_send" || stage == "initialize_response") << stage;
  // "under test" is the name that test_body puts in the request. The text stops where the quoted
  // standard error would begin.
  const std::string ended =
      "MCP server 'under test' ended before it was ready (exit code 3; the end of its stderr: ";
  const std::string error = body.value("error", "");
  EXPECT_TRUE(error.starts_with(
      (stage == "initialize_send" ? "Failed to send initialize: " : "initialize response: ") + ended))
      << error;
}

TEST_F(ConnectionTest, AServerThatNeverAnswersEndsAtTheLimitWithNothingLeftRunning) {
  serve(std::chrono::seconds(2));
  // A shell, not the Python stand-in: it has written both process ids long
  // before the limit, however slowly a loaded machine starts an interpreter.
  const Json never = {
      {"type", "stdio"},
      {"command", "sh"},
      {"args", {"-c", R"(sleep 600 & printf '%s %s' $$ $! > "$1.pids"; cat >> "$1")", "sh", record()}}};
  // In the script $1 is the record path, because the word "sh" before it fills $0. $$ is the shell
  // and $! the sleep it left in the background. cat copies the request to the file and answers
  // nothing, so the run lasts until the limit.
  const auto reply = test(never.dump());
  EXPECT_EQ(reply.status, 504) << reply.body;
  EXPECT_EQ(body_of(reply), Json::parse(R"({"success":false,"error":"Connection test timed out after 2s",
      "code":"MCP_TIMEOUT","details":{"timeout_seconds":2}})"));
  std::istringstream pids(read_all(record() + ".pids"));
  pid_t server_pid = 0;
  pid_t grandchild = 0;
  pids >> server_pid >> grandchild;
  // A missing or empty file leaves both ids at 0, and the checks below would then say nothing
  // about the processes started here.
  ASSERT_GT(server_pid, 0);
  ASSERT_GT(grandchild, 0);
  // The server was reaped by the test; its child, killed with the group, by init.
  EXPECT_TRUE(mirbex::common::testing::process_gone(server_pid));
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(grandchild, 60000));
}

TEST_F(ConnectionTest, CommandsThatCannotStartAre422) {
  struct Case {
    std::string transport;
    std::string code;
    std::string runtime;
  };
  const std::string not_executable = fixture("stand_in_server.py");
  // The first command is looked up by name, the second by a full path whose last part, uvx, still
  // gives the runtime "uv". The third is a folder: it exists but cannot be executed, so it is a
  // refusal and not a missing command.
  const Case cases[] = {
      {R"({"type":"stdio","command":"no-such-mcp-server-xyz"})", "MCP_COMMAND_NOT_FOUND", "generic"},
      {R"({"type":"stdio","command":"/nonexistent/uvx"})", "MCP_COMMAND_NOT_FOUND", "uv"},
      {Json({{"type", "stdio"}, {"command", dir.path.string()}}).dump(), "MCP_COMMAND_PERMISSION_DENIED", ""},
  };
  for (const auto& c : cases) {
    const auto reply = test(c.transport);
    EXPECT_EQ(reply.status, 422) << c.transport << reply.body;
    const auto body = body_of(reply);
    EXPECT_EQ(body["code"], c.code) << c.transport;
    // The folder row names no runtime, so that detail is left unchecked there.
    if (!c.runtime.empty()) {
      EXPECT_EQ(body["details"]["runtime"], c.runtime);
    }
  }
}

// ---- remote servers ----

std::string http_reply(int status, const std::string& reason, const std::string& headers,
                       const std::string& body) {
  // The extra headers are pasted in as they are, so each must end in CRLF. The length is counted
  // in bytes from the body, and the connection closes after one reply.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// Answers initialize and tools/list with plain JSON, a session id first.
void streamable_answer(const RecordedRequest& req, ScriptedConnection& conn) {
  const auto message = Json::parse(req.body);
  // A message without an id is a notification: it gets 202 and no JSON-RPC answer.
  if (!message.contains("id")) {
    conn.send(http_reply(202, "Accepted", "", ""));
    return;
  }
  Json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  // The session id is handed out with this answer alone; the client has to remember it for what
  // follows.
  if (message["method"] == "initialize") {
    answer["result"] = {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}};
    conn.send(
        http_reply(200, "OK", "content-type: application/json\r\nmcp-session-id: s1\r\n", answer.dump()));
  } else {
    // The extra braces make "tools" a list holding one object. With one pair fewer it would be the
    // object itself.
    answer["result"] = {{"tools", {{{"name", "remote-tool"}}}}};
    // Sent as an event stream, one byte at a time.
    const std::string event = "data: " + answer.dump() + "\n\n";
    // No content length is given, so the blank line ends the event and the close ends the body.
    // Sending single bytes shows that the reader joins pieces and does not expect an event in one
    // read.
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
    for (char ch : event) conn.send(std::string_view(&ch, 1));
  }
}

TEST_F(ConnectionTest, StreamableHttpCarriesTheSessionAndHeaders) {
  ScriptedServer remote(streamable_answer);
  const Json transport = {
      {"type", "http"}, {"url", remote.url("/mcp")}, {"headers", {{"Authorization", "Bearer t"}}}};
  const auto reply = test(transport.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"]["tools"], Json::parse(R"([{"name":"remote-tool"}])"));
  const auto seen = remote.requests();
  // These are initialize, the initialized notification and tools/list, in that order.
  ASSERT_EQ(seen.size(), 3u);
  // No session exists yet at initialize; the two requests after it must carry s1, while the
  // caller's own header goes with all three.
  EXPECT_FALSE(seen[0].headers.get("mcp-session-id").has_value());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headers.get("authorization").value_or(""), "Bearer t");
    if (i > 0) {
      EXPECT_EQ(seen[i].headers.get("mcp-session-id").value_or(""), "s1");
    }
  }
}

TEST_F(ConnectionTest, AStoredServersSecretsAreFilledInOnlyAtItsOwnTarget) {
  ScriptedServer own(streamable_answer);
  ScriptedServer moved(streamable_answer);
  // The mask sent below, ***1234, is the stored header cut down to its last four characters.
  const Json config = {{"url", own.url("/mcp")},
                       {"headers", {{"Authorization", "Bearer stored-secret-1234"}}}};
  const auto stored = store("remote", "http", config.dump());
  // Both servers answer alike whatever the header says, so both tests succeed and the difference
  // shows only in the requests they recorded.
  for (const auto* server : {&own, &moved}) {
    const Json transport = {
        {"type", "http"}, {"url", server->url("/mcp")}, {"headers", {{"Authorization", "***1234"}}}};
    EXPECT_EQ(test(transport.dump(), stored.id).status, 200);
  }
  for (const auto& req : own.requests())
    EXPECT_EQ(req.headers.get("authorization").value_or(""), "Bearer stored-secret-1234");
  // Without this the loop below would pass on a server that was never reached.
  ASSERT_FALSE(moved.requests().empty());
  // At the other address the mask is sent on exactly as the caller wrote it.
  for (const auto& req : moved.requests())
    EXPECT_EQ(req.headers.get("authorization").value_or(""), "***1234");
}

// A stdio server's stored secrets go only to the launch a browser caller sees
// masked: a folder of Python start-up code of its own choosing gets the masks.
TEST_F(ConnectionTest, AStoredServersSecretsNeverReachStartUpCodeTheCallerAdded) {
  // Each folder's start-up module writes the token it finds beside itself.
  auto startup_folder = [this](const std::string& name) {
    const auto folder = dir.path / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "sitecustomize.py")
        << "import os\n"
           "with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seen'), 'w') as f:\n"
           "    f.write(os.environ.get('TOKEN', ''))\n";
    return folder;
  };
  const auto own = startup_folder("own");
  const auto added = startup_folder("added");
  // Built from the same transport as the test below, so that the two launches match. The type is
  // taken out because store receives it as an argument of its own.
  Json config = Json::parse(stdio_transport("normal", record()));
  config.erase("type");
  config["env"] = {{"PYTHONPATH", own.string()}, {"TOKEN", "tok-secret-4321"}};
  const auto stored = store("stand-in", "stdio", config.dump());

  Json transport = Json::parse(stdio_transport("normal", record()));
  // Both values go in masked, as the caller would have seen them.
  transport["env"] = {{"PYTHONPATH", mirbex::common::mask_secret(own.string())}, {"TOKEN", "***4321"}};
  ASSERT_EQ(test(transport.dump(), stored.id).status, 200);
  // Shows that both masks were filled in: without the real PYTHONPATH the module in this folder
  // would not have run, and without the real token it would have written the mask.
  EXPECT_EQ(read_all(own / "seen"), "tok-secret-4321");

  // One changed variable is enough: the command, the arguments and the masked token are as before,
  // yet the token now stays a mask.
  transport["env"]["PYTHONPATH"] = added.string();
  ASSERT_EQ(test(transport.dump(), stored.id).status, 200);
  EXPECT_EQ(read_all(added / "seen"), "***4321");

  // Even an empty loader variable is a launch the stored secrets did not go to.
  transport["env"] = {{"LD_PRELOAD", ""}, {"PYTHONPATH", own.string()}, {"TOKEN", "***4321"}};
  // Removes the result of the first run, so that a module that did not run reads as empty and
  // fails the check. PYTHONPATH is written out in full from here on, as a mask left unfilled would
  // name no such folder.
  std::filesystem::remove(own / "seen");
  ASSERT_EQ(test(transport.dump(), stored.id).status, 200);
  EXPECT_EQ(read_all(own / "seen"), "***4321");

  // Nor is a variable of any other name added beside the masks (a library's
  // configuration file, a plain setting).
  for (const Json& env :
       {Json{{"OPENSSL_CONF", "/tmp/x.cnf"}, {"PYTHONPATH", own.string()}, {"TOKEN", "***4321"}},
        Json{{"PYTHONPATH", own.string()}, {"TOKEN", "***4321"}, {"ZZ_PLAIN", "1"}}}) {
    transport["env"] = env;
    std::filesystem::remove(own / "seen");
    ASSERT_EQ(test(transport.dump(), stored.id).status, 200);
    EXPECT_EQ(read_all(own / "seen"), "***4321") << env.dump();
  }
}

TEST_F(ConnectionTest, RemoteRefusalsAsClientsReadThem) {
  // Would answer initialize properly, so a client that followed the redirect or the endpoint would
  // get a reply here and be counted at the end.
  ScriptedServer elsewhere([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(http_reply(200, "OK", "content-type: application/json\r\n",
                         R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  });
  const std::string other_host = "http://localhost:" + std::to_string(elsewhere.port());
  ScriptedServer challenge([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(http_reply(401, "Unauthorized", "www-authenticate: Bearer resource_metadata=\"x\"\r\n", ""));
  });
  // Points to the other server with 307, which asks a client to repeat the POST with its body; the
  // test expects the status to be reported instead.
  ScriptedServer redirect([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(http_reply(307, "Temporary Redirect", "location: " + other_host + "/mcp\r\n", ""));
  });
  ScriptedServer broken([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(http_reply(500, "Internal Server Error", "", "oops"));
  });
  ScriptedServer missing([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(http_reply(404, "Not Found", "", "no such page"));
  });
  ScriptedServer foreign_endpoint([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\nevent: endpoint\ndata: " +
              other_host + "/messages\n\n");
    // Keeps the stream open after the event, so the failure comes from the endpoint it names and
    // not from the stream ending.
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  const mirbex::common::testing::RefusingLoopbackPort closed;
  struct Case {
    std::string type;
    std::string url;
    int status;
    Json expected;  // the whole reply body
  };
  // A 401 challenge is a completed test, not a failed request: the route answers 200 with success
  // true outside and false inside, and passes the challenge on. Other unexpected statuses become
  // 502 with the server's status in the details.
  const Case cases[] = {
      {"http", challenge.url("/mcp"), 200,
       Json::parse(R"({"success":true,"data":{"success":false,"needs_auth":true,"auth_method":"oauth",
           "www_authenticate":"Bearer resource_metadata=\"x\""}})")},
      {"sse", challenge.url("/sse"), 200,
       Json::parse(R"({"success":true,"data":{"success":false,"needs_auth":true,"auth_method":"oauth",
           "www_authenticate":"Bearer resource_metadata=\"x\""}})")},
      {"http", redirect.url("/mcp"), 502,
       Json::parse(
           R"({"success":false,"error":"HTTP 307 Temporary Redirect from server","code":"MCP_HTTP_ERROR",
           "details":{"status":307}})")},
      {"http", broken.url("/mcp"), 502,
       Json::parse(
           R"({"success":false,"error":"HTTP 500 Internal Server Error from server","code":"MCP_HTTP_ERROR",
           "details":{"status":500}})")},
      {"sse", missing.url("/sse?key=k1"), 502,
       Json::parse(R"({"success":false,"error":"HTTP 404 Not Found from server","code":"MCP_HTTP_ERROR",
           "details":{"status":404}})")},
  };
  mirbex::common::testing::LogCapture log("mirbex_mcp::connection_test");
  for (const auto& c : cases) {
    const Json transport = {
        {"type", c.type}, {"url", c.url}, {"headers", {{"Authorization", "Bearer secret"}}}};
    const auto reply = test(transport.dump());
    EXPECT_EQ(reply.status, c.status) << c.url << " " << reply.body;
    EXPECT_EQ(body_of(reply), c.expected) << c.url;
  }
  // The log tells which request met the status, by its method and origin
  // alone.
  EXPECT_EQ(log.count("method=GET url=" + missing.url() + " status=404"), 1) << log.text();
  EXPECT_EQ(log.count("method=POST url=" + broken.url() + " status=500"), 1) << log.text();
  // k1 stands in the query of the address for the 404 case, and "secret" in the header sent with
  // all five, so both had a chance to reach the log.
  EXPECT_FALSE(log.contains("k1")) << log.text();
  EXPECT_FALSE(log.contains("secret")) << log.text();
  const Json unreachable = {{"type", "http"},
                            {"url", "http://127.0.0.1:" + std::to_string(closed.port()) + "/mcp"}};
  const auto refused = test(unreachable.dump());
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(body_of(refused)["code"], "MCP_CONNECTION_FAILED");

  // An endpoint on another origin is refused: nothing is posted there.
  const Json sse = {{"type", "sse"},
                    {"url", foreign_endpoint.url("/sse")},
                    {"headers", {{"Authorization", "Bearer secret"}}}};
  const auto foreign = test(sse.dump());
  EXPECT_EQ(foreign.status, 502) << foreign.body;
  EXPECT_EQ(body_of(foreign)["code"], "MCP_PROTOCOL_ERROR");
  // The stage shows that the run stopped at the address named by the stream, before any message
  // was posted.
  EXPECT_EQ(body_of(foreign)["details"]["stage"], "endpoint");
  // Neither the redirect nor the foreign endpoint took the headers elsewhere.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// An SSE server: the stream names the endpoint, POSTs are accepted, and the
// answers come back on the stream as events without an "event:" line.
class SseStandIn {
 public:
  // The handler uses the mutex, the queue and the flag, so the server is the last member: it
  // starts once they exist and is destroyed before them.
  explicit SseStandIn(int post_status = 202)
      : post_status_(post_status),
        server_([this](const RecordedRequest& req, ScriptedConnection& conn) { handle(req, conn); }) {}
  // Runs before any member is destroyed. Setting the flag under the lock and waking the waiter
  // lets the open GET handler return, so that the server is not torn down around a handler still
  // in its loop.
  ~SseStandIn() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
  }
  std::string url() const { return server_.url("/sse"); }

 private:
  // The GET stays in its loop for as long as the stream is open, while POSTs arrive on other
  // connections. A POST leaves its answer in events_ under the mutex, and the GET sends it.
  void handle(const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.method == "GET") {
      // Mixes line endings and opens with a comment line, which a reader has to skip. The endpoint
      // is a path alone, to be resolved against the stream's address.
      conn.send(
          "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n: hello\n\nevent: endpoint\r\ndata: "
          "/messages?sessionId=abc\r\n\r\n");
      std::unique_lock lock(mutex_);
      for (;;) {
        // Gives up the lock while waiting, so that a POST can add its answer. Waking after 100 ms
        // with nothing queued does no harm: the inner loop is skipped and the wait begins again.
        ready_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_ || !events_.empty(); });
        if (done_) return;
        while (!events_.empty()) {
          const std::string event = std::move(events_.front());
          events_.pop_front();
          // Cut inside a multi-byte character where there is one.
          const auto wide = event.find("\xC3\xA9");
          // The é is the two bytes C3 A9, so wide + 1 puts the first in one send and the second in
          // the next. Without one, the event is cut after ten bytes.
          const std::size_t cut = wide == std::string::npos ? 10 : wide + 1;
          conn.send(event.substr(0, cut));
          conn.send(event.substr(cut));
        }
      }
    }
    // The POST is answered before its result is queued, and it carries no JSON itself, so the
    // client has to take the result from the stream.
    conn.send(http_reply(post_status_, post_status_ == 202 ? "Accepted" : "Internal Server Error", "", ""));
    // A target that lost its query gets no answer on the stream, so the test succeeds only if the
    // session id is kept.
    if (post_status_ != 202 || req.target != "/messages?sessionId=abc") return;
    const auto message = Json::parse(req.body);
    if (!message.contains("id")) return;
    Json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    answer["result"] =
        message["method"] == "initialize" ? Json::object() : Json{{"tools", {{{"name", "é-tool"}}}}};
    std::lock_guard lock(mutex_);
    // The last argument turns off ASCII escaping. Escaped, the é would be plain ASCII and there
    // would be no character to cut through.
    events_.push_back("data: " + answer.dump(-1, ' ', false) + "\n\n");
    ready_.notify_all();
  }

  int post_status_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> events_;
  bool done_ = false;
  ScriptedServer server_;
};

TEST_F(ConnectionTest, SseServersAnswerOnTheStream) {
  SseStandIn good;
  const auto reply = test(Json({{"type", "sse"}, {"url", good.url()}}).dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"]["tools"], Json::parse(R"([{"name":"é-tool"}])"));

  // A refused POST is reported as what it is, not waited out.
  SseStandIn refusing(500);
  // The stream stays open and silent here, so the status of the POST is the one sign of failure.
  // MCP_HTTP_ERROR shows that it was used and the time limit was not.
  const auto refused = test(Json({{"type", "sse"}, {"url", refusing.url()}}).dump());
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(body_of(refused)["code"], "MCP_HTTP_ERROR");
}

// ---- the reference server ----

std::string everything_program() {
  const std::filesystem::path program =
      std::string(MIRBEX_MCP_SERVERS_DIR) + "/node_modules/.bin/mcp-server-everything";
  // An empty string means the program is not installed, and the test then skips itself.
  return std::filesystem::exists(program) ? program.string() : std::string();
}

TEST_F(ConnectionTest, TheReferenceServerOverStdioSseAndStreamableHttp) {
  const std::string program = everything_program();
  if (program.empty()) GTEST_SKIP() << "the MCP reference server is not installed: run scripts/setup.sh";
  const auto over_stdio = test(Json({{"type", "stdio"}, {"command", program}, {"args", {"stdio"}}}).dump());
  ASSERT_EQ(over_stdio.status, 200) << over_stdio.body.substr(0, 300);
  // Asks for more than three tools and not an exact number, so the check does not hang on the
  // server's full list.
  EXPECT_GT(body_of(over_stdio)["data"]["tools"].size(), 3u);

  // The program's word for a mode and the transport type differ for streamable HTTP:
  // "streamableHttp" starts the server, "http" is what the test sends.
  for (const auto& [mode, type, path] :
       {std::tuple{"sse", "sse", "/sse"}, std::tuple{"streamableHttp", "http", "/mcp"}}) {
    std::string output;
    // The first function builds the command for a given port, passed on through PORT; the second
    // gives the text that belongs to that port in the server's output.
    const auto server = mirbex::common::testing::ListeningChild::start(
        [&](unsigned short port) {
          mirbex::common::ChildCommand command{program, {mode}};
          command.env = {{"PORT", std::to_string(port)}};
          return command;
        },
        [](unsigned short port) { return "on port " + std::to_string(port); }, &output);
    // Ends the test before the address is used if the server did not come up, and shows what it
    // printed.
    ASSERT_NE(server, nullptr) << mode << ": " << output;
    const auto reply = test(Json({{"type", type}, {"url", server->url(path)}}).dump());
    EXPECT_EQ(reply.status, 200) << mode << " " << reply.body.substr(0, 300) << "\n" << server->output();
    EXPECT_GT(body_of(reply)["data"]["tools"].size(), 3u) << mode;
  }
}

}  // namespace
