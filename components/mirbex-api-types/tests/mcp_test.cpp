/*
 * Pins how MCP server records are read, written and turned into HTTP failure replies. Reading is
 * checked from tables that pair an input with the text written back or with the exact error,
 * position included. Server replies are built from one stored server whose transport and original
 * JSON pass through a masking function first, so the expected texts show masked secrets.
 * Connection test results are checked in two forms, the record's own JSON and the reply from
 * `test_failure_reply`, which differ in their codes and members.
 */
#include "mirbex/api_types/mcp.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::mcp {
namespace {

using namespace testing;

// `type` selects the variant. In an object it may stand anywhere, as in the second case, where it
// comes last; in an array it must be the first element. Empty `args`, `env` and `headers` are left
// out when written, so `"headers":{}` disappears.
TEST(McpTransport, ReadAndWritten) {
  // Two kinds of duplicate differ: a repeated key inside `env` keeps its last value, "2", while a
  // repeated field of the transport is refused. Lengths in array errors don't count the tag:
  // `["http"]` has length 0, and `["stdio","c",[],{},1]` has length 4 where three are allowed. The
  // last case starts from a parsed value, so its error has no line and column.
  const ReadCase cases[] = {
      text_case<McpTransport>(R"({"type":"stdio","command":"npx"})", R"({"type":"stdio","command":"npx"})"),
      text_case<McpTransport>(
          R"({"command":"npx","args":["-y","srv"],"env":{"A":"1","A":"2"},"type":"stdio"})",
          R"({"type":"stdio","command":"npx","args":["-y","srv"],"env":{"A":"2"}})"),
      text_case<McpTransport>(R"(["stdio","npx",["mcp","serve"]])",
                              R"({"type":"stdio","command":"npx","args":["mcp","serve"]})"),
      text_case<McpTransport>(
          R"(["sse","http://h/sse",{"Authorization":"Bearer t"}])",
          R"({"type":"sse","url":"http://h/sse","headers":{"Authorization":"Bearer t"}})"),
      text_case<McpTransport>(R"({"type":"http","url":"http://h/mcp","headers":{}})",
                              R"({"type":"http","url":"http://h/mcp"})"),
      text_case<McpTransport>(
          R"({"type":"streamable_http","url":"u"})",
          "error: unknown variant `streamable_http`, expected one of `stdio`, `sse`, `http` at "
          "line 1 column 25"),
      text_case<McpTransport>(R"({"type":"stdio","command":"a","type":"stdio"})",
                              "error: duplicate field `type` at line 1 column 36"),
      text_case<McpTransport>(R"({"type":"sse"})", "error: missing field `url` at line 1 column 14"),
      text_case<McpTransport>(R"(["http"])",
                              "error: invalid length 0, expected struct variant McpTransport::Http "
                              "with 2 elements at line 1 column 8"),
      text_case<McpTransport>(
          R"(["stdio","c",[],{},1])",
          "error: invalid length 4, expected fewer elements in array at line 1 column 21"),
      text_case<McpTransport>(R"("stdio")",
                              "error: invalid type: string \"stdio\", expected internally tagged enum "
                              "McpTransport at line 1 column 7"),
      text_case<McpTransport>(R"({"type":"stdio","command":"c","env":{"A":1}})",
                              "error: invalid type: integer `1`, expected a string at line 1 column 42"),
      value_case<McpTransport>(R"({"type":"stdio","command":"c","args":null})",
                               "error: invalid type: null, expected a sequence"),
  };
  check_reads(cases);
  // Into a JSON value: every key sorted.
  McpTransport t = McpStdioTransport{"npx", {"a"}, {{"K", "v"}}};
  EXPECT_EQ(as_value_text(t), R"({"args":["a"],"command":"npx","env":{"K":"v"},"type":"stdio"})");
}

// `builtin` in a create request may be absent, which gives false, but null is refused. In an
// update null is accepted for it, and absent and null are both written back as null.
TEST(McpRequests, Read) {
  // Spliced into several inputs, so its 32 characters count in the error columns. In the
  // `"builtin":null` case the text before it takes 25 columns, it ends at 57, and
  // `,"builtin":null` adds 15, which gives 72. Changing this text means working out those columns
  // again.
  const std::string stdio = R"({"type":"stdio","command":"npx"})";
  // In an update, `description` and `original_json` keep absent apart from null: `{}` writes
  // neither, while an explicit null is written as null. In array form, `["n",null]` gives a null
  // description and `[]` leaves it absent. For imports, `zaredo` is accepted as a second name for
  // `host` and written back as `host`; names are case-sensitive, so `Claude` is refused.
  const ReadCase cases[] = {
      text_case<CreateMcpServerRequest>(
          R"({"name":"fs","transport":)" + stdio + "}",
          R"({"name":"fs","description":null,"transport":{"type":"stdio","command":"npx"},"original_json":null,)"
          R"("builtin":false})"),
      text_case<CreateMcpServerRequest>(R"({"name":"fs"})",
                                        "error: missing field `transport` at line 1 column 13"),
      text_case<CreateMcpServerRequest>(R"({"name":"fs","transport":)" + stdio + R"(,"builtin":null})",
                                        "error: invalid type: null, expected a boolean at line 1 column 72"),
      text_case<CreateMcpServerRequest>(
          R"(["fs",null,["sse","u"]])",
          R"({"name":"fs","description":null,"transport":{"type":"sse","url":"u"},"original_json":null,)"
          R"("builtin":false})"),
      // Update: absent, null and a value differ for the two texts.
      text_case<UpdateMcpServerRequest>("{}", R"({"name":null,"transport":null,"builtin":null})"),
      text_case<UpdateMcpServerRequest>(
          R"({"description":null,"transport":null})",
          R"({"name":null,"description":null,"transport":null,"builtin":null})"),
      text_case<UpdateMcpServerRequest>(
          R"({"original_json":"{}","description":"d","name":null})",
          R"({"name":null,"description":"d","transport":null,"original_json":"{}","builtin":null})"),
      text_case<UpdateMcpServerRequest>(R"(["n",null])",
                                        R"({"name":"n","description":null,"transport":null,"builtin":null})"),
      text_case<UpdateMcpServerRequest>("[]", R"({"name":null,"transport":null,"builtin":null})"),
      text_case<BatchImportMcpServersRequest>(R"({"servers":[]})", R"({"servers":[]})"),
      text_case<BatchImportMcpServersRequest>(
          R"({"servers":[{"name":"a","transport":)" + stdio + R"(,"enabled":true}]})",
          R"({"servers":[{"name":"a","description":null,"transport":{"type":"stdio","command":"npx"},)"
          R"("original_json":null,"builtin":false,"enabled":true}]})"),
      // One bad server refuses the batch.
      text_case<BatchImportMcpServersRequest>(
          R"({"servers":[{"name":"a","transport":)" + stdio + R"(},{"name":"b"}]})",
          "error: missing field `transport` at line 1 column 82"),
      text_case<TestMcpConnectionRequest>(
          R"([null,"fs",["stdio","node"]])",
          R"({"id":null,"name":"fs","transport":{"type":"stdio","command":"node"},"runtime_scope_id":null})"),
      text_case<TestMcpConnectionRequest>(
          R"(["id1","fs"])",
          "error: invalid length 2, expected struct TestMcpConnectionRequest with 4 "
          "elements at line 1 column 12"),
      text_case<ImportAgentConfigsRequest>(R"({"source":"zaredo","names":["a"]})",
                                           R"({"source":"host","names":["a"]})"),
      text_case<ImportAgentConfigsRequest>(
          R"({"source":"Claude","names":[]})",
          "error: unknown variant `Claude`, expected one of `claude`, `gemini`, "
          "`qwen`, `codex`, `codebuddy`, `opencode`, `mirbex`, `nanobot`, `zaredo`, "
          "`host` at line 1 column 18"),
      text_case<ImportAgentConfigsRequest>(R"({"source":"claude"})",
                                           "error: missing field `names` at line 1 column 19"),
      text_case<OAuthLoginRequest>(R"({"server_url":"https://h/mcp"})", R"({"server_url":"https://h/mcp"})"),
      text_case<OAuthLogoutRequest>("{}", "error: missing field `server_url` at line 1 column 2"),
      text_case<OAuthCheckStatusRequest>(R"(["u"])", R"({"server_url":"u"})"),
  };
  check_reads(cases);
}

// A null `input_schema` reads the same as an absent one and is dropped on writing. One tool
// without a name refuses the whole list, with the column at the end of that tool's object.
TEST(McpToolList, StoredTextReadsBack) {
  const ReadCase cases[] = {
      text_case<std::vector<McpToolResponse>>(
          R"([{"name":"read","description":"Read a file","input_schema":{"type":"object"}},)"
          R"({"name":"ls","input_schema":null}])",
          R"([{"name":"read","description":"Read a file","input_schema":{"type":"object"}},{"name":"ls"}])"),
      text_case<std::vector<McpToolResponse>>(R"([{"name":"a"},{"description":"no name"}])",
                                              "error: missing field `name` at line 1 column 39"),
  };
  check_reads(cases);
}

// Leaves `transport` unset; both users give it a masked one before they write the record.
McpServerResponse stored_server() {
  McpServerResponse s;
  s.id = "m1";
  s.name = "fs";
  s.enabled = true;
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

TEST(McpServerResponse, Written) {
  const McpTransport clear = McpStdioTransport{"npx", {"-y", "srv"}, {{"API_KEY", "sk-very-secret"}}};
  // The masks are the secret-storage component's; this one masks env values.
  auto mask_env = [](const McpTransport& t) {
    McpTransport out = t;
    if (auto* stdio = std::get_if<McpStdioTransport>(&out)) {
      for (auto& [name, value] : stdio->env) value = common::mask_secret(value);
    }
    return out;
  };
  McpServerResponse s = stored_server();
  // The record receives the transport together with the mask, and the expected text holds
  // `***cret`, with just the last four characters of the key.
  s.transport = Shown<McpTransport>::masked(clear, mask_env);
  EXPECT_EQ(
      as_text(s),
      R"({"id":"m1","name":"fs","enabled":true,"transport":{"type":"stdio","command":"npx",)"
      R"("args":["-y","srv"],"env":{"API_KEY":"***cret"}},"last_test_status":"disconnected","builtin":false,)"
      R"("created_at":1,"updated_at":2})");
  s.description = "files";
  // A tool with neither description nor schema is written as its name alone.
  s.tools = std::vector<McpToolResponse>{{"read", std::nullopt, std::nullopt}};
  s.last_test_status = common::McpServerStatus::Connected;
  s.last_connected = 3;
  // This mask ignores its argument and returns a fixed text, so the check is that the masked text
  // is what gets written. The field is a string that contains JSON, hence the escaped quotes in
  // the expected output.
  s.original_json = ShownText::masked(R"({"env":{"API_KEY":"sk-very-secret"}})", [](const std::string&) {
    return std::string(R"({"env":{"API_KEY":"***cret"}})");
  });
  EXPECT_EQ(as_text(s),
            R"({"id":"m1","name":"fs","description":"files","enabled":true,"transport":{"type":"stdio",)"
            R"("command":"npx","args":["-y","srv"],"env":{"API_KEY":"***cret"}},"tools":[{"name":"read"}],)"
            R"("last_test_status":"connected","last_connected":3,"original_json":)"
            R"("{\"env\":{\"API_KEY\":\"***cret\"}}","builtin":false,"created_at":1,"updated_at":2})");

  // A detected entry: the server's keys, then its own.
  DetectedMcpServerEntry detected{stored_server(), false, "needs authentication"};
  detected.server.id = "detected_fs";
  detected.server.enabled = false;
  // Zero times are still written, as `"created_at":0`.
  detected.server.created_at = 0;
  detected.server.updated_at = 0;
  detected.server.transport =
      Shown<McpTransport>::masked(McpTransport{McpHttpTransport{"https://h", {}}}, mask_env);
  DetectedMcpServerResponse response{common::McpSource::Host, {detected}};
  EXPECT_EQ(
      as_text(response),
      R"({"source":"host","servers":[{"id":"detected_fs","name":"fs","enabled":false,"transport":)"
      R"({"type":"http","url":"https://h"},"last_test_status":"disconnected","builtin":false,"created_at":0,)"
      R"("updated_at":0,"importable":false,"import_skip_reason":"needs authentication"}]})");
  // With the reason reset, `import_skip_reason` is left out and `importable` becomes the last
  // member.
  detected.importable = true;
  detected.import_skip_reason.reset();
  EXPECT_TRUE(as_text(detected).ends_with(R"("updated_at":0,"importable":true})"));

  EXPECT_EQ(as_text(ImportAgentConfigsResponse{{}, {{"x", "exists"}}}),
            R"({"imported":[],"skipped":[{"name":"x","reason":"exists"}]})");
  EXPECT_EQ(as_text(OAuthLoginResponse{false, "denied"}), R"({"success":false,"error":"denied"})");
  EXPECT_EQ(as_text(OAuthStatusResponse{true}), R"({"authenticated":true})");
}

// A result becomes a failure reply unless it succeeded or needs authentication. The checks below
// go through both exceptions first, then the error codes.
TEST(McpConnectionTestResult, WrittenAndAnswered) {
  McpConnectionTestResult ok;
  ok.success = true;
  ok.tools = std::vector<McpToolResponse>{{"read", "Read", Json{{"type", "object"}}}};
  EXPECT_EQ(
      as_text(ok),
      R"({"success":true,"tools":[{"name":"read","description":"Read","input_schema":{"type":"object"}}]})");
  // Success gives no failure reply.
  EXPECT_FALSE(test_failure_reply(ok).has_value());

  McpConnectionTestResult auth;
  auth.error = "Unauthorized";
  auth.needs_auth = true;
  auth.auth_method = McpAuthMethod::Oauth;
  auth.www_authenticate = R"(Bearer realm="mcp")";
  EXPECT_EQ(as_text(auth),
            R"({"success":false,"error":"Unauthorized","needs_auth":true,"auth_method":"oauth",)"
            R"("www_authenticate":"Bearer realm=\"mcp\""})");
  // Neither does a result that asks for authentication, although its `success` is false. The value
  // of `needs_auth` decides, not its presence: the timeout below sets it to false and does get a
  // reply.
  EXPECT_FALSE(test_failure_reply(auth).has_value());

  struct Case {
    std::optional<McpConnectionTestErrorCode> code;
    std::optional<std::string> error;
    std::uint16_t status;
    std::string body;
  };
  // Commands that can't be found or started give 422, and failures while talking to the server
  // give 502. A missing error text is replaced by "MCP connection test failed". The last row has
  // neither code nor text and is treated as a failed connection.
  const Case cases[] = {
      {McpConnectionTestErrorCode::CommandNotFound, "spawn npx: not found", 422,
       R"({"success":false,"error":"spawn npx: not found","code":"MCP_COMMAND_NOT_FOUND"})"},
      {McpConnectionTestErrorCode::CommandPermissionDenied, std::nullopt, 422,
       R"({"success":false,"error":"MCP connection test failed","code":"MCP_COMMAND_PERMISSION_DENIED"})"},
      {McpConnectionTestErrorCode::CommandStartFailed, "e", 422,
       R"({"success":false,"error":"e","code":"MCP_COMMAND_START_FAILED"})"},
      {McpConnectionTestErrorCode::ConnectionFailed, "e", 502,
       R"({"success":false,"error":"e","code":"MCP_CONNECTION_FAILED"})"},
      {McpConnectionTestErrorCode::HttpError, "e", 502,
       R"({"success":false,"error":"e","code":"MCP_HTTP_ERROR"})"},
      {McpConnectionTestErrorCode::RpcError, "e", 502,
       R"({"success":false,"error":"e","code":"MCP_RPC_ERROR"})"},
      {McpConnectionTestErrorCode::ProtocolError, "e", 502,
       R"({"success":false,"error":"e","code":"MCP_PROTOCOL_ERROR"})"},
      {std::nullopt, std::nullopt, 502,
       R"({"success":false,"error":"MCP connection test failed","code":"MCP_CONNECTION_FAILED"})"},
  };
  for (const auto& c : cases) {
    // `success` is left at its default, false, so a fresh result already counts as a failure.
    McpConnectionTestResult r;
    r.code = c.code;
    r.error = c.error;
    const auto reply = test_failure_reply(r);
    // Stops the test here if there is no reply, because the next lines dereference it.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body.to_text(), c.body);
  }

  // The timeout has its own status, 504, and is the one failing case that carries `details`, so it
  // is checked apart from the table.
  McpConnectionTestResult timeout;
  timeout.error = "Connection test timed out after 30s";
  timeout.code = McpConnectionTestErrorCode::Timeout;
  timeout.details = Json{{"timeout_seconds", 30}};
  timeout.needs_auth = false;
  // The record's own form uses the short code `TIMEOUT` and writes `needs_auth` even when false.
  // The reply below uses `MCP_TIMEOUT`, keeps `details` and drops `needs_auth`, so the two texts
  // can't stand in for each other.
  EXPECT_EQ(as_text(timeout),
            R"({"success":false,"error":"Connection test timed out after 30s","code":"TIMEOUT",)"
            R"("details":{"timeout_seconds":30},"needs_auth":false})");
  const auto reply = test_failure_reply(timeout);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 504);
  EXPECT_EQ(reply->body.to_text(),
            R"({"success":false,"error":"Connection test timed out after 30s","code":"MCP_TIMEOUT",)"
            R"("details":{"timeout_seconds":30}})");
}

}  // namespace
}  // namespace mirbex::api_types::mcp
