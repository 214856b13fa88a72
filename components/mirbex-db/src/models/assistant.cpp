#include "mirbex/db/models/assistant.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(AssistantRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(name), MIRBEX_COLUMN(description),
           MIRBEX_COLUMN(avatar), MIRBEX_COLUMN(preset_agent_type), MIRBEX_COLUMN(enabled_skills),
           MIRBEX_COLUMN(custom_skill_names), MIRBEX_COLUMN(disabled_builtin_skills), MIRBEX_COLUMN(prompts),
           MIRBEX_COLUMN(models), MIRBEX_COLUMN(name_i18n), MIRBEX_COLUMN(description_i18n),
           MIRBEX_COLUMN(prompts_i18n), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

MIRBEX_ROW(AssistantOverrideRow, MIRBEX_COLUMN(assistant_id), MIRBEX_COLUMN(enabled),
           MIRBEX_COLUMN(sort_order), MIRBEX_COLUMN(last_used_at), MIRBEX_COLUMN(preset_agent_type),
           MIRBEX_COLUMN(updated_at));

MIRBEX_ROW(AssistantDefinitionRow, MIRBEX_COLUMN(definition_id), MIRBEX_COLUMN(assistant_key),
           MIRBEX_COLUMN(source), MIRBEX_COLUMN(owner_type), MIRBEX_COLUMN(source_ref),
           MIRBEX_COLUMN(source_version), MIRBEX_COLUMN(source_hash), MIRBEX_COLUMN(name),
           MIRBEX_COLUMN(name_i18n), MIRBEX_COLUMN(description), MIRBEX_COLUMN(description_i18n),
           MIRBEX_COLUMN(avatar_type), MIRBEX_COLUMN(avatar_value), MIRBEX_COLUMN(agent_backend),
           MIRBEX_COLUMN(rule_resource_type), MIRBEX_COLUMN(rule_resource_ref),
           MIRBEX_COLUMN(rule_inline_content), MIRBEX_COLUMN(recommended_prompts),
           MIRBEX_COLUMN(recommended_prompts_i18n), MIRBEX_COLUMN(default_model_mode),
           MIRBEX_COLUMN(default_model_value), MIRBEX_COLUMN(default_permission_mode),
           MIRBEX_COLUMN(default_permission_value), MIRBEX_COLUMN(default_skills_mode),
           MIRBEX_COLUMN(default_skill_ids), MIRBEX_COLUMN(custom_skill_names),
           MIRBEX_COLUMN(default_disabled_builtin_skill_ids), MIRBEX_COLUMN(default_mcps_mode),
           MIRBEX_COLUMN(default_mcp_ids), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at),
           MIRBEX_COLUMN(deleted_at));

MIRBEX_ROW(AssistantOverlayRow, MIRBEX_COLUMN(definition_id), MIRBEX_COLUMN(enabled),
           MIRBEX_COLUMN(sort_order), MIRBEX_COLUMN(agent_backend_override), MIRBEX_COLUMN(last_used_at),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

MIRBEX_ROW(AssistantPreferenceRow, MIRBEX_COLUMN(definition_id), MIRBEX_COLUMN(last_model_id),
           MIRBEX_COLUMN(last_permission_value), MIRBEX_COLUMN(last_skill_ids),
           MIRBEX_COLUMN(last_disabled_builtin_skill_ids), MIRBEX_COLUMN(last_mcp_ids),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
