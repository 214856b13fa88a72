#pragma once
// mcp-team-stdio: the MCP stdio server the agent of a team slot starts for
// itself. It offers the ten team tools and forwards every call over a
// connection of its own to the team endpoint of the running backend
// (127.0.0.1, length-prefixed frames): an "initialize" carrying the slot's
// token and id, then the one "tools/call"; the answer becomes the tool
// result. Every failure is a tool result with "isError" (error.hpp), and a
// local one also leaves its line on standard error.
//
// Time limits: connecting may take kTeamConnectLimit, each answer
// kTeamAnswerLimit (team tools such as spawning an agent run long), each
// request write kTeamWriteLimit. The token never reaches an error text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bootstrap/process_report.hpp"
#include "commands/mcp_stdio_server.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::app {

// TEAM_MCP_PORT, TEAM_MCP_TOKEN and TEAM_AGENT_SLOT_ID, all required (the
// token and slot may be empty); the port is parsed once all three are there.
struct TeamStdioEnv {
  std::uint16_t port = 0;
  std::string token;
  std::string slot_id;
  static std::expected<TeamStdioEnv, CliBoundaryError> from_env(
      std::string_view subcommand = "mcp-team-stdio");
};

inline constexpr std::chrono::seconds kTeamConnectLimit{10};
inline constexpr std::chrono::minutes kTeamAnswerLimit{30};
inline constexpr std::chrono::seconds kTeamWriteLimit{60};

// What one exchange with the team endpoint came to.
struct TeamRemoteError {
  std::optional<Json> upstream_code;
  std::optional<Json> domain_code;
};
using TeamAnswer = std::variant<std::string, TeamRemoteError, CliBoundaryError>;

// Reads the answer frame of the tools/call: its text, the remote error, or
// MCP_TOOL_RESPONSE_UNEXPECTED.
TeamAnswer read_team_answer(std::string_view body);

// The tool result of an exchange's outcome; a local failure also writes its
// line on standard error.
Json team_tool_result(const TeamAnswer& answer);

class TeamStdioServer {
 public:
  explicit TeamStdioServer(TeamStdioEnv env);
  // The ten tools, in the order they are registered.
  static std::vector<StdioTool> tool_router();
  // One forwarded call; never fails.
  boost::asio::awaitable<Json> forward_to_tcp(std::string tool, Json arguments) const;

 private:
  std::shared_ptr<const TeamStdioEnv> env_;
};

boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_mcp_team_stdio();

}  // namespace mirbex::app
