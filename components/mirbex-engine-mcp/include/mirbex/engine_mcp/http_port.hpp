#pragma once
// What the MCP HTTP transports need of an outgoing HTTP client: one request
// sent, its status and headers, and its body read chunk by chunk as it
// arrives. Implemented above this component over the shared HTTP client.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::engine_mcp {

using HttpHeaderLines = std::vector<std::pair<std::string, std::string>>;

struct McpHttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  HttpHeaderLines headers;
  std::string body;
};

class McpHttpResponse {
 public:
  virtual ~McpHttpResponse() = default;
  virtual int status() const = 0;
  virtual std::string reason() const = 0;
  // The first value of a header (names compare case-insensitively).
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The next piece of the body; none at its end; the error's text on failure.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() = 0;
};

class McpHttpPort {
 public:
  virtual ~McpHttpPort() = default;
  // Sends the request and waits for the status and headers; the error's text
  // when it cannot be sent or gets no response.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<McpHttpResponse>, std::string>> send(
      McpHttpRequest request) = 0;
};

}  // namespace mirbex::engine_mcp
