/*
 * Lists the JSON fields for teams: requests to create, rename, message and cancel, the responses
 * that describe teams, agents and runs, and the payloads that report changes. The payloads each
 * carry team_id, so a listener can tell which team a change belongs to, and those about a single
 * agent mostly point to it by slot_id.
 */
#include "mirbex/api_types/team.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::team {

MIRBEX_RECORD(TeamAgentInput, MIRBEX_FIELD(name), MIRBEX_FIELD(role), MIRBEX_FIELD(backend),
              MIRBEX_FIELD(model), MIRBEX_FIELD(custom_agent_id).default_none(),
              MIRBEX_FIELD(conversation_id).default_none());

MIRBEX_RECORD(CreateTeamRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(agents),
              MIRBEX_FIELD(workspace).default_none());

// Has the fields of TeamAgentInput except conversation_id, so an agent added later cannot be tied
// to an existing conversation through this request.
MIRBEX_RECORD(AddAgentRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(role), MIRBEX_FIELD(backend),
              MIRBEX_FIELD(model), MIRBEX_FIELD(custom_agent_id).default_none());

MIRBEX_RECORD(RenameTeamRequest, MIRBEX_FIELD(name));

MIRBEX_RECORD(RenameAgentRequest, MIRBEX_FIELD(name));

// content may run up to kMaxBodyText bytes, the same bound as in SendAgentMessageRequest; the two
// should be changed together if a message is to fit either way.
MIRBEX_RECORD(SendTeamMessageRequest, MIRBEX_FIELD(content).max_bytes(common::bounds::kMaxBodyText),
              MIRBEX_FIELD(files).default_none());

MIRBEX_RECORD(SendAgentMessageRequest, MIRBEX_FIELD(content).max_bytes(common::bounds::kMaxBodyText),
              MIRBEX_FIELD(files).default_none());

// Both fields may be left out, so an empty object is a valid request to cancel.
MIRBEX_RECORD(CancelTeamRunRequest, MIRBEX_FIELD(target_slot_id).default_none(),
              MIRBEX_FIELD(reason).default_none());

MIRBEX_RECORD(CancelTeamChildTurnRequest, MIRBEX_FIELD(reason).default_none());

// pending_confirmations has no omit mark and is written even when nothing is pending, unlike icon,
// custom_agent_id and status.
MIRBEX_RECORD(TeamAgentResponse, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(name), MIRBEX_FIELD(role),
              MIRBEX_FIELD(conversation_id), MIRBEX_FIELD(backend), MIRBEX_FIELD(icon).omit_when_none(),
              MIRBEX_FIELD(model), MIRBEX_FIELD(custom_agent_id).omit_when_none(),
              MIRBEX_FIELD(status).omit_when_none(), MIRBEX_FIELD(pending_confirmations));

MIRBEX_RECORD(TeamResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(agents),
              MIRBEX_FIELD(lead_agent_id).omit_when_none(), MIRBEX_FIELD(workspace).omit_when_none(),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at));

// queued_without_wake appears only when true; a missing key reads as false, so clients must not
// take its absence for an error.
MIRBEX_RECORD(TeamRunAckResponse, MIRBEX_FIELD(team_run_id), MIRBEX_FIELD(team_id),
              MIRBEX_FIELD(target_slot_id), MIRBEX_FIELD(target_role), MIRBEX_FIELD(status),
              MIRBEX_FIELD(message_id).omit_when_none(),
              MIRBEX_FIELD(queued_without_wake).default_value().only_when_true());

// Carries three separate counts next to the status, so a listener gets the state of the run from
// one payload without adding up the child turn payloads.
MIRBEX_RECORD(TeamRunPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(team_run_id), MIRBEX_FIELD(target_slot_id),
              MIRBEX_FIELD(target_role), MIRBEX_FIELD(status), MIRBEX_FIELD(active_child_count),
              MIRBEX_FIELD(pending_wake_count), MIRBEX_FIELD(starting_child_count));

MIRBEX_RECORD(TeamChildTurnPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(team_run_id), MIRBEX_FIELD(slot_id),
              MIRBEX_FIELD(role), MIRBEX_FIELD(conversation_id), MIRBEX_FIELD(turn_id), MIRBEX_FIELD(status));

// Carries the whole agent, whereas the removed, renamed and status payloads give only its slot_id
// and what changed.
MIRBEX_RECORD(TeamAgentSpawnedPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(agent));

MIRBEX_RECORD(TeamAgentRemovedPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(slot_id));

MIRBEX_RECORD(TeamAgentRenamedPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(slot_id), MIRBEX_FIELD(name));

MIRBEX_RECORD(TeamAgentStatusPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(slot_id), MIRBEX_FIELD(status));

MIRBEX_RECORD(TeamNamePayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(team_name));

MIRBEX_RECORD(TeamRemovedPayload, MIRBEX_FIELD(team_id));

MIRBEX_RECORD(TeamListChangedPayload, MIRBEX_FIELD(team_id), MIRBEX_FIELD(action));

}  // namespace mirbex::api_types::team
