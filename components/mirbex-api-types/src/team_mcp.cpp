#include "mirbex/api_types/team_mcp.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::team_mcp {

MIRBEX_RECORD(TeamMcpStdioConfig, MIRBEX_FIELD(team_id), MIRBEX_FIELD(port), MIRBEX_FIELD(token),
              MIRBEX_FIELD(slot_id), MIRBEX_FIELD(binary_path));

MIRBEX_RECORD(GuideMcpConfig, MIRBEX_FIELD(port), MIRBEX_FIELD(token), MIRBEX_FIELD(binary_path));

}  // namespace mirbex::api_types::team_mcp
