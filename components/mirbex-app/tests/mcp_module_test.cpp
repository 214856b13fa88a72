// The MCP server routes in the running server: behind authentication,
// secrets shown in full to the desktop app and masked to browser clients, and
// stored across a restart.

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/request_builder.hpp"

using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

namespace {

// The test runs one scenario over two server lifetimes that share a data directory. The first
// server stores a stdio MCP entry and turns away a request that carries no token; the second lists
// that entry as a browser client sees it. Requests pass through mcp_request, which adds the Host
// header and the local token, and data_of takes the payload out of a reply. The token has to be
// the same value in the configuration and in the requests.
const std::string kMcpToken = "mcp-module-token-0123456789-abcdefghij";

Reply mcp_request(const InProcessServer& server, RequestBuilder builder, bool browser) {
  builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
      .header("x-mirbex-local-token", kMcpToken);
  // Without this header a request is answered as the desktop app's, with its secrets in full.
  if (browser) builder.header("x-mirbex-client", "webui");
  return builder.send(server.port());
}

// A body that is not JSON throws from value(), so callers assert the status first, which also
// prints the body.
mirbex::Json data_of(const Reply& reply) { return mirbex::common::json::parse(reply.body).value()["data"]; }

TEST(McpModule, StoredServersAreServedBehindAuthenticationWithSecretsMaskedForBrowsers) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  // Both servers are configured from this one lambda; the shared data_dir is what lets the second
  // find what the first stored.
  auto local = [&](AppConfig& config) {
    config.data_dir = data;
    config.work_dir = data;
    config.local = true;
    config.local_token = LocalToken::create(kMcpToken);
  };
  std::string id;
  {
    // The inner block destroys this server before the next one opens the same directory; id is
    // declared outside it to survive the restart.
    InProcessServer server(local);
    const auto created = mcp_request(
        server,
        RequestBuilder::post("/api/mcp/servers")
            .json(
                R"({"name":"files","transport":{"type":"stdio","command":"npx -y files","env":{"API_TOKEN":"tok-0123456789"}}})"),
        false);
    ASSERT_EQ(created.status, 201) << created.body;
    id = data_of(created)["id"];
    EXPECT_EQ(data_of(created)["transport"]["env"]["API_TOKEN"], "tok-0123456789");
    const auto unauthenticated = RequestBuilder::get("/api/mcp/servers")
                                     .header("Host", "127.0.0.1:" + std::to_string(server.port()))
                                     .send(server.port());
    EXPECT_NE(unauthenticated.status, 200);
  }
  InProcessServer restarted(local);
  const auto listed = mcp_request(restarted, RequestBuilder::get("/api/mcp/servers"), true);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto server = data_of(listed)[0];
  EXPECT_EQ(server["id"], id);
  // The command sent as one string comes back split: "npx -y files" gives the command "npx" and
  // two arguments. The masked secret keeps its last four characters, so tok-0123456789 becomes
  // ***6789.
  EXPECT_EQ(server["transport"], mirbex::Json::parse(R"({"type":"stdio","command":"npx","args":["-y","files"],
      "env":{"API_TOKEN":"***6789"}})"));
}

}  // namespace
