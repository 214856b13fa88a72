// mcp-team-stdio and mcp-bridge against the team endpoint of a running team
// session (the team component's test harness: a real database file, the
// conversation side stood in for), as the slot's agent tool starts them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp_child.hpp"
#include "running_team_harness.hpp"

namespace mirbex::app {
namespace {

using testing::McpChild;

// Runs the two stdio subcommands as child processes and checks what their JSON-RPC answers show of
// a live team session. The fixture starts session "t1" and takes its port and a token for slot
// "mate"; the child gets both through its environment, so a child can only be built after SetUp.
// Requests on one child share the session's state and run in order, and each child must exit with
// 0 once its stdin closes.
class TeamEndpointStdio : public team::testing::RunningTeamHarness {
 protected:
  void SetUp() override {
    create_team(team::testing::crew_row());
    session = start("t1");
    // A fatal failure here ends SetUp before the null session is dereferenced below, and the test
    // body is skipped.
    ASSERT_NE(session, nullptr);
    open_run(session);
    port = session->mcp()->port();
    mate_token = session->slot_tokens()->issue("mate");
  }
  // The slot id stays "mate" whatever token is passed, so a wrong token is the only difference in
  // the refused case.
  std::vector<std::string> env_for(const std::string& token) const {
    return {"TEAM_MCP_PORT=" + std::to_string(port), "TEAM_MCP_TOKEN=" + token, "TEAM_AGENT_SLOT_ID=mate"};
  }
  static Json call(std::string name, Json arguments) {
    Json params = Json::object();
    params["name"] = std::move(name);
    params["arguments"] = std::move(arguments);
    return params;
  }

  std::shared_ptr<team::TeamSession> session;
  std::uint16_t port = 0;
  std::string mate_token;
};

TEST_F(TeamEndpointStdio, ATeammatesToolsReachTheRunningTeam) {
  McpChild child("mcp-team-stdio", env_for(mate_token));
  child.request(1, "initialize");
  const Json sent =
      child.request(2, "tools/call", call("team_send_message", Json{{"to", "lead"}, {"message", "done"}}));
  EXPECT_EQ(sent["result"]["isError"], false) << sent.dump();
  EXPECT_EQ(sent["result"]["content"][0]["text"], "Message sent to lead");
  const Json created = child.request(3, "tools/call", call("team_task_create", Json{{"subject", "Review"}}));
  EXPECT_EQ(created["result"]["content"][0]["text"], "Task 'Review' created") << created.dump();
  // Depends on request 3: the listing must hold the task just created.
  const Json listed = child.request(4, "tools/call", call("team_task_list", Json::object()));
  EXPECT_NE(listed["result"]["content"][0]["text"].get<std::string>().find("Review"), std::string::npos)
      << listed.dump();
  // A tool the endpoint refuses: the agent learns only that it failed.
  const Json refused = child.request(5, "tools/call", call("team_shutdown_agent", Json{{"slot_id", "lead"}}));
  // Compared as whole text, so an added field such as the upstreamCode seen with the wrong token
  // below would fail.
  EXPECT_EQ(common::json::to_text(refused["result"]["structuredContent"]),
            R"({"code":"MCP_TOOL_REMOTE_ERROR","message":"local team tool returned an error"})");
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.read_stderr(), "");
  const auto messages = unread(session, "lead");
  // Guards back(), which is undefined on an empty vector.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().content, "done");

  // A wrong token does not stop the child: it still answers, carries the refusal in the tool
  // result and exits with 0.
  McpChild stale("mcp-team-stdio", env_for("not-the-token"));
  const Json answer = stale.request(1, "tools/call", call("team_members", Json::object()));
  EXPECT_EQ(
      common::json::to_text(answer["result"]["structuredContent"]),
      R"({"code":"MCP_TOOL_REMOTE_ERROR","message":"local team tool returned an error","upstreamCode":-32600})");
  stale.close_stdin();
  EXPECT_EQ(stale.wait_exit(), 0);
}

TEST_F(TeamEndpointStdio, TheBridgeAuthenticatesTheAgentsOwnSession) {
  McpChild child("mcp-bridge", env_for(mate_token));
  const Json init = child.request(1, "initialize", Json{{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "mirbex-team-mcp") << init.dump();
  const Json listed = child.request(2, "tools/list");
  // An exact count, so adding or removing a listed tool means updating it.
  EXPECT_EQ(listed["result"]["tools"].size(), 10u) << listed.dump();
  const Json members = child.request(3, "tools/call", call("team_members", Json::object()));
  // The search is case-sensitive: the slot id "mate" alone would not match.
  EXPECT_NE(members["result"]["content"][0]["text"].get<std::string>().find("Mate"), std::string::npos)
      << members.dump();
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.read_stderr(), "");
}

}  // namespace
}  // namespace mirbex::app
