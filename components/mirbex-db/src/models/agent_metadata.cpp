/*
 * Lists the members of AgentMetadataRow as the columns of its row table, and holds no other logic.
 */
#include "mirbex/db/models/agent_metadata.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

// Each identifier is both the member and the column, so renaming a member here also changes the
// column it stands for. The name_i18n and description_i18n columns are separate from the plain
// name and description.
MIRBEX_ROW(AgentMetadataRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(icon), MIRBEX_COLUMN(name),
           MIRBEX_COLUMN(name_i18n), MIRBEX_COLUMN(description), MIRBEX_COLUMN(description_i18n),
           MIRBEX_COLUMN(backend), MIRBEX_COLUMN(agent_type), MIRBEX_COLUMN(agent_source),
           MIRBEX_COLUMN(agent_source_info), MIRBEX_COLUMN(enabled), MIRBEX_COLUMN(command),
           MIRBEX_COLUMN(args), MIRBEX_COLUMN(env), MIRBEX_COLUMN(native_skills_dirs),
           MIRBEX_COLUMN(behavior_policy), MIRBEX_COLUMN(yolo_id), MIRBEX_COLUMN(agent_capabilities),
           MIRBEX_COLUMN(auth_methods), MIRBEX_COLUMN(config_options), MIRBEX_COLUMN(available_modes),
           MIRBEX_COLUMN(available_models), MIRBEX_COLUMN(available_commands), MIRBEX_COLUMN(auth_failed_at),
           MIRBEX_COLUMN(sort_order), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
