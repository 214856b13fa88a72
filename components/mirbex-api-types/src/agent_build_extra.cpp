/*
 * Lists the fields of the two records of options an agent is built with, and of a slash command.
 * Every field of the build records has a default, so an object with no keys still reads; the slash
 * command's options act on writing instead and leave out members that are none.
 */
#include "mirbex/api_types/agent_build_extra.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::agent_build_extra {

// A missing `skills` or `session_mcp_servers` reads as the default value of its type, but a
// missing `mcp_server_ids` reads as none, which keeps "not given" apart from an empty list.
MIRBEX_RECORD(AcpBuildExtra, MIRBEX_FIELD(agent_id).default_none(), MIRBEX_FIELD(backend).default_none(),
              MIRBEX_FIELD(cli_path).default_none(), MIRBEX_FIELD(agent_name).default_none(),
              MIRBEX_FIELD(custom_agent_id).default_none(), MIRBEX_FIELD(preset_context).default_none(),
              MIRBEX_FIELD(skills).default_value(), MIRBEX_FIELD(preset_assistant_id).default_none(),
              MIRBEX_FIELD(session_mode).default_none(), MIRBEX_FIELD(current_model_id).default_none(),
              MIRBEX_FIELD(cron_job_id).default_none(), MIRBEX_FIELD(team_mcp_stdio_config).default_none(),
              MIRBEX_FIELD(guide_mcp_config).default_none(), MIRBEX_FIELD(mcp_server_ids).default_none(),
              MIRBEX_FIELD(session_mcp_servers).default_value(), MIRBEX_FIELD(user_id).default_none());

// `max_tokens` is the one field here with a default of its own: when missing it takes
// kDefaultMaxTokens, while `context_window` and `max_turns` stay none.
MIRBEX_RECORD(MirbexBuildExtra, MIRBEX_FIELD(system_prompt).default_none(),
              MIRBEX_FIELD(preset_rules).default_none(),
              MIRBEX_FIELD(max_tokens).default_value(MirbexBuildExtra::kDefaultMaxTokens),
              MIRBEX_FIELD(context_window).default_none(), MIRBEX_FIELD(max_turns).default_none(),
              MIRBEX_FIELD(session_mode).default_none(), MIRBEX_FIELD(team_mcp_stdio_config).default_none(),
              MIRBEX_FIELD(guide_mcp_config).default_none(), MIRBEX_FIELD(mcp_server_ids).default_none(),
              MIRBEX_FIELD(session_mcp_servers).default_value(), MIRBEX_FIELD(backend).default_none(),
              MIRBEX_FIELD(user_id).default_none(), MIRBEX_FIELD(created_by).default_none());

MIRBEX_RECORD(SlashCommandItem, MIRBEX_FIELD(command), MIRBEX_FIELD(description),
              MIRBEX_FIELD(completion_behavior).omit_when_none(),
              MIRBEX_FIELD(empty_turn_tip_code).omit_when_none(),
              MIRBEX_FIELD(empty_turn_tip_params).omit_when_none());

}  // namespace mirbex::api_types::agent_build_extra
