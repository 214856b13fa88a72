/*
 * Ties a conversation's runtime state, artifacts, MCP status and approval checks to their field
 * names, in the same namespace as the conversation messages. Records that are both read and
 * written give their optional fields a rule for each direction.
 */
#include "mirbex/api_types/conversation_runtime.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::conversation {

MIRBEX_RECORD(ConversationRuntimeSummary, MIRBEX_FIELD(state), MIRBEX_FIELD(can_send_message),
              MIRBEX_FIELD(has_task), MIRBEX_FIELD(task_status), MIRBEX_FIELD(is_processing),
              MIRBEX_FIELD(pending_confirmations), MIRBEX_FIELD(turn_id));

MIRBEX_RECORD(ConversationArtifactResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(conversation_id),
              MIRBEX_FIELD(cron_job_id), MIRBEX_FIELD(kind), MIRBEX_FIELD(status), MIRBEX_FIELD(payload),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at));

MIRBEX_RECORD(UpdateConversationArtifactRequest, MIRBEX_FIELD(status));

// reason is left out when none and reads as none when missing, so a status survives being written
// and read again.
MIRBEX_RECORD(ConversationMcpStatus, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(status),
              MIRBEX_FIELD(reason).default_none().omit_when_none());

MIRBEX_RECORD(ApprovalCheckQuery, MIRBEX_FIELD(action), MIRBEX_FIELD(command_type));

MIRBEX_RECORD(ApprovalCheckResponse, MIRBEX_FIELD(approved));

// Each of the four modes has a default, so an object lacking some of them, or even an empty one,
// still reads.
MIRBEX_RECORD(AssistantSnapshotDefaultModes, MIRBEX_FIELD(model).default_value(),
              MIRBEX_FIELD(permission).default_value(), MIRBEX_FIELD(skills).default_value(),
              MIRBEX_FIELD(mcps).default_value());

}  // namespace mirbex::api_types::conversation
