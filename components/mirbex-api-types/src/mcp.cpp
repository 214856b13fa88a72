/*
 * Ties the messages about MCP servers to their field names: how a server is reached, how it is
 * stored, imported and tested, and how its OAuth login stands. A transport is a union told apart
 * by its type key and is part of the server and test records. Connection tests have a second path:
 * test_failure_reply turns a failed McpConnectionTestResult into an HTTP status and error body,
 * and returns nothing when the result should be sent as it is.
 */
#include "mirbex/api_types/mcp.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::mcp {

namespace {
namespace bounds = common::bounds;
}  // namespace

// args and env are left out when empty and read as empty when missing, so a server with only a
// command keeps that short form when written again. env names its own limit because variable
// values can be long.
MIRBEX_RECORD(McpStdioTransport, MIRBEX_FIELD(command), MIRBEX_FIELD(args).default_value().omit_when_empty(),
              MIRBEX_FIELD(env).default_value().omit_when_empty().max_bytes(bounds::kMaxVariableValueBytes));

// The SSE and HTTP transports have the same fields, and the macro keeps their defaults and the
// limit on headers equal.
#define MIRBEX_URL_TRANSPORT(T) \
  MIRBEX_RECORD(                \
      T, MIRBEX_FIELD(url),     \
      MIRBEX_FIELD(headers).default_value().omit_when_empty().max_bytes(bounds::kMaxVariableValueBytes))
MIRBEX_URL_TRANSPORT(McpSseTransport);
MIRBEX_URL_TRANSPORT(McpHttpTransport);
#undef MIRBEX_URL_TRANSPORT

// McpSseTransport and McpHttpTransport look the same apart from this key, so type alone decides
// between them: "sse" with a url reads as Sse, "http" with the same url as Http.
MIRBEX_TAGGED_UNION(McpTransport, "type", {"stdio", "Stdio"}, {"sse", "Sse"}, {"http", "Http"});

MIRBEX_RECORD(McpToolResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(input_schema).omit_when_none());

MIRBEX_RECORD(McpServerResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(name),
              MIRBEX_FIELD(description).omit_when_none(), MIRBEX_FIELD(enabled), MIRBEX_FIELD(transport),
              MIRBEX_FIELD(tools).omit_when_none(), MIRBEX_FIELD(last_test_status),
              MIRBEX_FIELD(last_connected).omit_when_none(), MIRBEX_FIELD(original_json).omit_when_none(),
              MIRBEX_FIELD(builtin), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at));

MIRBEX_RECORD(CreateMcpServerRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(transport),
              MIRBEX_FIELD(original_json).default_none().max_bytes(bounds::kMaxConfigTextBytes),
              MIRBEX_FIELD(builtin).default_value());

// name, transport and builtin read as none when missing. description and original_json have no
// such rule here, so their member types decide how a missing key is read; look there before giving
// them the same default as the rest.
MIRBEX_RECORD(UpdateMcpServerRequest, MIRBEX_FIELD(name).default_none(), MIRBEX_FIELD(description),
              MIRBEX_FIELD(transport).default_none(),
              MIRBEX_FIELD(original_json).max_bytes(bounds::kMaxConfigTextBytes),
              MIRBEX_FIELD(builtin).default_none());

// Has the fields of CreateMcpServerRequest plus enabled, which stays none when missing, so the
// import code can tell "not said" from false.
MIRBEX_RECORD(ImportMcpServerRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(transport),
              MIRBEX_FIELD(original_json).default_none().max_bytes(bounds::kMaxConfigTextBytes),
              MIRBEX_FIELD(builtin).default_value(), MIRBEX_FIELD(enabled).default_none());

MIRBEX_RECORD(BatchImportMcpServersRequest, MIRBEX_FIELD(servers));

MIRBEX_RECORD(TestMcpConnectionRequest, MIRBEX_FIELD(id).default_none(), MIRBEX_FIELD(name),
              MIRBEX_FIELD(transport), MIRBEX_FIELD(runtime_scope_id).default_none());

MIRBEX_RECORD(McpConnectionTestResult, MIRBEX_FIELD(success), MIRBEX_FIELD(tools).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none(), MIRBEX_FIELD(code).omit_when_none(),
              MIRBEX_FIELD(details).omit_when_none(), MIRBEX_FIELD(needs_auth).omit_when_none(),
              MIRBEX_FIELD(auth_method).omit_when_none(), MIRBEX_FIELD(www_authenticate).omit_when_none());

// Gives the HTTP error for a failed test, or nullopt when there is none to send. A result that
// needs a login counts as no error even with success false, so the caller can still pass
// needs_auth and auth_method to the client, which needs them to start the login.
std::optional<McpTestFailureReply> test_failure_reply(const McpConnectionTestResult& result) {
  if (result.success || result.needs_auth.value_or(false)) return std::nullopt;
  struct Mapping {
    std::uint16_t status;
    std::string_view code;
  };
  // Commands that cannot be run give 422, a timeout 504, and other trouble with the server 502.
  // The switch has no default, so compilers can warn about a new enumerator; until it gets a case
  // it falls through to the last return, as ConnectionFailed does on purpose. The codes are string
  // literals, so the views stay valid after the lambda returns.
  auto mapping = [](McpConnectionTestErrorCode code) -> Mapping {
    switch (code) {
      case McpConnectionTestErrorCode::CommandNotFound:
        return {422, "MCP_COMMAND_NOT_FOUND"};
      case McpConnectionTestErrorCode::CommandPermissionDenied:
        return {422, "MCP_COMMAND_PERMISSION_DENIED"};
      case McpConnectionTestErrorCode::CommandStartFailed:
        return {422, "MCP_COMMAND_START_FAILED"};
      case McpConnectionTestErrorCode::HttpError:
        return {502, "MCP_HTTP_ERROR"};
      case McpConnectionTestErrorCode::Timeout:
        return {504, "MCP_TIMEOUT"};
      case McpConnectionTestErrorCode::RpcError:
        return {502, "MCP_RPC_ERROR"};
      case McpConnectionTestErrorCode::ProtocolError:
        return {502, "MCP_PROTOCOL_ERROR"};
      case McpConnectionTestErrorCode::ConnectionFailed:
        break;
    }
    return {502, "MCP_CONNECTION_FAILED"};
  };
  // A failure without a code counts as ConnectionFailed: success false with no code and no error
  // gives 502, MCP_CONNECTION_FAILED and the text "MCP connection test failed".
  const Mapping m = mapping(result.code.value_or(McpConnectionTestErrorCode::ConnectionFailed));
  McpTestFailureReply reply;
  reply.status = m.status;
  // The test's own error text wins over the general one, and details are handed on as they are.
  reply.body = ErrorResponse::new_with_details(result.error.value_or("MCP connection test failed"), m.code,
                                               result.details);
  return reply;
}

// flatten puts the server's own keys on the same level as importable instead of under a server
// key. A field of the server must therefore not be called importable or import_skip_reason, or the
// keys would clash.
MIRBEX_RECORD(DetectedMcpServerEntry, MIRBEX_FIELD(server).flatten(), MIRBEX_FIELD(importable),
              MIRBEX_FIELD(import_skip_reason).omit_when_none());

MIRBEX_RECORD(DetectedMcpServerResponse, MIRBEX_FIELD(source), MIRBEX_FIELD(servers));

MIRBEX_RECORD(ImportAgentConfigsRequest, MIRBEX_FIELD(source), MIRBEX_FIELD(names));

MIRBEX_RECORD(SkippedAgentConfig, MIRBEX_FIELD(name), MIRBEX_FIELD(reason));

MIRBEX_RECORD(ImportAgentConfigsResponse, MIRBEX_FIELD(imported), MIRBEX_FIELD(skipped));

// The OAuth requests find a server by its server_url and not by a stored id, so they can also name
// one that has not been saved.
MIRBEX_RECORD(OAuthLoginRequest, MIRBEX_FIELD(server_url));
MIRBEX_RECORD(OAuthLogoutRequest, MIRBEX_FIELD(server_url));
MIRBEX_RECORD(OAuthCheckStatusRequest, MIRBEX_FIELD(server_url));

MIRBEX_RECORD(OAuthLoginResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(error).omit_when_none());

MIRBEX_RECORD(OAuthStatusResponse, MIRBEX_FIELD(authenticated));

}  // namespace mirbex::api_types::mcp
