#pragma once
// The auxiliary subcommands: run instead of the server, without logging,
// data-folder lock or listener. A failure is one report line on standard
// error (CliBoundaryError) and the exit status of its code.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "bootstrap/process_report.hpp"
#include "commands/cli.hpp"

namespace mirbex::app {

// The settings of mcp-bridge and mcp-team-stdio (TEAM_MCP_PORT,
// TEAM_MCP_TOKEN, TEAM_AGENT_SLOT_ID).
struct BridgeEnv {
  std::uint16_t port = 0;
  std::string token;
  std::string slot_id;
  static std::expected<BridgeEnv, CliBoundaryError> from_env(const char* subcommand = "mcp-bridge");
};

// The settings of mcp-guide-stdio (MIRBEX_MCP_PORT, MIRBEX_MCP_TOKEN,
// MIRBEX_MCP_BACKEND, MIRBEX_MCP_CONVERSATION_ID, MIRBEX_MCP_USER_ID).
struct GuideEnv {
  std::uint16_t port = 0;
  std::string token;
  std::string backend;
  std::string conversation_id;
  std::string user_id;
  static std::expected<GuideEnv, CliBoundaryError> from_env();
};

// Runs the subcommand of `cli` (which has one) and gives its exit status or
// its failure.
boost::asio::awaitable<std::expected<int, MainError>> run_subcommand(Cli cli);

}  // namespace mirbex::app
