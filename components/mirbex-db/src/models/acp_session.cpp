/*
 * Lists the members of AcpSessionRow as the columns of its row table; each identifier serves as
 * both member and column name.
 */
#include "mirbex/db/models/acp_session.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(AcpSessionRow, MIRBEX_COLUMN(conversation_id), MIRBEX_COLUMN(agent_backend),
           MIRBEX_COLUMN(agent_source), MIRBEX_COLUMN(agent_id), MIRBEX_COLUMN(session_id),
           MIRBEX_COLUMN(session_status), MIRBEX_COLUMN(session_config), MIRBEX_COLUMN(last_active_at),
           MIRBEX_COLUMN(suspended_at));

}  // namespace mirbex::db
