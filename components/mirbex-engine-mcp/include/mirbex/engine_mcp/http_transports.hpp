#pragma once
// The MCP transports over HTTP: the SSE transport (one long-lived GET whose
// events carry the answers to POSTed messages) and the streamable HTTP
// transport (each message one POST, answered in its own response as JSON or
// as a short event stream). Both hand each request the answer with its id.
// Events and JSON bodies are held to kMcpMessageLimit bytes (framing.hpp).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/engine_mcp/http_port.hpp"
#include "mirbex/engine_mcp/sse.hpp"
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

class StreamableHttpTransport final : public McpTransport {
 public:
  StreamableHttpTransport(std::shared_ptr<McpHttpPort> http, std::string url, HttpHeaderLines headers)
      : http_(std::move(http)), url_(std::move(url)), headers_(std::move(headers)) {}

  boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest request) override;
  boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest notification) override;
  boost::asio::awaitable<McpResult<void>> close() override;

  std::optional<std::string> session_id() const;

 private:
  McpHttpRequest build_request(std::string body) const;

  std::shared_ptr<McpHttpPort> http_;
  std::string url_;
  HttpHeaderLines headers_;
  mutable std::mutex session_mutex_;
  std::optional<std::string> session_id_;
};

class SseTransport final : public McpTransport {
 public:
  // Opens the event stream at `url`, waits for the "endpoint" event and
  // starts the reader of the stream's answers.
  static boost::asio::awaitable<McpResult<std::unique_ptr<SseTransport>>> open(
      std::shared_ptr<McpHttpPort> http, std::string url, HttpHeaderLines headers);
  ~SseTransport() override;

  boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest request) override;
  boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest notification) override;
  // Stops the reader and waits for it (at most kMcpCloseLimit); always
  // succeeds.
  boost::asio::awaitable<McpResult<void>> close() override;

  const std::string& endpoint() const { return endpoint_; }

  struct Table;

 private:
  SseTransport(const boost::asio::any_io_executor& executor, std::shared_ptr<McpHttpPort> http,
               std::string endpoint, HttpHeaderLines headers);
  McpHttpRequest post_request(std::string body) const;

  std::shared_ptr<McpHttpPort> http_;
  std::string endpoint_;
  HttpHeaderLines headers_;
  std::shared_ptr<Table> table_;
  common::async::TaskGroup tasks_;  // the reader of the stream
};

// "200 OK": the status and its reason phrase.
std::string http_status_text(const McpHttpResponse& response);

}  // namespace mirbex::engine_mcp
