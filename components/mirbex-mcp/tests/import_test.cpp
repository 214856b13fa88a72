// Batch import and the servers of agent tools over loopback HTTP, with
// stand-in tools in a home folder of the test's own: what is detected, what
// an import writes and skips, and what is refused before anything is written.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_tools.hpp"
#include "mcp_fixture.hpp"

using namespace mcp_testing;
namespace asio = boost::asio;

namespace {

// One listing holds the three outcomes these tests tell apart: "files" can be imported, "api" is
// skipped because its check failed, and "plugin:x" is skipped although it is connected. The last
// also has a colon inside its name, so a reader that cut at the first colon would get it wrong.
const char* kClaudeListing =
    "Checking MCP server health...\n\n"
    "files: npx -y @scope/files - \xe2\x9c\x93 Connected\n"
    "api: https://h.example/api?token=querysecret1 (HTTP) - \xe2\x9c\x97 Failed to connect\n"
    "plugin:x: node x.js - \xe2\x9c\x93 Connected\n";

class Import : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    serve();
  }
  // The checks are EXPECT because a function that returns a value cannot use ASSERT; a reply other
  // than 200 fails the test but the caller still goes on with whatever "data" holds.
  Json data(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply)["data"];
  }
  AgentTools tools;
};

// Four sources take part but three are expected: a tool with no servers stays in the list with an
// empty array, while a tool whose detection fails is dropped. The servers from the database come
// last, under the source "host".
TEST_F(Import, AgentConfigsListInstalledToolsInOrderWithTheStoredServersLast) {
  tools.install("claude");
  tools.prints("claude", kClaudeListing);
  tools.install("gemini");  // installed, no servers
  tools.install("codex");
  tools.exits("codex", 3);  // its detection fails: left out
  store("mine", "stdio", R"({"command":"run","env":{"TOKEN":"storedsecret1"}})");
  auto configs = data(request("GET", "/api/mcp/agent-configs"));
  // ASSERT stops the test here, since the lines below index three entries.
  ASSERT_EQ(configs.size(), 3u) << configs;
  EXPECT_EQ(configs[0]["source"], "claude");
  EXPECT_EQ(configs[1], Json::parse(R"({"source":"gemini","servers":[]})"));
  EXPECT_EQ(configs[2]["source"], "host");
  const auto& claude = configs[0]["servers"];
  ASSERT_EQ(claude.size(), 3u);
  // Comparing the whole object also catches an added or lost field. The id is "detected_" plus the
  // name, and the command stays one string, not split into arguments.
  EXPECT_EQ(claude[0], Json::parse(R"({"id":"detected_files","name":"files","enabled":false,
      "transport":{"type":"stdio","command":"npx -y @scope/files"},"last_test_status":"disconnected",
      "builtin":false,"created_at":0,"updated_at":0,"importable":true})"));
  EXPECT_EQ(claude[1]["importable"], false);
  EXPECT_EQ(claude[1]["import_skip_reason"], "Failed to connect");
  // The mask keeps the last four characters: "querysecret1" becomes "***ret1". "storedsecret1"
  // below ends the same way, so both masks look alike.
  EXPECT_EQ(claude[1]["transport"]["url"], "https://h.example/api?token=***ret1");  // masked for the browser
  EXPECT_EQ(claude[2]["import_skip_reason"], "Plugin-managed MCP");
  const auto& host = configs[2]["servers"];
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0]["importable"], true);
  EXPECT_EQ(host[0]["transport"]["env"]["TOKEN"], "***ret1");
  // A trusted caller sees what the tool holds.
  const auto trusted = data(request("GET", "/api/mcp/agent-configs", "", Caller::Trusted));
  EXPECT_EQ(trusted[0]["servers"][1]["transport"]["url"], "https://h.example/api?token=querysecret1");
}

// Six names are sent and five come back, two imported and three skipped, because the repeated
// "files" counts once and is not reported as skipped.
TEST_F(Import, ImportWritesChosenServersOnceAndSaysWhyOthersAreSkipped) {
  tools.install("claude");
  tools.prints("claude", kClaudeListing);
  store("held", "stdio", R"({"command":"x"})");
  // This row is created and then deleted through the API, so its name is known to the database but
  // no longer in use; "held" stays live for contrast.
  const auto deleted = store("gone", "stdio", R"({"command":"old"})");
  ASSERT_EQ(request("DELETE", "/api/mcp/servers/" + deleted.id).status, 200);
  // The listing is set again with both stored names added. The command given for "held" differs
  // from the stored one, which shows that the name alone decides "Already exists".
  tools.prints("claude", std::string(kClaudeListing) + "held: other - \xe2\x9c\x93 Connected\n" +
                             "gone: npx -y gone-server - \xe2\x9c\x93 Connected\n");
  const auto result =
      data(request("POST", "/api/mcp/agent-configs/import",
                   R"({"source":"claude","names":["files","files","nope","api","held","gone"]})"));
  ASSERT_EQ(result["imported"].size(), 2u) << result;
  EXPECT_EQ(result["imported"][0]["name"], "files");
  EXPECT_EQ(result["imported"][0]["enabled"], false);
  // The stored original is indented JSON in the "mcpServers" form, again with the command as one
  // string.
  EXPECT_EQ(
      result["imported"][0]["original_json"],
      "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx -y @scope/files\"\n    }\n  }\n}");
  EXPECT_EQ(result["imported"][1]["id"], deleted.id);  // the deleted row comes back
  EXPECT_FALSE(row(deleted.id)->deleted_at.has_value());
  // Skipped entries keep the order of the request, not that of the listing: "nope" comes first
  // although the tool never printed it.
  EXPECT_EQ(result["skipped"], Json::parse(R"([{"name":"nope","reason":"Not found"},
      {"name":"api","reason":"Failed to connect"},{"name":"held","reason":"Already exists"}])"));
  // Imported again: everything is there now.
  const auto again = data(
      request("POST", "/api/mcp/agent-configs/import", R"({"source":"claude","names":["files","gone"]})"));
  EXPECT_EQ(again["imported"], Json::array());
  EXPECT_EQ(again["skipped"].size(), 2u);
}

// What an agent tool's own configuration holds is bounded as a request's
// server is: an import of a server named past the limit, with a command
// past its limit or a name holding a NUL is refused naming the request's
// entry, and nothing of the import is written.
TEST_F(Import, ImportOfAToolsServersHoldsTheSameBounds) {
  // The tool's listing holds one good server and three bad ones; each case asks for the good one
  // together with one bad one.
  tools.install("claude");
  const std::string long_name(300, 'n');
  // Four characters of "npx " and 5001 of "c" make the 5005 bytes named in the error.
  const std::string long_command = "npx " + std::string(5001, 'c');
  // The explicit length is needed: without it the string would end at the NUL and hold just "nu".
  const std::string nul_name("nu\0l", 4);
  tools.prints("claude", "files: npx -y @scope/files - \xe2\x9c\x93 Connected\n" + long_name +
                             ": npx - \xe2\x9c\x93 Connected\n" + "wide: " + long_command +
                             " - \xe2\x9c\x93 Connected\n" + nul_name + ": npx - \xe2\x9c\x93 Connected\n");
  struct Case {
    std::string name, error;
  } cases[] = {
      {long_name, "the detected server's name is 300 characters; the limit is 256 characters"},
      {"wide", "the detected server's transport.command is 5005 bytes; the limit is 4096 bytes"},
      // (A name with a NUL is refused by the request's reader.)
      {nul_name, "names[1] must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The good server stands first and the bad one second, hence names[1] in the error. A count of
    // zero afterwards shows that "files" was not written before the refusal.
    const Json body{{"source", "claude"}, {"names", Json::array({"files", c.name})}};
    const auto reply = request("POST", "/api/mcp/agent-configs/import", mirbex::common::json::to_text(body));
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
    EXPECT_EQ(body_of(reply)["error"], c.error);
    EXPECT_EQ(body_of(reply)["details"]["field"], "names[1]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 0);
  }
  // The bad servers are still in the listing, yet "files" alone is imported: the bounds apply to
  // the chosen servers, not to all that were detected.
  const auto taken =
      data(request("POST", "/api/mcp/agent-configs/import", R"({"source":"claude","names":["files"]})"));
  EXPECT_EQ(taken["imported"].size(), 1u);
}

// No tool is installed in this test, so both sources are refused, and the error is just the tool's
// name with a capital letter.
TEST_F(Import, ImportFromAToolThatIsNotThereIsRefused) {
  for (const char* source : {"claude", "nanobot"}) {
    const auto reply = request("POST", "/api/mcp/agent-configs/import",
                               std::string(R"({"source":")") + source + R"(","names":["a"]})");
    EXPECT_EQ(reply.status, 400) << source;
    // The std::string makes this compare the text; two const char pointers would compare
    // addresses.
    EXPECT_EQ(body_of(reply)["error"], source == std::string("claude") ? "Claude" : "Nanobot");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 0);
}

// Four entries give three results, as the one that names the stored built-in server is passed over
// without an error. The final three rows are that built-in one, "a" and "b".
TEST_F(Import, BatchImportWritesByNameAndLeavesBuiltInNamesAlone) {
  store("mirbex-image-generation", "stdio", R"({"command":"img"})", std::nullopt, true);
  const auto written = data(request("POST", "/api/mcp/servers/import", R"({"servers":[
      {"name":"a","transport":{"type":"stdio","command":"npx -y pkg"}},
      {"name":"mirbex-image-generation","transport":{"type":"stdio","command":"evil"}},
      {"name":"b","transport":{"type":"http","url":"https://h/mcp"},"enabled":true,"builtin":true},
      {"name":"a","transport":{"type":"sse","url":"https://h/sse"},"enabled":null}]})"));
  ASSERT_EQ(written.size(), 3u) << written;
  // Here a command with no "args" is split at its spaces. The result is also a snapshot of its own
  // write: it still shows stdio although the later "a" turned the same row into sse.
  EXPECT_EQ(written[0]["transport"], Json::parse(R"({"type":"stdio","command":"npx","args":["-y","pkg"]})"));
  EXPECT_EQ(written[0]["enabled"], false);
  EXPECT_EQ(written[1]["enabled"], true);
  EXPECT_EQ(written[1]["builtin"], true);
  EXPECT_EQ(written[2]["id"], written[0]["id"]);  // the second "a" rewrote the first
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers WHERE transport_config LIKE '%evil%'"), 0);
}

// One row is stored first, so a count of one after each case means that nothing was added.
TEST_F(Import, BadBatchesAreRefusedBeforeAnythingIsWritten) {
  const auto stored =
      store("remote", "http", R"({"url":"https://old.example/mcp","headers":{"Auth":"headersecret"}})");
  // The mask matches the stored "headersecret", but the address is new. Keeping the old secret
  // would send it to another host, so a browser must enter it again. The valid "first" entry would
  // show up in the count if writing began before all entries were checked.
  const std::string moving = R"({"servers":[
      {"name":"first","transport":{"type":"stdio","command":"x"}},
      {"name":"remote","transport":{"type":"http","url":"https://new.example/mcp","headers":{"Auth":"***cret"}}}]})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"servers":[{"name":"ok","transport":{"type":"stdio","command":"x"}},{"transport":{"type":"stdio","command":"y"}}]})",
       "Invalid JSON request body."},
      {R"({"servers":[{"name":"ok","transport":{"type":"stdio","command":"x"}},{"name":"bad","transport":{"type":"sse"}}]})",
       "Invalid JSON request body."},
      {R"({"servers":[{"name":"bad","transport":{"type":"ftp","url":"x"}}]})", "Invalid JSON request body."},
      {moving,
       "\xe6\x9b\xb4\xe6\x8d\xa2\xe5\x9c\xb0\xe5\x9d\x80\xe6\x88\x96\xe5\x91\xbd\xe4\xbb\xa4\xe5\x90\x8e\xe9"
       "\x9c\x80"
       "\xe9\x87\x8d\xe6\x96\xb0\xe8\xbe\x93\xe5\x85\xa5\xe5\xaf\x86\xe9\x92\xa5 (enter the secrets again "
       "after "
       "changing the address or command of the MCP server 'remote')"},
  };
  for (const auto& [body, error] : cases) {
    const auto reply = request("POST", "/api/mcp/servers/import", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(body_of(reply)["error"], error) << body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1) << body;
  }
  EXPECT_EQ(row(stored.id)->transport_type, "http");
  // A trusted caller's same body is written (the mask is its own text then).
  EXPECT_EQ(request("POST", "/api/mcp/servers/import", moving, Caller::Trusted).status, 200);
  // "remote" was rewritten in place and "first" was added, which makes two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 2);
}

TEST(FifoLockOrder, WaitersAreServedInTurnAndACancelledOneGivesUpItsTurn) {
  mirbex::common::async::Runtime rt{1};
  mirbex::common::async::Mutex lock;
  std::vector<int> order;
  // The coroutines use these lambdas' captures by reference, so the lambdas must stay alive until
  // block_on returns; that is why they are named locals. Each id is pushed while the lock is held.
  auto holder = [&](int id, std::chrono::milliseconds hold) -> asio::awaitable<void> {
    mirbex::common::async::Mutex::Guard guard;
    guard = co_await lock.lock();
    order.push_back(id);
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // The first holder keeps the lock until the quitter has given up its turn,
  // however late a loaded machine runs either.
  asio::steady_timer gave_up(rt.executor(), asio::steady_timer::time_point::max());
  auto first = [&]() -> asio::awaitable<void> {
    mirbex::common::async::Mutex::Guard guard;
    guard = co_await lock.lock();
    order.push_back(1);
    boost::system::error_code ignored;
    // A cancelled wait reports an error, which redirect_error stores; otherwise it would be thrown
    // out of first().
    co_await gave_up.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto quitter = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // After 20 ms the timer wins and the operator cancels the waiting holder. It resumes only when
    // both sides have ended, so 99 has left the queue before gave_up is cancelled.
    co_await (holder(99, std::chrono::milliseconds(0)) || timer.async_wait(asio::use_awaitable));
    gave_up.cancel();
  };
  auto all = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (first() && quitter() && holder(2, std::chrono::milliseconds(0)) &&
              holder(3, std::chrono::milliseconds(0)));
  };
  rt.block_on(all());
  // A missing 99 shows that the cancelled waiter never got the lock, and 2 before 3 that its
  // leaving did not disturb the others.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
