#include "mirbex/db/models/acp_session.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<AcpSessionRow, DbError> AcpSessionRow::from_row(const Row& row) {
  AcpSessionRow r;
  models::FieldReader read(row);
  read("conversation_id", r.conversation_id);
  read("agent_backend", r.agent_backend);
  read("agent_source", r.agent_source);
  read("agent_id", r.agent_id);
  read("session_id", r.session_id);
  read("session_status", r.session_status);
  read("session_config", r.session_config);
  read("last_active_at", r.last_active_at);
  read("suspended_at", r.suspended_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
