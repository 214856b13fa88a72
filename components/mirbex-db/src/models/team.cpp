/*
 * Gives the three row records of teams, their tasks and their mailbox messages one column table
 * each; tasks and messages both name their team through team_id.
 */
#include "mirbex/db/models/team.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(TeamRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(user_id), MIRBEX_COLUMN(name), MIRBEX_COLUMN(workspace),
           MIRBEX_COLUMN(workspace_mode), MIRBEX_COLUMN(agents), MIRBEX_COLUMN(lead_agent_id),
           MIRBEX_COLUMN(session_mode), MIRBEX_COLUMN(agents_version), MIRBEX_COLUMN(created_at),
           MIRBEX_COLUMN(updated_at));

MIRBEX_ROW(TeamTaskRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(team_id), MIRBEX_COLUMN(subject),
           MIRBEX_COLUMN(description), MIRBEX_COLUMN(status), MIRBEX_COLUMN(owner), MIRBEX_COLUMN(blocked_by),
           MIRBEX_COLUMN(blocks), MIRBEX_COLUMN(metadata), MIRBEX_COLUMN(created_at),
           MIRBEX_COLUMN(updated_at));

// Has created_at but no updated_at, unlike the two records above, so generic code that stamps
// updated_at does not fit this record.
MIRBEX_ROW(MailboxMessageRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(team_id), MIRBEX_COLUMN(to_agent_id),
           MIRBEX_COLUMN(from_agent_id), MIRBEX_COLUMN(type), MIRBEX_COLUMN(content), MIRBEX_COLUMN(summary),
           MIRBEX_COLUMN(files), MIRBEX_COLUMN(read), MIRBEX_COLUMN(created_at));

}  // namespace mirbex::db
