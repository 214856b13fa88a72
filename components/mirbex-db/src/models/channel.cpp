/*
 * Lists the columns of the row types for channel plugins, their users, sessions and pairing codes.
 */
#include "mirbex/db/models/channel.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(ChannelPluginRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(type), MIRBEX_COLUMN(name),
           MIRBEX_COLUMN(enabled), MIRBEX_COLUMN(config), MIRBEX_COLUMN(status),
           MIRBEX_COLUMN(last_connected), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

MIRBEX_ROW(AssistantUserRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(platform_user_id), MIRBEX_COLUMN(platform_type),
           MIRBEX_COLUMN(display_name), MIRBEX_COLUMN(authorized_at), MIRBEX_COLUMN(last_active),
           MIRBEX_COLUMN(session_id));

// Refers to a user through user_id, while AssistantUserRow has a session_id of its own; nothing
// here keeps the two in step.
MIRBEX_ROW(AssistantSessionRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(user_id), MIRBEX_COLUMN(agent_type),
           MIRBEX_COLUMN(conversation_id), MIRBEX_COLUMN(workspace), MIRBEX_COLUMN(chat_id),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(last_activity));

// Shares platform_user_id, platform_type and display_name with AssistantUserRow, under the same
// names.
MIRBEX_ROW(PairingCodeRow, MIRBEX_COLUMN(code), MIRBEX_COLUMN(platform_user_id), MIRBEX_COLUMN(platform_type),
           MIRBEX_COLUMN(display_name), MIRBEX_COLUMN(requested_at), MIRBEX_COLUMN(expires_at),
           MIRBEX_COLUMN(status));

}  // namespace mirbex::db
