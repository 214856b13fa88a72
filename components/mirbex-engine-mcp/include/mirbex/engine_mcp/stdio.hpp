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
//
// The server's standard error, when piped, is logged line by line and its
// last lines kept (kStdioStderrTail bytes), so that a server that ends can
// be told by how it ended and what it last wrote (end_report).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/child_process.hpp"
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

// The most of a server's standard error kept for its end report.
inline constexpr std::size_t kStdioStderrTail = 2048;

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
  // end_report's text.
  boost::asio::awaitable<std::optional<std::string>> end_text() const override;

  pid_t pid() const;

  struct State;

  // How a server that has ended went: "exit code 3; the end of its stderr:
  // ..." (or "...; it wrote nothing to stderr"). Nothing while it runs.
  // Holds what it needs, so that it may be awaited after the transport is
  // gone.
  class EndReport {
   public:
    explicit EndReport(std::shared_ptr<State> state) : state_(std::move(state)) {}
    boost::asio::awaitable<std::optional<std::string>> text() const;

   private:
    std::shared_ptr<State> state_;
  };
  EndReport end_report() const { return EndReport(state_); }

 private:
  std::shared_ptr<State> state_;
};

// "MCP server '<name>' ended before it was ready (<report>)": how every road
// tells a server that ended before its handshake was done (an engine's
// start, a connection test).
std::string ended_before_ready(std::string_view name, std::string_view report);

}  // namespace mirbex::engine_mcp
