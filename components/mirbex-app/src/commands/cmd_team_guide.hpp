#pragma once
// mcp-guide-stdio: the MCP stdio server an agent of a conversation without a
// team starts for itself. It offers the five guide tools and the ten team
// tools of the caller's conversation, and forwards every call as one POST
// "/tool" to the guide server of the running backend (127.0.0.1, bearer
// token), with the conversation, user and backend it was started for.
//
// A call that reached no guide server is tried again after 1, 2 and 3 s;
// once a connection was made it is never sent again, so a slow team or
// assistant creation cannot run twice. Every failure is a tool result with
// "isError" (error.hpp); the token never reaches an error text or a line.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/process_report.hpp"
#include "commands/mcp_stdio_server.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::app {

// MIRBEX_MCP_PORT and MIRBEX_MCP_TOKEN are required, the other three are
// empty when unset; the port is parsed once all required ones are there.
struct GuideEnv {
  std::string token;
  std::string backend;
  std::string conversation_id;
  std::string user_id;
  std::uint16_t port = 0;
  static std::expected<GuideEnv, CliBoundaryError> from_env();
};

// The largest guide reply read; a longer one is a failed read.
inline constexpr std::size_t kGuideReplyLimit = 16 * 1024 * 1024;

class GuideServer {
 public:
  using Delays = std::array<std::chrono::milliseconds, 4>;
  static constexpr Delays kRetryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(1000),
                                          std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};
  static constexpr std::chrono::milliseconds kConnectLimit{5000};
  static constexpr std::chrono::milliseconds kRequestLimit{60000};

  GuideServer(GuideEnv env, std::shared_ptr<http::HttpClient> client, Delays delays = kRetryDelays);

  // The fifteen tools, in the order they are registered.
  static std::vector<StdioTool> tool_router();
  // One forwarded call; never fails.
  boost::asio::awaitable<Json> forward_tool(std::string tool, Json arguments) const;

 private:
  std::shared_ptr<const GuideEnv> env_;
  std::shared_ptr<http::HttpClient> client_;
  Delays delays_;
};

// The subcommand: 0 once the agent closed standard input, or the failure.
boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_mcp_guide_stdio();

}  // namespace mirbex::app
