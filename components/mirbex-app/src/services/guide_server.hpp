#pragma once
// The guide MCP server: a small HTTP server on 127.0.0.1 (a port the system
// picks) through which the agent of an assistant conversation reaches the
// guide tools (POST "/tool", through the mcp-guide-stdio subcommand). Every
// request must be addressed to it (Host "127.0.0.1:<port>", "localhost:<port>"
// or "[::1]:<port>"), come from no foreign origin, and carry its token as
// "Authorization: Bearer <token>".
//
// The container starts it once per launch; releasing it stops serving.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/http/headers.hpp"

namespace mirbex::http {
class Server;
}

namespace mirbex::app {

// Whether a request may reach the guide tools: a local Host, no Origin or a
// local one, and the bearer token (compared in constant time).
bool guide_request_admitted(const http::Headers& headers, const std::array<std::string, 3>& allowed_hosts,
                            std::string_view token);

class GuideMcpServer {
 public:
  // Binds 127.0.0.1:0 and serves. The error is the text of the failure.
  static std::expected<std::unique_ptr<GuideMcpServer>, std::string> start();
  ~GuideMcpServer();
  // Stops serving: requests in flight finish (bounded), then every
  // connection is closed.
  boost::asio::awaitable<void> stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  GuideMcpServer() = default;
  std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace mirbex::app
