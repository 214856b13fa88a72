#pragma once
// The bodies and replies of the team routes and the payloads of the team
// events. Event payloads are turned into JSON values before they are sent,
// so clients see their keys in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::team {

// One agent slot of a new team.
struct TeamAgentInput {
  std::string name;
  std::string role;  // "lead" or "teammate"
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> conversation_id;  // a conversation the slot takes over

  bool operator==(const TeamAgentInput&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgentInput);

// Body of POST /api/teams.
struct CreateTeamRequest {
  std::string name;
  std::vector<TeamAgentInput> agents;
  std::optional<std::string> workspace;

  bool operator==(const CreateTeamRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateTeamRequest);

// Body of POST /api/teams/{id}/agents.
struct AddAgentRequest {
  std::string name;
  std::string role;
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;

  bool operator==(const AddAgentRequest&) const = default;
};
MIRBEX_RECORD_DECL(AddAgentRequest);

// Body of PATCH /api/teams/{id}/name.
struct RenameTeamRequest {
  std::string name;

  bool operator==(const RenameTeamRequest&) const = default;
};
MIRBEX_RECORD_DECL(RenameTeamRequest);

// Body of PATCH /api/teams/{id}/agents/{slot_id}/name.
struct RenameAgentRequest {
  std::string name;

  bool operator==(const RenameAgentRequest&) const = default;
};
MIRBEX_RECORD_DECL(RenameAgentRequest);

// Body of POST /api/teams/{id}/messages (to the lead).
struct SendTeamMessageRequest {
  std::string content;
  std::optional<std::vector<std::string>> files;

  bool operator==(const SendTeamMessageRequest&) const = default;
};
MIRBEX_RECORD_DECL(SendTeamMessageRequest);

// Body of POST /api/teams/{id}/agents/{slot_id}/messages.
struct SendAgentMessageRequest {
  std::string content;
  std::optional<std::vector<std::string>> files;

  bool operator==(const SendAgentMessageRequest&) const = default;
};
MIRBEX_RECORD_DECL(SendAgentMessageRequest);

// Body of POST /api/teams/{id}/runs/{team_run_id}/cancel.
struct CancelTeamRunRequest {
  std::optional<std::string> target_slot_id;
  std::optional<std::string> reason;

  bool operator==(const CancelTeamRunRequest&) const = default;
};
MIRBEX_RECORD_DECL(CancelTeamRunRequest);

// Body of POST /api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel.
struct CancelTeamChildTurnRequest {
  std::optional<std::string> reason;

  bool operator==(const CancelTeamChildTurnRequest&) const = default;
};
MIRBEX_RECORD_DECL(CancelTeamChildTurnRequest);

// One agent slot in a reply or in "team.agentSpawned".
struct TeamAgentResponse {
  std::string slot_id;
  std::string name;
  std::string role;
  std::string conversation_id;
  std::string backend;
  std::optional<std::string> icon;  // left out when absent
  std::string model;
  std::optional<std::string> custom_agent_id;  // left out when absent
  std::optional<std::string> status;           // left out when absent
  std::uint64_t pending_confirmations = 0;

  bool operator==(const TeamAgentResponse&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgentResponse);

struct TeamResponse {
  std::string id;
  std::string name;
  std::vector<TeamAgentResponse> agents;
  std::optional<std::string> lead_agent_id;  // left out when absent
  std::optional<std::string> workspace;      // left out when absent
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const TeamResponse&) const = default;
};
MIRBEX_RECORD_DECL(TeamResponse);

enum class TeamRunStatus : std::uint8_t { Accepted, Running, Cancelling, Completed, Cancelled, Failed };

// The team run that a message started or joined.
struct TeamRunAckResponse {
  std::string team_run_id;
  std::string team_id;
  std::string target_slot_id;
  std::string target_role;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::optional<std::string> message_id;  // left out when absent
  bool queued_without_wake = false;       // written only when true

  bool operator==(const TeamRunAckResponse&) const = default;
};
MIRBEX_RECORD_DECL(TeamRunAckResponse);

// Payload of the team run events.
struct TeamRunPayload {
  std::string team_id;
  std::string team_run_id;
  std::string target_slot_id;
  std::string target_role;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::uint64_t active_child_count = 0;
  std::uint64_t pending_wake_count = 0;
  std::uint64_t starting_child_count = 0;

  bool operator==(const TeamRunPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamRunPayload);

// Payload of the child turn events: one agent turn inside a team run.
struct TeamChildTurnPayload {
  std::string team_id;
  std::string team_run_id;
  std::string slot_id;
  std::string role;
  std::string conversation_id;
  std::string turn_id;
  TeamRunStatus status = TeamRunStatus::Accepted;

  bool operator==(const TeamChildTurnPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamChildTurnPayload);

struct TeamAgentSpawnedPayload {
  std::string team_id;
  TeamAgentResponse agent;

  bool operator==(const TeamAgentSpawnedPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgentSpawnedPayload);

struct TeamAgentRemovedPayload {
  std::string team_id;
  std::string slot_id;

  bool operator==(const TeamAgentRemovedPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgentRemovedPayload);

struct TeamAgentRenamedPayload {
  std::string team_id;
  std::string slot_id;
  std::string name;  // the new name

  bool operator==(const TeamAgentRenamedPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgentRenamedPayload);

struct TeamAgentStatusPayload {
  std::string team_id;
  std::string slot_id;
  std::string status;  // "idle", "working", "thinking", "tool_use", "completed" or "error"

  bool operator==(const TeamAgentStatusPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgentStatusPayload);

// The payload of "team.mcpStatus" is team_mcp::TeamMcpStatusPayload.

// Payload of "team.created" and "team.renamed".
struct TeamNamePayload {
  std::string team_id;
  std::string team_name;

  bool operator==(const TeamNamePayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamNamePayload);

// Payload of "team.removed".
struct TeamRemovedPayload {
  std::string team_id;

  bool operator==(const TeamRemovedPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamRemovedPayload);

// Payload of "team.listChanged"; `action` is "created", "renamed" or "removed".
struct TeamListChangedPayload {
  std::string team_id;
  std::string action;

  bool operator==(const TeamListChangedPayload&) const = default;
};
MIRBEX_RECORD_DECL(TeamListChangedPayload);

}  // namespace mirbex::api_types::team

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::team::TeamRunStatus> {
  using E = api_types::team::TeamRunStatus;
  static constexpr std::string_view name = "TeamRunStatus";
  static constexpr EnumName<E> names[] = {{"accepted", E::Accepted},     {"running", E::Running},
                                          {"cancelling", E::Cancelling}, {"completed", E::Completed},
                                          {"cancelled", E::Cancelled},   {"failed", E::Failed}};
};

}  // namespace mirbex::common::record
