#pragma once
// The JSON-RPC 2.0 records the MCP client writes and reads, and the results
// of the methods it uses ("initialize", "tools/list", "tools/call",
// "resources/list", "resources/read"). Readers ignore members they do not
// know, read an absent or null optional member as none, accept a record
// given as an array of its members in table order, and fail the whole record
// (with a description of the fault) on a missing required member or a member
// of the wrong type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"

namespace mirbex::engine_mcp {

// A request, or a notification when it has no id.
struct JsonRpcRequest {
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<Json> params;

  static JsonRpcRequest make(std::uint64_t id, std::string method, std::optional<Json> params = std::nullopt);
  static JsonRpcRequest notification(std::string method, std::optional<Json> params = std::nullopt);
  // Compact JSON: "jsonrpc", "id" (when present), "method", "params" (when present).
  std::string to_text() const;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// One JSON text; fails on a missing "jsonrpc" or an id that is not an
// unsigned integer.
std::expected<JsonRpcResponse, std::string> read_response(std::string_view text);
std::expected<JsonRpcResponse, std::string> read_response_value(const Json& value);

struct ClientInfo {
  std::string name;
  std::string version;
};

struct InitializeParams {
  std::string protocol_version;
  Json capabilities_tools = Json::object();
  ClientInfo client_info;
  Json to_json() const;
};

struct InitializeResult {
  std::string protocol_version;
  Json capabilities;
  std::optional<Json> server_info;
};

struct McpToolDef {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
};

struct ToolsListResult {
  std::vector<McpToolDef> tools;
};

struct McpTextContent {
  std::string text;
};
struct McpImageContent {
  std::string data;
  std::string mime_type;
};
struct McpResourceContent {
  Json resource;
};
using McpContent = std::variant<McpTextContent, McpImageContent, McpResourceContent>;

struct McpToolResult {
  std::vector<McpContent> content;
  // The server's "isError": the call failed and the content says why.
  bool is_error = false;
};

struct McpResource {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct ResourcesListResult {
  std::vector<McpResource> resources;
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
};

struct ResourcesReadResult {
  std::vector<ResourceContent> contents;
};

std::expected<InitializeResult, std::string> read_initialize_result(const Json& value);
std::expected<ToolsListResult, std::string> read_tools_list_result(const Json& value);
std::expected<McpToolResult, std::string> read_tool_result(const Json& value);
std::expected<ResourcesListResult, std::string> read_resources_list_result(const Json& value);
std::expected<ResourcesReadResult, std::string> read_resources_read_result(const Json& value);

}  // namespace mirbex::engine_mcp
