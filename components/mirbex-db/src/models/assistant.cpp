/*
 * Declares the columns and the JSON members of the five assistant row types. Each type has one
 * member list, a macro that takes another macro F and applies it to every member. The list is
 * expanded once with MIRBEX_COLUMN for MIRBEX_ROW and once with MIRBEX_FIELD for MIRBEX_RECORD, so
 * a member added to a list joins both forms at once.
 */
#include "mirbex/db/models/assistant.hpp"

#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

// The members of each row, in column order: its columns and the members of
// its JSON form are the same list.
#define MIRBEX_ASSISTANT_ROW_MEMBERS(F)                                                                      \
  F(id), F(name), F(description), F(avatar), F(preset_agent_type), F(enabled_skills), F(custom_skill_names), \
      F(disabled_builtin_skills), F(prompts), F(models), F(name_i18n), F(description_i18n), F(prompts_i18n), \
      F(created_at), F(updated_at)
// The only one of the five lists without created_at, so neither the row nor its JSON form has it.
#define MIRBEX_ASSISTANT_OVERRIDE_MEMBERS(F) \
  F(assistant_id), F(enabled), F(sort_order), F(last_used_at), F(preset_agent_type), F(updated_at)
// definition_id also leads the overlay and preference lists below, so rows of the three types can
// be matched by it.
#define MIRBEX_ASSISTANT_DEFINITION_MEMBERS(F)                                                            \
  F(definition_id), F(assistant_key), F(source), F(owner_type), F(source_ref), F(source_version),         \
      F(source_hash), F(name), F(name_i18n), F(description), F(description_i18n), F(avatar_type),         \
      F(avatar_value), F(agent_backend), F(rule_resource_type), F(rule_resource_ref),                     \
      F(rule_inline_content), F(recommended_prompts), F(recommended_prompts_i18n), F(default_model_mode), \
      F(default_model_value), F(default_permission_mode), F(default_permission_value),                    \
      F(default_skills_mode), F(default_skill_ids), F(custom_skill_names),                                \
      F(default_disabled_builtin_skill_ids), F(default_mcps_mode), F(default_mcp_ids), F(created_at),     \
      F(updated_at), F(deleted_at)
#define MIRBEX_ASSISTANT_OVERLAY_MEMBERS(F)                                                               \
  F(definition_id), F(enabled), F(sort_order), F(agent_backend_override), F(last_used_at), F(created_at), \
      F(updated_at)
#define MIRBEX_ASSISTANT_PREFERENCE_MEMBERS(F)                                     \
  F(definition_id), F(last_model_id), F(last_permission_value), F(last_skill_ids), \
      F(last_disabled_builtin_skill_ids), F(last_mcp_ids), F(created_at), F(updated_at)

// The macro's bare name is passed and is expanded only inside the list:
// MIRBEX_ASSISTANT_OVERRIDE_MEMBERS(MIRBEX_COLUMN) becomes MIRBEX_COLUMN(assistant_id),
// MIRBEX_COLUMN(enabled) and four more, separated by commas as the arguments of MIRBEX_ROW.
MIRBEX_ROW(AssistantRow, MIRBEX_ASSISTANT_ROW_MEMBERS(MIRBEX_COLUMN));
MIRBEX_ROW(AssistantOverrideRow, MIRBEX_ASSISTANT_OVERRIDE_MEMBERS(MIRBEX_COLUMN));
MIRBEX_ROW(AssistantDefinitionRow, MIRBEX_ASSISTANT_DEFINITION_MEMBERS(MIRBEX_COLUMN));
MIRBEX_ROW(AssistantOverlayRow, MIRBEX_ASSISTANT_OVERLAY_MEMBERS(MIRBEX_COLUMN));
MIRBEX_ROW(AssistantPreferenceRow, MIRBEX_ASSISTANT_PREFERENCE_MEMBERS(MIRBEX_COLUMN));

// The same lists in the same order; a column that must stay out of the JSON form could not stay in
// its shared list.
MIRBEX_RECORD(AssistantRow, MIRBEX_ASSISTANT_ROW_MEMBERS(MIRBEX_FIELD));
MIRBEX_RECORD(AssistantOverrideRow, MIRBEX_ASSISTANT_OVERRIDE_MEMBERS(MIRBEX_FIELD));
MIRBEX_RECORD(AssistantDefinitionRow, MIRBEX_ASSISTANT_DEFINITION_MEMBERS(MIRBEX_FIELD));
MIRBEX_RECORD(AssistantOverlayRow, MIRBEX_ASSISTANT_OVERLAY_MEMBERS(MIRBEX_FIELD));
MIRBEX_RECORD(AssistantPreferenceRow, MIRBEX_ASSISTANT_PREFERENCE_MEMBERS(MIRBEX_FIELD));

}  // namespace mirbex::db
