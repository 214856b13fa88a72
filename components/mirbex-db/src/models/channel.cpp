#include "mirbex/db/models/channel.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<ChannelPluginRow, DbError> ChannelPluginRow::from_row(const Row& row) {
  ChannelPluginRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("type", r.type);
  read("name", r.name);
  read("enabled", r.enabled);
  read("config", r.config);
  read("status", r.status);
  read("last_connected", r.last_connected);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<AssistantUserRow, DbError> AssistantUserRow::from_row(const Row& row) {
  AssistantUserRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("platform_user_id", r.platform_user_id);
  read("platform_type", r.platform_type);
  read("display_name", r.display_name);
  read("authorized_at", r.authorized_at);
  read("last_active", r.last_active);
  read("session_id", r.session_id);
  return std::move(read).finish(std::move(r));
}

std::expected<AssistantSessionRow, DbError> AssistantSessionRow::from_row(const Row& row) {
  AssistantSessionRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("user_id", r.user_id);
  read("agent_type", r.agent_type);
  read("conversation_id", r.conversation_id);
  read("workspace", r.workspace);
  read("chat_id", r.chat_id);
  read("created_at", r.created_at);
  read("last_activity", r.last_activity);
  return std::move(read).finish(std::move(r));
}

std::expected<PairingCodeRow, DbError> PairingCodeRow::from_row(const Row& row) {
  PairingCodeRow r;
  models::FieldReader read(row);
  read("code", r.code);
  read("platform_user_id", r.platform_user_id);
  read("platform_type", r.platform_type);
  read("display_name", r.display_name);
  read("requested_at", r.requested_at);
  read("expires_at", r.expires_at);
  read("status", r.status);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
