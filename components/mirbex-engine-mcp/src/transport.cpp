/*
 * Turns MCP errors into readable texts, and splits a JSON-RPC response into either a usable
 * response or such an error.
 */
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

std::string McpError::text() const {
  switch (kind) {
    case Kind::Transport:
      return "Transport error: " + message;
    case Kind::JsonRpc:
      return "JSON-RPC error " + std::to_string(code) + ": " + message;
    case Kind::ServerNotFound:
      return "Server not found: " + server;
    case Kind::ToolNotFound:
      return "Tool not found: " + server + "/" + tool;
    case Kind::InitializationFailed:
      return "Initialization failed: " + message;
    case Kind::Io:
      return "IO error: " + message;
  }
  // Reached for a kind that the switch does not list; the bare message is then the whole text.
  return message;
}

McpResult<JsonRpcResponse> response_or_error(JsonRpcResponse response) {
  // The error is looked at first, so a response that carries both an error and a result counts as
  // failed.
  if (response.error.has_value())
    return std::unexpected(McpError::json_rpc(response.error->code, response.error->message));
  return response;
}

}  // namespace mirbex::engine_mcp
