#pragma once
// One open connection to one MCP server, and the error of the MCP client.
//
// Every transport pairs each answer with its request by id: a request that
// carries an id gets the response with that id, never a notification of the
// server or an answer meant for another request. A response that carries a
// JSON-RPC error comes back as `McpError::JsonRpc`; an error answer without
// an id ends the requests that wait for an answer on that connection (see
// response_table.hpp for stdio and SSE; on streamable HTTP it answers the
// POST it came with). What a server sends is read within the bounds of
// framing.hpp.
//
// Background work of a transport (the readers of stdio and SSE, the answers
// to a stdio server's requests) runs in a task group of the transport's own:
// dropping the transport cancels it, and `close` cancels it and waits for it
// at most kMcpCloseLimit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/engine_mcp/protocol.hpp"

namespace mirbex::engine_mcp {

struct McpError {
  enum class Kind : std::uint8_t {
    Transport,
    JsonRpc,
    ServerNotFound,
    ToolNotFound,
    InitializationFailed,
    Io
  };
  Kind kind = Kind::Transport;
  std::string message;    // Transport, InitializationFailed, Io; the JSON-RPC message
  std::int64_t code = 0;  // JsonRpc
  std::string server;     // ServerNotFound, ToolNotFound
  std::string tool;       // ToolNotFound

  static McpError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
  static McpError json_rpc(std::int64_t code, std::string message) {
    return {Kind::JsonRpc, std::move(message), code};
  }
  static McpError server_not_found(std::string server) {
    return {Kind::ServerNotFound, {}, 0, std::move(server)};
  }
  static McpError initialization_failed(std::string message) {
    return {Kind::InitializationFailed, std::move(message)};
  }

  // "Transport error: …", "JSON-RPC error <code>: …", "Server not found: …",
  // "Tool not found: <server>/<tool>", "Initialization failed: …", "IO error: …".
  std::string text() const;
  bool operator==(const McpError&) const = default;
};

template <class T>
using McpResult = std::expected<T, McpError>;

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Sends a request (it must carry an id) and waits for its answer.
  virtual boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest request) = 0;
  // Sends a notification.
  virtual boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest notification) = 0;
  // Ends the connection (a stdio server's process group is killed) and its
  // background work; later requests fail.
  virtual boost::asio::awaitable<McpResult<void>> close() = 0;
  // Whether the connection has ended by itself (a stdio server's output
  // ended or its input broke: its process died or gave up), so that every
  // later request would fail.
  virtual bool ended() const { return false; }
  // How a connection that has ended went, when the transport can tell (a
  // stdio server: its exit status and the end of its stderr); nothing while
  // it runs.
  virtual boost::asio::awaitable<std::optional<std::string>> end_text() const { co_return std::nullopt; }
};

inline constexpr std::chrono::seconds kMcpCloseLimit{2};

// The response unless it carries an error object.
McpResult<JsonRpcResponse> response_or_error(JsonRpcResponse response);

}  // namespace mirbex::engine_mcp
