#include "mirbex/db/models/agent_metadata.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<AgentMetadataRow, DbError> AgentMetadataRow::from_row(const Row& row) {
  AgentMetadataRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("icon", r.icon);
  read("name", r.name);
  read("name_i18n", r.name_i18n);
  read("description", r.description);
  read("description_i18n", r.description_i18n);
  read("backend", r.backend);
  read("agent_type", r.agent_type);
  read("agent_source", r.agent_source);
  read("agent_source_info", r.agent_source_info);
  read("enabled", r.enabled);
  read("command", r.command);
  read("args", r.args);
  read("env", r.env);
  read("native_skills_dirs", r.native_skills_dirs);
  read("behavior_policy", r.behavior_policy);
  read("yolo_id", r.yolo_id);
  read("agent_capabilities", r.agent_capabilities);
  read("auth_methods", r.auth_methods);
  read("config_options", r.config_options);
  read("available_modes", r.available_modes);
  read("available_models", r.available_models);
  read("available_commands", r.available_commands);
  read("auth_failed_at", r.auth_failed_at);
  read("sort_order", r.sort_order);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
