/*
 * Gives the record layer the field lists through which the team and guide MCP records are read and
 * written, and takes a phase's text from that same layer.
 */
#include "mirbex/api_types/team_mcp.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::team_mcp {

MIRBEX_RECORD(TeamMcpStdioConfig, MIRBEX_FIELD(team_id), MIRBEX_FIELD(port), MIRBEX_FIELD(token),
              MIRBEX_FIELD(slot_id), MIRBEX_FIELD(binary_path));

MIRBEX_RECORD(GuideMcpConfig, MIRBEX_FIELD(port), MIRBEX_FIELD(token), MIRBEX_FIELD(binary_path));

std::string_view to_string(TeamMcpPhase phase) { return common::record::to_string(phase); }

// A payload with no port, server_count or error is written with just team_id, slot_id and phase.
MIRBEX_RECORD(TeamMcpStatusPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(slot_id), MIRBEX_FIELD(phase),
              MIRBEX_FIELD(port).omit_when_none(), MIRBEX_FIELD(server_count).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none());

}  // namespace mirbex::api_types::team_mcp
