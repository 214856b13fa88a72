#pragma once
// How an agent reaches this server's own local MCP servers through a bridge
// subcommand of the backend executable: a team's MCP server, or the guide
// server for conversations outside any team. Kept in a conversation's extra.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"
#include "mirbex/common/record_enum.hpp"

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

// The phases of a team session start and its MCP endpoint, as the
// "team.mcpStatus" event names them.
enum class TeamMcpPhase : std::uint8_t {
  TcpReady,
  TcpError,
  SessionInjecting,
  SessionReady,
  SessionError,
  LoadFailed,
  Degraded,
  ConfigWriteFailed,
  McpToolsWaiting,
  McpToolsReady,
};
// "tcp_ready", "tcp_error", "session_injecting", ...
std::string_view to_string(TeamMcpPhase phase);

// The data of the "team.mcpStatus" event. `slot_id` is empty for an event
// about the whole team; the optional members are left out when absent.
struct TeamMcpStatusPayload {
  std::string team_id;
  std::string slot_id;
  TeamMcpPhase phase = TeamMcpPhase::TcpReady;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> server_count;
  std::optional<std::string> error;
};
MIRBEX_RECORD_DECL(TeamMcpStatusPayload);

}  // namespace mirbex::api_types::team_mcp

namespace mirbex::common::record {
template <>
struct EnumInfo<api_types::team_mcp::TeamMcpPhase> {
  using E = api_types::team_mcp::TeamMcpPhase;
  static constexpr std::string_view name = "TeamMcpPhase";
  static constexpr EnumName<E> names[] = {{"tcp_ready", E::TcpReady},
                                          {"tcp_error", E::TcpError},
                                          {"session_injecting", E::SessionInjecting},
                                          {"session_ready", E::SessionReady},
                                          {"session_error", E::SessionError},
                                          {"load_failed", E::LoadFailed},
                                          {"degraded", E::Degraded},
                                          {"config_write_failed", E::ConfigWriteFailed},
                                          {"mcp_tools_waiting", E::McpToolsWaiting},
                                          {"mcp_tools_ready", E::McpToolsReady}};
};
}  // namespace mirbex::common::record
