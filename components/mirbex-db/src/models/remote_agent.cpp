#include "mirbex/db/models/remote_agent.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<RemoteAgentRow, DbError> RemoteAgentRow::from_row(const Row& row) {
  RemoteAgentRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("name", r.name);
  read("protocol", r.protocol);
  read("url", r.url);
  read("auth_type", r.auth_type);
  read("auth_token", r.auth_token);
  read("allow_insecure", r.allow_insecure);
  read("avatar", r.avatar);
  read("description", r.description);
  read("device_id", r.device_id);
  read("device_public_key", r.device_public_key);
  read("device_private_key", r.device_private_key);
  read("device_token", r.device_token);
  read("status", r.status);
  read("last_connected_at", r.last_connected_at);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
