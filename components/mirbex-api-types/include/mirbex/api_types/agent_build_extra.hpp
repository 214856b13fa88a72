#pragma once
// The typed views of a conversation's extra that an agent is built from (one
// for ACP agents, one for the built-in engine), each read from a copy of the
// extra and skipping the keys it does not know; and two records of the
// conversation's agent session: its slash commands and its models.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/acp.hpp"
#include "mirbex/api_types/session_mcp.hpp"
#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::agent_build_extra {

// What an ACP agent is built from. Read only; every member may be missing,
// and null reads as none except for `skills` and `session_mcp_servers`.
struct AcpBuildExtra {
  std::optional<std::string> agent_id;
  std::optional<std::string> backend;
  std::optional<std::string> cli_path;
  std::optional<std::string> agent_name;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> preset_context;
  std::vector<std::string> skills;
  std::optional<std::string> preset_assistant_id;
  std::optional<std::string> session_mode;
  std::optional<std::string> current_model_id;
  std::optional<std::string> cron_job_id;
  std::optional<team_mcp::TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<team_mcp::GuideMcpConfig> guide_mcp_config;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::vector<SessionMcpServer> session_mcp_servers;
  std::optional<std::string> user_id;

  bool operator==(const AcpBuildExtra&) const = default;
};
MIRBEX_RECORD_DECL(AcpBuildExtra);

// What the built-in engine agent is built from. Read only. A missing
// `max_tokens` reads as 32768; the record's own empty value has 0.
struct MirbexBuildExtra {
  static constexpr std::uint32_t kDefaultMaxTokens = 32768;

  std::optional<std::string> system_prompt;
  std::optional<std::string> preset_rules;
  std::uint32_t max_tokens = 0;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> session_mode;
  std::optional<team_mcp::TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<team_mcp::GuideMcpConfig> guide_mcp_config;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::vector<SessionMcpServer> session_mcp_servers;
  std::optional<std::string> backend;
  std::optional<std::string> user_id;
  std::optional<std::string> created_by;

  bool operator==(const MirbexBuildExtra&) const = default;
};
MIRBEX_RECORD_DECL(MirbexBuildExtra);

enum class SlashCommandCompletionBehavior : std::uint8_t { Normal, NeutralTipOnEmpty };

// One entry of a conversation's slash-command list. Written only.
struct SlashCommandItem {
  std::string command;
  std::string description;
  std::optional<SlashCommandCompletionBehavior> completion_behavior;
  std::optional<std::string> empty_turn_tip_code;
  std::optional<Json> empty_turn_tip_params;

  bool operator==(const SlashCommandItem&) const = default;
};
MIRBEX_RECORD_DECL(SlashCommandItem);

// The model state of a conversation's agent session: the same record as the
// model routes answer with.
using AcpModelInfo = acp::ModelInfoPayload;

}  // namespace mirbex::api_types::agent_build_extra

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::agent_build_extra::SlashCommandCompletionBehavior> {
  using E = api_types::agent_build_extra::SlashCommandCompletionBehavior;
  static constexpr std::string_view name = "SlashCommandCompletionBehavior";
  static constexpr EnumName<E> names[] = {{"normal", E::Normal},
                                          {"neutral_tip_on_empty", E::NeutralTipOnEmpty}};
};

}  // namespace mirbex::common::record
