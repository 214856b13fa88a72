// The agent, remote-agent and token-usage routes in the running server: the
// read routes behind authentication, and the usage record route outside it,
// admitted by the internal token alone (no local API token needed).

#include <gtest/gtest.h>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "services/app_services.hpp"

using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

namespace {

// Starts one in-process server in local mode and calls it over loopback. Each read route is
// requested twice, with the local token header and without it; the usage record route is then
// posted with the right internal token, a wrong one and none. The last read ties these together,
// since its total shows which posts were stored.
const std::string kAgentModulesToken = "agent-modules-token-0123456789-abcdefghij";

// Takes the builder by value, so the headers added here stay out of the caller's copy. Passing
// false leaves the local token out, which lets a test show what another credential achieves by
// itself.
Reply local_request(const InProcessServer& server, RequestBuilder builder, bool with_local_token = true) {
  builder.header("Host", "127.0.0.1:" + std::to_string(server.port()));
  if (with_local_token) builder.header("x-mirbex-local-token", kAgentModulesToken);
  return builder.send(server.port());
}

TEST(AgentModules, TheAgentRoutesAreMountedAndTheUsageRecordRouteAdmitsTheInternalTokenAlone) {
  InProcessServer server([](AppConfig& config) {
    config.local = true;
    config.local_token = LocalToken::create(kAgentModulesToken);
  });
  for (const std::string route : {"/api/agents", "/api/agents/diagnostics", "/api/remote-agents",
                                  "/api/token-usage/summary", "/api/token-usage/records"}) {
    const auto reply = local_request(server, RequestBuilder::get(route));
    EXPECT_EQ(reply.status, 200) << route << " " << reply.body;
    // Without the local API token the local guard refuses the read routes.
    EXPECT_NE(local_request(server, RequestBuilder::get(route), false).status, 200) << route;
  }
  const std::string body = R"({"provider_id":"p","model":"m","input_tokens":3,"output_tokens":4})";
  // The configuration above sets no internal token, so the value has to come from the running
  // services.
  const auto& token = *server.app().services().internal_token();
  const auto recorded = local_request(
      server,
      RequestBuilder::post("/api/token-usage/record").json(body).header("x-mirbex-internal-token", token),
      false);
  EXPECT_EQ(recorded.status, 200) << recorded.body;
  const auto wrong = local_request(
      server,
      RequestBuilder::post("/api/token-usage/record").json(body).header("x-mirbex-internal-token", "nope"),
      false);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(local_request(server, RequestBuilder::post("/api/token-usage/record").json(body), false).status,
            401);
  const auto records = local_request(server, RequestBuilder::get("/api/token-usage/records"));
  // Three posts carried the same body, but two were answered 401. A total of 1 shows that the
  // refused ones stored nothing.
  EXPECT_EQ(mirbex::common::json::parse(records.body).value()["data"]["total"], 1);
}

}  // namespace
