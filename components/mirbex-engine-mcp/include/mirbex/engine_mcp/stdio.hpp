#pragma once
// An MCP server run as a child process, spoken to in JSON-RPC messages of
// one line each over its standard input and output.
//
// One reader per transport reads the server's lines and hands each response
// to the request waiting for its id; requests and notifications of the
// server are not answers (a "ping" is answered, other requests are refused
// with "Method not found"). A line longer than kMcpMessageLimit or that is
// no readable response is refused (framing.hpp, response_table.hpp) and
// reading goes on. When the output ends, every waiting and every later
// request fails, and the transport tells it has ended. Dropping or closing the transport kills the server's
// process group.

#include <memory>

#include "mirbex/common/child_process.hpp"
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

class StdioTransport final : public McpTransport {
 public:
  // Takes a child started with piped standard input and output; starts the
  // reader on `executor`.
  StdioTransport(const boost::asio::any_io_executor& executor, common::ChildProcess child);
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest request) override;
  boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest notification) override;
  // Kills the server and waits (at most kMcpCloseLimit) for the reader;
  // always succeeds.
  boost::asio::awaitable<McpResult<void>> close() override;
  // True once the server's output has ended (or could not be read) or its
  // input could not be written: set before the requests that fail of it
  // return.
  bool ended() const override;

  pid_t pid() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::engine_mcp
