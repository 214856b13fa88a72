#pragma once
// The guide server: a private HTTP listener on 127.0.0.1 (a port the system
// picks) with one route, POST /tool, through which the agent of a
// conversation calls the guide tools: make the conversation the lead of a new
// team, list models, skills and assistants, create an assistant, and use the
// team_* tools of its own team. Agents reach it through the mcp-guide-stdio
// subcommand.
//
//   auto services = std::make_shared<common::Late<GuideServices>>();
//   auto server = GuideMcpServer::start(services);    // listening, tools "service_unavailable"
//   services->fulfil(guide_services);                 // once; weak handles: never kept alive
//   co_await (*server)->stop();
//
// Who may call. A request must name this listener in its Host
// ("127.0.0.1:<port>", "localhost:<port>", "[::1]:<port>", letters compared
// in lower case; one Host header), carry no Origin header, and present
// "Authorization: Bearer <token>": 403 {"error":"forbidden"} for the first
// two, checked first; 401 {"error":"unauthorized"} for the token. The server
// keeps a secret made at each start (token(), never stored, never handed to
// an agent); the token of a call is the one of the body's "conversation_id"
// and "user_id" (ai_agent/guide_token.hpp), so a body naming another
// conversation or user than the agent's own is refused with 401.
//
// Answers: every admitted call with a JSON body is answered 200 with a JSON
// object (the tool's outcome, failures included) and "Connection: close".
// Bodies: a JSON content type (415), at most 2 MiB (413), valid JSON (400).
// Objects are written with their keys in ascending byte order.
//
// Thread-safe: the promise may be kept while requests are served.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/team/guide/assistant_port.hpp"

namespace mirbex::http {
class Server;
}

namespace mirbex::team {
class TeamSessionService;
}

namespace mirbex::team::guide {

struct GuideSlots;

// The services the guide tools call, built after the server starts (the
// promise `start` takes); held weakly.
struct GuideServices {
  std::weak_ptr<TeamSessionService> team;
  std::weak_ptr<GuideAssistantPort> assistants;
};

class GuideMcpServer {
 public:
  // Binds 127.0.0.1:0 and serves; the tools answer "service_unavailable"
  // until `services` is kept (none: never). The error: "Failed to bind guide MCP HTTP
  // listener: {reason}" or "Failed to read guide MCP local addr: {reason}".
  static std::expected<std::unique_ptr<GuideMcpServer>, std::string> start(
      std::shared_ptr<const common::Late<GuideServices>> services);
  ~GuideMcpServer();

  // Stops serving (requests in flight finish, bounded) and logs "Guide MCP
  // Server stop requested"; a second stop does nothing.
  boost::asio::awaitable<void> stop();

  std::uint16_t port() const { return port_; }
  // The per-start secret the callers' tokens are made from.
  const std::string& token() const { return token_; }

 private:
  GuideMcpServer() = default;
  std::string token_;
  std::uint16_t port_ = 0;
  std::shared_ptr<GuideSlots> slots_;
  std::unique_ptr<http::Server> server_;
  bool stopped_ = false;
};

// {"result": compact JSON text of `value`}.
Json guide_result(const Json& value);
// {"error": "refused", "reason": message}.
Json refusal(std::string message);

}  // namespace mirbex::team::guide
