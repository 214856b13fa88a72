/*
 * Lists the columns of McpServerRow for its row table. deleted_at is an ordinary column here: the
 * list itself leaves out no row that has it set.
 */
#include "mirbex/db/models/mcp_server.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(McpServerRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(name), MIRBEX_COLUMN(description),
           MIRBEX_COLUMN(enabled), MIRBEX_COLUMN(transport_type), MIRBEX_COLUMN(transport_config),
           MIRBEX_COLUMN(tools), MIRBEX_COLUMN(last_test_status), MIRBEX_COLUMN(last_connected),
           MIRBEX_COLUMN(original_json), MIRBEX_COLUMN(builtin), MIRBEX_COLUMN(deleted_at),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
