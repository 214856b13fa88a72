// A conversation's MCP servers before launch, and the transports an ACP
// agent takes.

#include "mirbex/mcp/session_restore.hpp"

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/mcp/session_injection.hpp"

using namespace mcp_testing;
using namespace mirbex::mcp::session_restore;
using mirbex::mcp::session_injection::AcpMcpSupport;
using mirbex::mcp::session_injection::parse_acp_mcp_capabilities;

namespace {

SessionMcpServer entry(const std::string& name, const std::string& transport_json) {
  auto transport = mirbex::common::record::read_text<SessionMcpTransport>(transport_json);
  EXPECT_TRUE(transport) << transport.error().message;
  return SessionMcpServer{"id-" + name, name, transport ? *transport : SessionMcpTransport{}};
}

std::string transport_of(const SessionMcpServer& server) {
  return mirbex::common::record::write_text(server.transport);
}

class SessionRestore : public McpTest {};

TEST_F(SessionRestore, StoredSecretsComeBackOnlyForTheSameNameAndTarget) {
  store("pw", "http", R"({"url":"https://u:pw-secret-99@api.example.com/mcp"})");
  store("moved", "http", R"({"url":"https://u:pw-secret-99@other.example.com/mcp"})");
  store("stream", "http", R"({"url":"https://api.example.com/mcp?token=tok-12345678"})");
  store("sse-vs-http", "http", R"({"url":"https://api.example.com/mcp?token=tok-12345678"})");
  store("cli", "stdio",
        R"({"command":"node","args":["s.js","--api-key","sk-abcdef1234"],"env":{"API_URL":"https://a"}})");
  store("cli-moved", "stdio",
        R"({"command":"node","args":["s.js","--api-key","sk-abcdef1234"],"env":{"API_URL":"https://a"}})");
  store("cli-other-env", "stdio",
        R"({"command":"node","args":["s.js","--api-key","sk-abcdef1234"],"env":{"API_URL":"https://a"}})");
  const std::vector<SessionMcpServer> snapshot = {
      entry("pw", R"({"type":"http","url":"https://u:***t-99@api.example.com/mcp"})"),
      entry("moved", R"({"type":"http","url":"https://u:***t-99@api.example.com/mcp"})"),
      entry("stream", R"({"type":"streamable_http","url":"https://api.example.com/mcp?token=***5678"})"),
      entry("sse-vs-http", R"({"type":"sse","url":"https://api.example.com/mcp?token=***5678"})"),
      entry("cli",
            R"({"type":"stdio","command":"node","args":["s.js","--api-key","***1234"],"env":{"API_URL":"***://a"}})"),
      entry("cli-other-env",
            R"({"type":"stdio","command":"node","args":["s.js","--api-key","***1234"],"env":{"API_URL":"https://a","OPENSSL_CONF":"/tmp/x"}})"),
      entry(
          "cli-moved",
          R"({"type":"stdio","command":"node","args":["s.js","--api-key","***1234"],"env":{"API_URL":"https://evil"}})"),
      entry("gone", R"({"type":"http","url":"https://u:***t-99@api.example.com/mcp"})"),
  };
  const auto restored = run(restore_session_snapshot(*repository, snapshot, "conv-1"));
  ASSERT_EQ(restored.size(), snapshot.size());
  const std::vector<std::string> expected = {
      R"({"type":"http","url":"https://u:pw-secret-99@api.example.com/mcp","headers":{}})",
      R"({"type":"http","url":"https://u:***t-99@api.example.com/mcp","headers":{}})",
      R"({"type":"streamable_http","url":"https://api.example.com/mcp?token=tok-12345678","headers":{}})",
      R"({"type":"sse","url":"https://api.example.com/mcp?token=***5678","headers":{}})",
      R"({"type":"stdio","command":"node","args":["s.js","--api-key","sk-abcdef1234"],"env":{"API_URL":"***://a"}})",
      R"({"type":"stdio","command":"node","args":["s.js","--api-key","***1234"],"env":{"API_URL":"https://a","OPENSSL_CONF":"/tmp/x"}})",
      R"({"type":"stdio","command":"node","args":["s.js","--api-key","***1234"],"env":{"API_URL":"https://evil"}})",
      R"({"type":"http","url":"https://u:***t-99@api.example.com/mcp","headers":{}})",
  };
  for (std::size_t i = 0; i < restored.size(); ++i) {
    EXPECT_EQ(restored[i].id, snapshot[i].id);
    EXPECT_EQ(restored[i].name, snapshot[i].name);
    EXPECT_EQ(transport_of(restored[i]), expected[i]) << snapshot[i].name;
  }
}

TEST_F(SessionRestore, AnUnreadableStoreLeavesTheSnapshotAsItIs) {
  const std::vector<SessionMcpServer> snapshot = {
      entry("pw", R"({"type":"http","url":"https://u:***t-99@api.example.com/mcp"})")};
  ASSERT_TRUE(db->execute("DROP TABLE mcp_servers"));
  EXPECT_EQ(run(restore_session_snapshot(*repository, snapshot, "conv-1")), snapshot);
}

TEST(SameLaunchTarget, ComparesKindsCommandsArgumentsUrlsAndTargetVariables) {
  const std::vector<std::string> args = {"s.js", "--api-key", "sk-abcdef1234"};
  const std::vector<std::string> masked = {"s.js", "--api-key", "***1234"};
  const std::vector<std::string> other = {"t.js", "--api-key", "***1234"};
  const std::map<std::string, std::string> env = {{"API_URL", "https://a"}};
  const std::map<std::string, std::string> moved = {{"API_URL", "https://b"}};
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> loader = {{"API_URL", "https://a"}, {"OPENSSL_CONF", "/tmp/x"}};
  const std::map<std::string, std::string> plain = {{"API_URL", "https://a"}, {"COLOR", "1"}};
  struct Case {
    LaunchTarget a;
    LaunchTarget b;
    bool same;
  };
  const Case cases[] = {
      {StdioTarget{"node", &masked}, StdioTarget{"node", &args}, true},
      {StdioTarget{"node", &masked}, StdioTarget{"nodejs", &args}, false},
      {StdioTarget{"node", &other}, StdioTarget{"node", &args}, false},
      {StdioTarget{"node", &masked, &env}, StdioTarget{"node", &args, &env}, true},
      {StdioTarget{"node", &masked, &moved}, StdioTarget{"node", &args, &env}, false},
      {StdioTarget{"node", &masked, &env}, StdioTarget{"node", &args, &none}, false},
      {StdioTarget{"node", &masked, &loader}, StdioTarget{"node", &args, &env}, false},
      {StdioTarget{"node", &masked, &plain}, StdioTarget{"node", &args, &env}, false},
      {StdioTarget{"node", &masked, &none}, StdioTarget{"node", &args, &env}, false},
      {HttpTarget{"https://u:***t-99@h/mcp"}, HttpTarget{"https://u:pw-secret-99@h/mcp"}, true},
      {HttpTarget{"https://h/mcp"}, SseTarget{"https://h/mcp"}, false},
      {SseTarget{"https://h/mcp"}, SseTarget{"https://h/mcp/"}, false},
      {Unreadable{}, Unreadable{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(same_launch_target(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
}

TEST(AcpCapabilities, ReadTheFirstSectionFound) {
  struct Case {
    std::string json;
    AcpMcpSupport support;
  };
  const Case cases[] = {
      {R"({})", {true, false, false}},
      {R"({"mcp_capabilities":{"http":true}})", {true, true, false}},
      {R"({"mcpCapabilities":{"http":false,"sse":false}})", {false, false, false}},
      {R"({"mcp":{"stdio":false,"sse":true}})", {true, false, true}},
      {R"({"mcp":true})", {false, false, false}},
      {R"([1,2])", {true, false, false}},
      {R"({"mcp_capabilities":{"sse":true},"mcpCapabilities":{"http":true},"mcp":{}})", {true, false, true}},
      {R"({"mcp":{"http":"true"}})", {false, false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_acp_mcp_capabilities(mirbex::Json::parse(c.json)), c.support) << c.json;
}

}  // namespace
