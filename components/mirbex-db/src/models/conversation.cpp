#include "mirbex/db/models/conversation.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<ConversationRow, DbError> ConversationRow::from_row(const Row& row) {
  ConversationRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("user_id", r.user_id);
  read("name", r.name);
  read("type", r.type);
  read("extra", r.extra);
  read("model", r.model);
  read("status", r.status);
  read("source", r.source);
  read("channel_chat_id", r.channel_chat_id);
  read("pinned", r.pinned);
  read("pinned_at", r.pinned_at);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<MessageRow, DbError> MessageRow::from_row(const Row& row) {
  MessageRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("conversation_id", r.conversation_id);
  read("msg_id", r.msg_id);
  read("type", r.type);
  read("content", r.content);
  read("position", r.position);
  read("status", r.status);
  read("hidden", r.hidden);
  read("created_at", r.created_at);
  return std::move(read).finish(std::move(r));
}

std::expected<ConversationArtifactRow, DbError> ConversationArtifactRow::from_row(const Row& row) {
  ConversationArtifactRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("conversation_id", r.conversation_id);
  read("cron_job_id", r.cron_job_id);
  read("kind", r.kind);
  read("status", r.status);
  read("payload", r.payload);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<ConversationAssistantSnapshotRow, DbError> ConversationAssistantSnapshotRow::from_row(
    const Row& row) {
  ConversationAssistantSnapshotRow r;
  models::FieldReader read(row);
  read("conversation_id", r.conversation_id);
  read("assistant_definition_id", r.assistant_definition_id);
  read("assistant_key", r.assistant_key);
  read("assistant_source", r.assistant_source);
  read("assistant_name", r.assistant_name);
  read("assistant_avatar_type", r.assistant_avatar_type);
  read("assistant_avatar_value", r.assistant_avatar_value);
  read("agent_backend", r.agent_backend);
  read("rules_content", r.rules_content);
  read("default_model_mode", r.default_model_mode);
  read("resolved_model_id", r.resolved_model_id);
  read("default_permission_mode", r.default_permission_mode);
  read("resolved_permission_value", r.resolved_permission_value);
  read("default_skills_mode", r.default_skills_mode);
  read("resolved_skill_ids", r.resolved_skill_ids);
  read("resolved_disabled_builtin_skill_ids", r.resolved_disabled_builtin_skill_ids);
  read("default_mcps_mode", r.default_mcps_mode);
  read("resolved_mcp_ids", r.resolved_mcp_ids);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
