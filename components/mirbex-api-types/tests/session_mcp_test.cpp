#include "mirbex/api_types/session_mcp.hpp"

#include <gtest/gtest.h>

#include "mirbex/api_types/team_mcp.hpp"
#include "record_check.hpp"

namespace mirbex::api_types::agent_build_extra {
namespace {

using namespace testing;
using team_mcp::GuideMcpConfig;
using team_mcp::TeamMcpPhase;
using team_mcp::TeamMcpStatusPayload;
using team_mcp::TeamMcpStdioConfig;

// Session servers are read from and written into JSON values only.
TEST(SessionMcpTransport, Read) {
  const ReadCase cases[] = {
      value_case<SessionMcpTransport>(R"({"type":"stdio","command":"npx"})",
                                      R"({"type":"stdio","command":"npx","args":[],"env":{}})"),
      value_case<SessionMcpTransport>(
          R"({"command":"npx","args":["-y","srv"],"env":{"K":"v"},"type":"stdio"})",
          R"({"type":"stdio","command":"npx","args":["-y","srv"],"env":{"K":"v"}})"),
      value_case<SessionMcpTransport>(R"({"type":"http","url":"http://h","command":"ignored"})",
                                      R"({"type":"http","url":"http://h","headers":{}})"),
      value_case<SessionMcpTransport>(
          R"({"type":"streamable_http","url":"u","headers":{"Authorization":"b"}})",
          R"({"type":"streamable_http","url":"u","headers":{"Authorization":"b"}})"),
      value_case<SessionMcpTransport>(R"(["stdio","npx"])",
                                      R"({"type":"stdio","command":"npx","args":[],"env":{}})"),
      value_case<SessionMcpTransport>(R"(["stdio","npx",["a"]])",
                                      R"({"type":"stdio","command":"npx","args":["a"],"env":{}})"),
      value_case<SessionMcpTransport>(R"(["sse","u",{"H":"1"}])",
                                      R"({"type":"sse","url":"u","headers":{"H":"1"}})"),
      value_case<SessionMcpTransport>(R"(["sse","u",{},1])",
                                      "error: invalid length 3, expected fewer elements in array"),
      value_case<SessionMcpTransport>(
          R"(["http"])",
          "error: invalid length 0, expected struct variant SessionMcpTransport::Http "
          "with 2 elements"),
      value_case<SessionMcpTransport>(
          R"(["stdio"])",
          "error: invalid length 0, expected struct variant SessionMcpTransport::Stdio "
          "with 3 elements"),
      value_case<SessionMcpTransport>("[]", "error: missing field `type`"),
      value_case<SessionMcpTransport>(R"({"command":"npx"})", "error: missing field `type`"),
      value_case<SessionMcpTransport>(R"({"type":"stdio","url":"u"})", "error: missing field `command`"),
      value_case<SessionMcpTransport>(R"({"type":"http","command":"c"})", "error: missing field `url`"),
      value_case<SessionMcpTransport>(
          R"({"type":"STDIO","command":"c"})",
          "error: unknown variant `STDIO`, expected one of `stdio`, `http`, `sse`, `streamable_http`"),
      value_case<SessionMcpTransport>(R"({"type":"streamable-http","url":"u"})",
                                      "error: unknown variant `streamable-http`, expected one of `stdio`, "
                                      "`http`, `sse`, `streamable_http`"),
      value_case<SessionMcpTransport>(R"({"type":"streamableHttp","url":"u"})",
                                      "error: unknown variant `streamableHttp`, expected one of `stdio`, "
                                      "`http`, `sse`, `streamable_http`"),
      value_case<SessionMcpTransport>(R"({"type":1,"url":"u"})",
                                      "error: invalid type: integer `1`, expected variant identifier"),
      value_case<SessionMcpTransport>(
          R"("stdio")",
          "error: invalid type: string \"stdio\", expected internally tagged enum SessionMcpTransport"),
      value_case<SessionMcpTransport>(
          "null", "error: invalid type: null, expected internally tagged enum SessionMcpTransport"),
      value_case<SessionMcpTransport>(R"({"type":"stdio","command":"c","args":null})",
                                      "error: invalid type: null, expected a sequence"),
      value_case<SessionMcpTransport>(R"({"type":"stdio","command":"c","env":{"A":1}})",
                                      "error: invalid type: integer `1`, expected a string"),
      value_case<SessionMcpTransport>(R"({"type":"stdio","command":"c","env":{"A":null}})",
                                      "error: invalid type: null, expected a string"),
      value_case<SessionMcpTransport>(R"({"type":"stdio","command":"c","env":[["A","1"]]})",
                                      "error: invalid type: sequence, expected a map"),
      value_case<SessionMcpTransport>(R"({"type":"sse","url":"u","headers":[]})",
                                      "error: invalid type: sequence, expected a map"),
      value_case<SessionMcpTransport>(R"({"type":"stdio","command":""})",
                                      R"({"type":"stdio","command":"","args":[],"env":{}})"),
  };
  check_reads(cases);
}

TEST(SessionMcpServer, ReadAndWritten) {
  const ReadCase cases[] = {
      value_case<SessionMcpServer>(
          R"(["m1","fs",{"type":"stdio","command":"npx"}])",
          R"({"id":"m1","name":"fs","transport":{"type":"stdio","command":"npx","args":[],"env":{}}})"),
      value_case<SessionMcpServer>(
          R"(["m1","fs"])", "error: invalid length 2, expected struct SessionMcpServer with 3 elements"),
      value_case<SessionMcpServer>(R"(["m1","fs",["http","u"],4])",
                                   "error: invalid length 4, expected fewer elements in array"),
      value_case<SessionMcpServer>(R"({"id":"m1","transport":["http","u"]})", "error: missing field `name`"),
      // A list is refused as a whole for one bad server.
      value_case<std::vector<SessionMcpServer>>(
          R"([{"id":"1","name":"a","transport":["http","u"]},{"id":"2","transport":["http","u"]}])",
          "error: missing field `name`"),
      value_case<std::vector<SessionMcpServer>>(
          R"([{"id":"1","name":"a","transport":["http","u"]}])",
          R"([{"id":"1","name":"a","transport":{"type":"http","url":"u","headers":{}}}])"),
  };
  check_reads(cases);

  const SessionMcpServer server{"m1", "fs", SessionMcpStdio{"npx", {}, {}}};
  EXPECT_EQ(as_value_text(server),
            R"({"id":"m1","name":"fs","transport":{"args":[],"command":"npx","env":{},"type":"stdio"}})");
  const SessionMcpServer remote{"m2", "web", SessionMcpStreamableHttp{"u", {{"b", "2"}, {"a", "1"}}}};
  EXPECT_EQ(
      as_value_text(remote),
      R"({"id":"m2","name":"web","transport":{"headers":{"a":"1","b":"2"},"type":"streamable_http","url":"u"}})");
  auto back = common::record::read_json<SessionMcpServer>(common::record::write_json(remote));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, remote);
  EXPECT_EQ(back->transport.index(), 3u);
}

TEST(TeamAndGuideMcpConfig, Read) {
  const ReadCase cases[] = {
      value_case<TeamMcpStdioConfig>(
          R"({"x":1,"binary_path":"/b","slot_id":"s","token":"k","port":0,"team_id":"t"})",
          R"({"team_id":"t","port":0,"token":"k","slot_id":"s","binary_path":"/b"})"),
      value_case<TeamMcpStdioConfig>(
          R"(["t",65535,"k","s","/b"])",
          R"({"team_id":"t","port":65535,"token":"k","slot_id":"s","binary_path":"/b"})"),
      value_case<TeamMcpStdioConfig>(
          R"(["t",1,"k","s"])",
          "error: invalid length 4, expected struct TeamMcpStdioConfig with 5 elements"),
      value_case<TeamMcpStdioConfig>(R"(["t",1,"k","s","/b",0])",
                                     "error: invalid length 6, expected fewer elements in array"),
      value_case<TeamMcpStdioConfig>(R"({"port":1,"token":"k"})", "error: missing field `team_id`"),
      value_case<TeamMcpStdioConfig>(R"({"team_id":"t","port":1,"token":"k","slot_id":"s"})",
                                     "error: missing field `binary_path`"),
      value_case<TeamMcpStdioConfig>(
          R"({"team_id":"t","Port":1,"token":"k","slot_id":"s","binary_path":"/b"})",
          "error: missing field `port`"),
      value_case<TeamMcpStdioConfig>(R"({"team_id":"t","port":65536})",
                                     "error: invalid value: integer `65536`, expected u16"),
      value_case<TeamMcpStdioConfig>(R"({"team_id":"t","port":-1})",
                                     "error: invalid value: integer `-1`, expected u16"),
      value_case<TeamMcpStdioConfig>(R"({"team_id":"t","port":80.5})",
                                     "error: invalid type: floating point `80.5`, expected u16"),
      value_case<TeamMcpStdioConfig>(R"({"team_id":"t","port":"80"})",
                                     "error: invalid type: string \"80\", expected u16"),
      value_case<TeamMcpStdioConfig>(R"({"team_id":null})", "error: invalid type: null, expected a string"),
      value_case<GuideMcpConfig>(R"([7000,"tok","/b"])", R"({"port":7000,"token":"tok","binary_path":"/b"})"),
      value_case<GuideMcpConfig>(R"([7000,"tok"])",
                                 "error: invalid length 2, expected struct GuideMcpConfig with 3 elements"),
      value_case<GuideMcpConfig>(R"({"port":70000,"token":"t","binary_path":"/b"})",
                                 "error: invalid value: integer `70000`, expected u16"),
  };
  check_reads(cases);

  const TeamMcpStdioConfig config{"t", 4100, "k", "s", "/bin/mirbex-core"};
  EXPECT_EQ(as_value_text(config),
            R"({"binary_path":"/bin/mirbex-core","port":4100,"slot_id":"s","team_id":"t","token":"k"})");
  auto back = common::record::read_json<TeamMcpStdioConfig>(common::record::write_json(config));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, config);
}

// "team.mcpStatus": the optional members are left out when absent, keys sorted.
TEST(TeamMcpStatusEvent, Write) {
  EXPECT_EQ(as_value_text(TeamMcpStatusPayload{"t", "s", TeamMcpPhase::SessionInjecting, std::nullopt,
                                               std::nullopt, std::nullopt}),
            R"({"phase":"session_injecting","slot_id":"s","team_id":"t"})");
  EXPECT_EQ(
      as_value_text(TeamMcpStatusPayload{"t", "s", TeamMcpPhase::McpToolsReady, 65535, 4, "e"}),
      R"({"error":"e","phase":"mcp_tools_ready","port":65535,"server_count":4,"slot_id":"s","team_id":"t"})");
  EXPECT_EQ(as_value_text(TeamMcpStatusPayload{"t", "", TeamMcpPhase::ConfigWriteFailed, std::nullopt, 0,
                                               std::nullopt}),
            R"({"phase":"config_write_failed","server_count":0,"slot_id":"","team_id":"t"})");
}

}  // namespace
}  // namespace mirbex::api_types::agent_build_extra
