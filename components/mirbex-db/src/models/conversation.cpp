/*
 * Lists the columns of the row types for conversations, their messages, artifacts and assistant
 * snapshots. The last three each carry a conversation_id that names the conversation they belong
 * to.
 */
#include "mirbex/db/models/conversation.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(ConversationRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(user_id), MIRBEX_COLUMN(name),
           MIRBEX_COLUMN(type), MIRBEX_COLUMN(extra), MIRBEX_COLUMN(model), MIRBEX_COLUMN(status),
           MIRBEX_COLUMN(source), MIRBEX_COLUMN(channel_chat_id), MIRBEX_COLUMN(pinned),
           MIRBEX_COLUMN(pinned_at), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

// id and msg_id are two separate columns; a query that fills this row must not take one for the
// other.
MIRBEX_ROW(MessageRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(conversation_id), MIRBEX_COLUMN(msg_id),
           MIRBEX_COLUMN(type), MIRBEX_COLUMN(content), MIRBEX_COLUMN(position), MIRBEX_COLUMN(status),
           MIRBEX_COLUMN(hidden), MIRBEX_COLUMN(created_at));

MIRBEX_ROW(ConversationArtifactRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(conversation_id),
           MIRBEX_COLUMN(cron_job_id), MIRBEX_COLUMN(kind), MIRBEX_COLUMN(status), MIRBEX_COLUMN(payload),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

// Has no id column of its own; conversation_id comes first. The default_*_mode columns stand
// beside the resolved_* values of the same subject: default_model_mode with resolved_model_id,
// default_skills_mode with both resolved_skill_ids and resolved_disabled_builtin_skill_ids.
MIRBEX_ROW(ConversationAssistantSnapshotRow, MIRBEX_COLUMN(conversation_id),
           MIRBEX_COLUMN(assistant_definition_id), MIRBEX_COLUMN(assistant_key),
           MIRBEX_COLUMN(assistant_source), MIRBEX_COLUMN(assistant_name),
           MIRBEX_COLUMN(assistant_avatar_type), MIRBEX_COLUMN(assistant_avatar_value),
           MIRBEX_COLUMN(agent_backend), MIRBEX_COLUMN(rules_content), MIRBEX_COLUMN(default_model_mode),
           MIRBEX_COLUMN(resolved_model_id), MIRBEX_COLUMN(default_permission_mode),
           MIRBEX_COLUMN(resolved_permission_value), MIRBEX_COLUMN(default_skills_mode),
           MIRBEX_COLUMN(resolved_skill_ids), MIRBEX_COLUMN(resolved_disabled_builtin_skill_ids),
           MIRBEX_COLUMN(default_mcps_mode), MIRBEX_COLUMN(resolved_mcp_ids), MIRBEX_COLUMN(created_at),
           MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
