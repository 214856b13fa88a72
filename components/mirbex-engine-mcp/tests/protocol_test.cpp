/*
 * Checks the JSON-RPC and MCP records at the level of text: what the client writes, which answers
 * it accepts or refuses, and how errors read. No server or event loop takes part; each case passes
 * a literal through a reader or writer and looks at the value that comes out.
 */
#include "mirbex/engine_mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "mirbex/engine_mcp/transport.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_mcp;

TEST(McpProtocolTest, WritesRequestsAndNotifications) {
  // A notification has no id at all, not a null one, and a request without parameters leaves out
  // the "params" key.
  EXPECT_EQ(JsonRpcRequest::notification("notifications/initialized").to_text(),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(JsonRpcRequest::make(2, "tools/list").to_text(),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // The line break inside the value must come out as the two characters \n. MCP over stdio ends
  // each message with a newline, so a raw one would cut the message in two.
  EXPECT_EQ(JsonRpcRequest::make(3, "x", Json{{"t", "a\nb"}}).to_text(),
            R"({"jsonrpc":"2.0","id":3,"method":"x","params":{"t":"a\nb"}})");
  // The empty object passed here comes out as the value of "tools" under "capabilities".
  const InitializeParams params{"2025-03-26", Json::object(), {"mirbex", "0.3.0"}};
  EXPECT_EQ(
      common::json::to_text(params.to_json()),
      R"({"capabilities":{"tools":{}},"clientInfo":{"name":"mirbex","version":"0.3.0"},"protocolVersion":"2025-03-26"})");
}

TEST(McpProtocolTest, ReadsResponses) {
  // A null result is accepted but reads as no result.
  auto ok = read_response(R"({"jsonrpc":"2.0","id":1,"result":null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, 1u);
  EXPECT_FALSE(ok->result.has_value());
  // The id must be a number that is not negative, so the string "1" and -1 are both refused, as is
  // a message without the "jsonrpc" member.
  EXPECT_FALSE(read_response(R"({"jsonrpc":"2.0","id":"1","result":{}})").has_value());
  EXPECT_FALSE(read_response(R"({"jsonrpc":"2.0","id":-1,"result":{}})").has_value());
  EXPECT_FALSE(read_response(R"({"id":1,"result":{}})").has_value());
  // An error answer is still a well-formed response, so reading it succeeds; only
  // response_or_error turns it into a failure. The extra "data" member does no harm.
  auto err = read_response(
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found","data":1}})");
  ASSERT_TRUE(err.has_value());
  const auto as_error = response_or_error(*err);
  ASSERT_FALSE(as_error.has_value());
  EXPECT_EQ(as_error.error().text(), "JSON-RPC error -32601: Method not found");
  // Records may also come as arrays, with the fields by position: version, id, result, error.
  auto array_form = read_response(R"(["2.0", 7, {"a":1}, null])");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->id, 7u);
}

TEST(McpProtocolTest, ReadsResultRecords) {
  // The description may be missing, but a tool without inputSchema fails the whole list, and
  // "tools" must be an array.
  auto tools =
      read_tools_list_result(Json::parse(R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":"x"})"));
  ASSERT_TRUE(tools.has_value());
  EXPECT_FALSE(tools->tools[0].description.has_value());
  EXPECT_FALSE(read_tools_list_result(Json::parse(R"({"tools":[{"name":"a"}]})")).has_value());
  EXPECT_FALSE(read_tools_list_result(Json::parse(R"({"tools":{}})")).has_value());

  auto call = read_tool_result(Json::parse(
      R"({"content":[{"type":"text","text":"t"},{"type":"image","data":"d","mimeType":"image/png"}],"isError":true})"));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->content.size(), 2u);
  EXPECT_TRUE(call->is_error);
  // One content item of an unknown type fails the whole result, and the error names that type.
  const auto audio = read_tool_result(Json::parse(R"({"content":[{"type":"audio","data":"d"}]})"));
  ASSERT_FALSE(audio.has_value());
  EXPECT_NE(audio.error().find("audio"), std::string::npos);

  // A resource may hold a blob instead of text; the text is then absent rather than empty.
  auto contents = read_resources_read_result(Json::parse(R"({"contents":[{"uri":"u","blob":"AA=="}]})"));
  ASSERT_TRUE(contents.has_value());
  EXPECT_FALSE(contents->contents[0].text.has_value());
  EXPECT_FALSE(contents->contents[0].mime_type.has_value());
  EXPECT_FALSE(read_initialize_result(Json::parse(R"({"protocolVersion":"x"})")).has_value());
  EXPECT_TRUE(
      read_initialize_result(Json::parse(R"({"protocolVersion":"x","capabilities":{}})")).has_value());
  // The array form again, here with the order uri, name, description.
  auto listed = read_resources_list_result(Json::parse(R"({"resources":[["u","n","d"]]})"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->resources[0].description, "d");
}

TEST(McpProtocolTest, ErrorTexts) {
  EXPECT_EQ(McpError::transport("x").text(), "Transport error: x");
  EXPECT_EQ(McpError::server_not_found("s").text(), "Server not found: s");
  // The fields are given by position; this kind uses only the last two, the server and the tool,
  // so the message and the code stay empty and zero.
  EXPECT_EQ((McpError{McpError::Kind::ToolNotFound, {}, 0, "s", "t"}).text(), "Tool not found: s/t");
  EXPECT_EQ(McpError::initialization_failed("m").text(), "Initialization failed: m");
}

}  // namespace
