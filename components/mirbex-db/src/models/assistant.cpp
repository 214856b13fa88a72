#include "mirbex/db/models/assistant.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<AssistantRow, DbError> AssistantRow::from_row(const Row& row) {
  AssistantRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("name", r.name);
  read("description", r.description);
  read("avatar", r.avatar);
  read("preset_agent_type", r.preset_agent_type);
  read("enabled_skills", r.enabled_skills);
  read("custom_skill_names", r.custom_skill_names);
  read("disabled_builtin_skills", r.disabled_builtin_skills);
  read("prompts", r.prompts);
  read("models", r.models);
  read("name_i18n", r.name_i18n);
  read("description_i18n", r.description_i18n);
  read("prompts_i18n", r.prompts_i18n);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<AssistantOverrideRow, DbError> AssistantOverrideRow::from_row(const Row& row) {
  AssistantOverrideRow r;
  models::FieldReader read(row);
  read("assistant_id", r.assistant_id);
  read("enabled", r.enabled);
  read("sort_order", r.sort_order);
  read("last_used_at", r.last_used_at);
  read("preset_agent_type", r.preset_agent_type);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<AssistantDefinitionRow, DbError> AssistantDefinitionRow::from_row(const Row& row) {
  AssistantDefinitionRow r;
  models::FieldReader read(row);
  read("definition_id", r.definition_id);
  read("assistant_key", r.assistant_key);
  read("source", r.source);
  read("owner_type", r.owner_type);
  read("source_ref", r.source_ref);
  read("source_version", r.source_version);
  read("source_hash", r.source_hash);
  read("name", r.name);
  read("name_i18n", r.name_i18n);
  read("description", r.description);
  read("description_i18n", r.description_i18n);
  read("avatar_type", r.avatar_type);
  read("avatar_value", r.avatar_value);
  read("agent_backend", r.agent_backend);
  read("rule_resource_type", r.rule_resource_type);
  read("rule_resource_ref", r.rule_resource_ref);
  read("rule_inline_content", r.rule_inline_content);
  read("recommended_prompts", r.recommended_prompts);
  read("recommended_prompts_i18n", r.recommended_prompts_i18n);
  read("default_model_mode", r.default_model_mode);
  read("default_model_value", r.default_model_value);
  read("default_permission_mode", r.default_permission_mode);
  read("default_permission_value", r.default_permission_value);
  read("default_skills_mode", r.default_skills_mode);
  read("default_skill_ids", r.default_skill_ids);
  read("custom_skill_names", r.custom_skill_names);
  read("default_disabled_builtin_skill_ids", r.default_disabled_builtin_skill_ids);
  read("default_mcps_mode", r.default_mcps_mode);
  read("default_mcp_ids", r.default_mcp_ids);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  read("deleted_at", r.deleted_at);
  return std::move(read).finish(std::move(r));
}

std::expected<AssistantOverlayRow, DbError> AssistantOverlayRow::from_row(const Row& row) {
  AssistantOverlayRow r;
  models::FieldReader read(row);
  read("definition_id", r.definition_id);
  read("enabled", r.enabled);
  read("sort_order", r.sort_order);
  read("agent_backend_override", r.agent_backend_override);
  read("last_used_at", r.last_used_at);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<AssistantPreferenceRow, DbError> AssistantPreferenceRow::from_row(const Row& row) {
  AssistantPreferenceRow r;
  models::FieldReader read(row);
  read("definition_id", r.definition_id);
  read("last_model_id", r.last_model_id);
  read("last_permission_value", r.last_permission_value);
  read("last_skill_ids", r.last_skill_ids);
  read("last_disabled_builtin_skill_ids", r.last_disabled_builtin_skill_ids);
  read("last_mcp_ids", r.last_mcp_ids);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
