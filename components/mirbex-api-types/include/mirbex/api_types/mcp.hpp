#pragma once
// The MCP server routes: stored servers as clients see them, the bodies that
// create, change, import and test servers, the tagged transport they carry,
// the tool list kept with a server, servers found in the configuration of
// agent tools, and OAuth login for remote servers.
//
// A reply shows a server's transport and imported JSON only as `Shown`
// values: the builder hands them through the secret masks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/api_types/response.hpp"
#include "mirbex/api_types/secret_fields.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/tri_state.hpp"

namespace mirbex::api_types::mcp {

// `args` and `env` are empty when missing and left out when empty.
struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const McpStdioTransport&) const = default;
};
MIRBEX_RECORD_DECL(McpStdioTransport);

// The two transports reached at a URL share one shape; `headers` is empty
// when missing and left out when empty.
template <class Tag>
struct McpUrlTransport {
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const McpUrlTransport&) const = default;
};
using McpSseTransport = McpUrlTransport<struct McpSseTag>;
using McpHttpTransport = McpUrlTransport<struct McpHttpTag>;
MIRBEX_RECORD_DECL(McpSseTransport);
MIRBEX_RECORD_DECL(McpHttpTransport);

// Tagged by "type": "stdio", "sse", "http" (streamable HTTP).
using McpTransport = std::variant<McpStdioTransport, McpSseTransport, McpHttpTransport>;
MIRBEX_RECORD_DECL(McpTransport);

// One tool of a server; also the element of the tool list stored with a
// server. The optional members are left out when absent.
struct McpToolResponse {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> input_schema;  // null reads as none

  bool operator==(const McpToolResponse&) const = default;
};
MIRBEX_RECORD_DECL(McpToolResponse);

// A stored server as a client sees it; the optional members are left out
// when absent.
struct McpServerResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  Shown<McpTransport> transport;
  std::optional<std::vector<McpToolResponse>> tools;  // none when no tools are recorded
  common::McpServerStatus last_test_status = common::McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<ShownText> original_json;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const McpServerResponse&) const = default;
};
MIRBEX_RECORD_DECL(McpServerResponse);

// Body of POST /api/mcp/servers.
struct CreateMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  McpTransport transport;
  std::optional<std::string> original_json;
  bool builtin = false;

  bool operator==(const CreateMcpServerRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateMcpServerRequest);

// Body of PUT /api/mcp/servers/{id}: a missing member asks for no change;
// `description` and `original_json` are cleared by null.
struct UpdateMcpServerRequest {
  std::optional<std::string> name;
  common::record::TriState<std::string> description;
  std::optional<McpTransport> transport;
  common::record::TriState<std::string> original_json;
  std::optional<bool> builtin;

  bool operator==(const UpdateMcpServerRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateMcpServerRequest);

// One server of a batch import.
struct ImportMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  McpTransport transport;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::optional<bool> enabled;  // none leaves the choice to the service

  bool operator==(const ImportMcpServerRequest&) const = default;
};
MIRBEX_RECORD_DECL(ImportMcpServerRequest);

// Body of POST /api/mcp/servers/import.
struct BatchImportMcpServersRequest {
  std::vector<ImportMcpServerRequest> servers;

  bool operator==(const BatchImportMcpServersRequest&) const = default;
};
MIRBEX_RECORD_DECL(BatchImportMcpServersRequest);

// Body of POST /api/mcp/test-connection. `id` names the stored server being
// tested; `runtime_scope_id` the scope of runtime preparation reports (`id`
// when none).
struct TestMcpConnectionRequest {
  std::optional<std::string> id;
  std::string name;
  McpTransport transport;
  std::optional<std::string> runtime_scope_id;

  bool operator==(const TestMcpConnectionRequest&) const = default;
};
MIRBEX_RECORD_DECL(TestMcpConnectionRequest);

enum class McpConnectionTestErrorCode : std::uint8_t {
  CommandNotFound,
  CommandPermissionDenied,
  CommandStartFailed,
  ConnectionFailed,
  HttpError,
  Timeout,
  RpcError,
  ProtocolError,
};

// The authentication scheme a server asked for.
enum class McpAuthMethod : std::uint8_t { Oauth, Basic };

// Reply of the connection test; the optional members are left out when
// absent.
struct McpConnectionTestResult {
  bool success = false;
  std::optional<std::vector<McpToolResponse>> tools;
  std::optional<std::string> error;
  std::optional<McpConnectionTestErrorCode> code;
  std::optional<Json> details;
  std::optional<bool> needs_auth;
  std::optional<McpAuthMethod> auth_method;
  std::optional<std::string> www_authenticate;

  bool operator==(const McpConnectionTestResult&) const = default;
};
MIRBEX_RECORD_DECL(McpConnectionTestResult);

// The answer of the test route to a result that neither succeeded nor asks
// for authentication (those are answered 200 with the result): the HTTP
// status and the error body.
struct McpTestFailureReply {
  std::uint16_t status = 0;
  ErrorResponse body;

  bool operator==(const McpTestFailureReply&) const = default;
};

// None for a result answered 200. A failure without a code is answered like
// "CONNECTION_FAILED".
std::optional<McpTestFailureReply> test_failure_reply(const McpConnectionTestResult& result);

// A server found in an agent tool's configuration: the keys of
// McpServerResponse, then whether it can be imported and, when not, why.
struct DetectedMcpServerEntry {
  McpServerResponse server;
  bool importable = false;
  std::optional<std::string> import_skip_reason;  // left out when absent

  bool operator==(const DetectedMcpServerEntry&) const = default;
};
MIRBEX_RECORD_DECL(DetectedMcpServerEntry);

struct DetectedMcpServerResponse {
  common::McpSource source = common::McpSource::Claude;
  std::vector<DetectedMcpServerEntry> servers;

  bool operator==(const DetectedMcpServerResponse&) const = default;
};
MIRBEX_RECORD_DECL(DetectedMcpServerResponse);

// Body of POST /api/mcp/agent-configs/import.
struct ImportAgentConfigsRequest {
  common::McpSource source = common::McpSource::Claude;
  std::vector<std::string> names;

  bool operator==(const ImportAgentConfigsRequest&) const = default;
};
MIRBEX_RECORD_DECL(ImportAgentConfigsRequest);

struct SkippedAgentConfig {
  std::string name;
  std::string reason;

  bool operator==(const SkippedAgentConfig&) const = default;
};
MIRBEX_RECORD_DECL(SkippedAgentConfig);

struct ImportAgentConfigsResponse {
  std::vector<McpServerResponse> imported;
  std::vector<SkippedAgentConfig> skipped;

  bool operator==(const ImportAgentConfigsResponse&) const = default;
};
MIRBEX_RECORD_DECL(ImportAgentConfigsResponse);

// The OAuth bodies name the remote server by its URL.
template <class Tag>
struct OAuthServerRequest {
  std::string server_url;

  bool operator==(const OAuthServerRequest&) const = default;
};
using OAuthLoginRequest = OAuthServerRequest<struct OAuthLoginTag>;
using OAuthLogoutRequest = OAuthServerRequest<struct OAuthLogoutTag>;
using OAuthCheckStatusRequest = OAuthServerRequest<struct OAuthCheckStatusTag>;
MIRBEX_RECORD_DECL(OAuthLoginRequest);
MIRBEX_RECORD_DECL(OAuthLogoutRequest);
MIRBEX_RECORD_DECL(OAuthCheckStatusRequest);

// `error` left out when absent.
struct OAuthLoginResponse {
  bool success = false;
  std::optional<std::string> error;

  bool operator==(const OAuthLoginResponse&) const = default;
};
MIRBEX_RECORD_DECL(OAuthLoginResponse);

struct OAuthStatusResponse {
  bool authenticated = false;

  bool operator==(const OAuthStatusResponse&) const = default;
};
MIRBEX_RECORD_DECL(OAuthStatusResponse);

}  // namespace mirbex::api_types::mcp

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::mcp::McpConnectionTestErrorCode> {
  using E = api_types::mcp::McpConnectionTestErrorCode;
  static constexpr std::string_view name = "McpConnectionTestErrorCode";
  static constexpr EnumName<E> names[] = {{"COMMAND_NOT_FOUND", E::CommandNotFound},
                                          {"COMMAND_PERMISSION_DENIED", E::CommandPermissionDenied},
                                          {"COMMAND_START_FAILED", E::CommandStartFailed},
                                          {"CONNECTION_FAILED", E::ConnectionFailed},
                                          {"HTTP_ERROR", E::HttpError},
                                          {"TIMEOUT", E::Timeout},
                                          {"RPC_ERROR", E::RpcError},
                                          {"PROTOCOL_ERROR", E::ProtocolError}};
};

template <>
struct EnumInfo<api_types::mcp::McpAuthMethod> {
  using E = api_types::mcp::McpAuthMethod;
  static constexpr std::string_view name = "McpAuthMethod";
  static constexpr EnumName<E> names[] = {{"oauth", E::Oauth}, {"basic", E::Basic}};
};

}  // namespace mirbex::common::record
