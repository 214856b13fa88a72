// Stored transports, the messages of a connection test and its results.

#include <gtest/gtest.h>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/mcp/connection_test.hpp"
#include "mirbex/mcp/types.hpp"

using namespace mirbex::mcp;
using namespace mirbex::mcp::connection_test;

namespace {

TEST(StoredTransport, ReadsTheTwoColumnsAndWritesSortedCompactConfig) {
  struct Case {
    std::string type;
    std::string config;
    std::string written;  // empty: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"stdio", R"({"command":"npx"})", R"({"args":[],"command":"npx","env":{}})", ""},
      {"stdio", R"({"command":"n","args":["a",1,"b"],"env":{"A":"1","B":2}})",
       R"({"args":["a","b"],"command":"n","env":{"A":"1"}})", ""},
      {"http", R"({"url":"http://h","headers":{"A":"1","B":2}})", R"({"headers":{"A":"1"},"url":"http://h"})",
       ""},
      {"sse", R"({"url":"http://h","headers":[]})", R"({"headers":{},"url":"http://h"})", ""},
      {"sse", "{}", "", "Invalid transport configuration: sse: missing url"},
      {"stdio", R"({"command":5})", "", "Invalid transport configuration: stdio: missing command"},
      {"ws", "{}", "", "Invalid transport configuration: unknown transport type: ws"},
      {"Stdio", R"({"command":"x"})", "", "Invalid transport configuration: unknown transport type: Stdio"},
  };
  for (const auto& c : cases) {
    auto read = transport_from_db(c.type, c.config);
    if (c.written.empty()) {
      ASSERT_FALSE(read) << c.config;
      EXPECT_EQ(read.error().display(), c.error);
    } else {
      ASSERT_TRUE(read) << c.config << " " << read.error().display();
      EXPECT_EQ(transport_to_config_json(*read), c.written);
    }
  }
  auto broken = transport_from_db("stdio", "{nope");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, McpError::Kind::Json);
}

TEST(StoredServer, StatusesAndToolsReadAsStored) {
  mirbex::db::McpServerRow row;
  row.transport_type = "stdio";
  row.transport_config = R"({"command":"x"})";
  row.last_test_status = "Connected";
  row.tools = "[]";
  auto server = McpServer::from_row(row);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->last_test_status, mirbex::common::McpServerStatus::Disconnected);
  EXPECT_FALSE(std::move(*server).into_response().tools.has_value());
  row.tools = R"([{"name":"t","extra":1}])";
  ASSERT_TRUE(McpServer::from_row(row));
  row.tools = R"({"name":"t"})";
  ASSERT_FALSE(McpServer::from_row(row));
}

TEST(TestMessages, AreWrittenByteForByte) {
  EXPECT_EQ(protocol::build_initialize_request(1).to_text(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"mirbex-mcp-test","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(protocol::build_initialized_notification().to_text(),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(protocol::build_tools_list_request().to_text(),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
}

TEST(TestResults, MissingCommandsNameTheirRuntime) {
  const std::pair<std::string, std::string> cases[] = {
      {"NODE.EXE", "node"},      {"C:\\tools\\npx.cmd", "node"},
      {"python3.bat", "python"}, {"uvx", "uv"},
      {"bunx", "bun"},           {"/usr/bin/deno", "deno"},
      {"pnpm", "generic"},       {"longername", "generic"},
      {"bin/", "generic"},       {".exe", "generic"},
  };
  for (const auto& [command, runtime] : cases)
    EXPECT_EQ(missing_command_runtime(command), runtime) << command;
}

TEST(TestResults, StartFailuresAndChallengesAsClientsReadThem) {
  auto write = [](const McpConnectionTestResult& r) { return mirbex::common::record::write_text(r); };
  EXPECT_EQ(
      write(spawn_error_result("npx", runtime_resolution_error("Node.js runtime NOT FOUND"))),
      R"({"success":false,"error":"Command not found: npx. VeruRiro usually provisions its managed Node )"
      R"(runtime automatically. Retry the connection test, check backend logs if it still fails, or )"
      R"(configure this MCP server to use an absolute command path.","code":"COMMAND_NOT_FOUND",)"
      R"("details":{"command":"npx","runtime":"node"}})");
  EXPECT_EQ(
      write(spawn_error_result("npx", runtime_resolution_error("download failed: 503"))),
      R"({"success":false,"error":"Failed to start 'npx': download failed: 503","code":"COMMAND_START_FAILED",)"
      R"("details":{"command":"npx","io_error":"download failed: 503"}})");
  EXPECT_EQ(
      write(auth_result("Bearer realm=\"x\"")),
      R"({"success":false,"needs_auth":true,"auth_method":"oauth","www_authenticate":"Bearer realm=\"x\""})");
  EXPECT_EQ(
      write(auth_result("Basic realm=x")),
      R"({"success":false,"needs_auth":true,"auth_method":"basic","www_authenticate":"Basic realm=x"})");
  EXPECT_EQ(write(auth_result("Bearer \x01")), R"({"success":false,"needs_auth":true})");
  EXPECT_EQ(
      write(rpc_error_result("initialize", -32601, "Method not found")),
      R"x({"success":false,"error":"initialize error: Method not found (code -32601)","code":"RPC_ERROR",)x"
      R"("details":{"method":"initialize","rpc_code":-32601}})");
  EXPECT_EQ(write(success_result(mirbex::Json::parse(R"({"tools":[{"name":"a","inputSchema":null}]})"))),
            R"({"success":true,"tools":[{"name":"a"}]})");
  EXPECT_EQ(write(success_result(std::nullopt)), R"({"success":true,"tools":[]})");
  // One tool that does not read leaves the whole list out; extra members and
  // further pages are not read.
  EXPECT_EQ(
      write(success_result(mirbex::Json::parse(R"({"tools":[{"name":"a"},{"description":"no name"}]})"))),
      R"({"success":true,"tools":[]})");
  EXPECT_EQ(
      write(success_result(mirbex::Json::parse(
          R"({"tools":[{"name":"a","description":null,"annotations":{}},["b","d",{"type":"object"}]],"nextCursor":"n"})"))),
      R"({"success":true,"tools":[{"name":"a"},{"name":"b","description":"d","input_schema":{"type":"object"}}]})");
}

}  // namespace
