#pragma once
// How an agent reaches this server's own local MCP servers through a bridge
// subcommand of the backend executable: a team's MCP server, or the guide
// server for conversations outside any team. Kept in a conversation's extra.

#include <cstdint>
#include <string>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::team_mcp {

// Stored under the extra key "team_mcp_stdio_config" of a teammate's
// conversation. Every member is required.
struct TeamMcpStdioConfig {
  std::string team_id;
  std::uint16_t port = 0;
  std::string token;
  std::string slot_id;
  std::string binary_path;

  bool operator==(const TeamMcpStdioConfig&) const = default;
};
MIRBEX_RECORD_DECL(TeamMcpStdioConfig);

// Read only. Every member is required.
struct GuideMcpConfig {
  std::uint16_t port = 0;
  std::string token;
  std::string binary_path;

  bool operator==(const GuideMcpConfig&) const = default;
};
MIRBEX_RECORD_DECL(GuideMcpConfig);

}  // namespace mirbex::api_types::team_mcp
