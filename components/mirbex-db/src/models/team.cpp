#include "mirbex/db/models/team.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<TeamRow, DbError> TeamRow::from_row(const Row& row) {
  TeamRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("user_id", r.user_id);
  read("name", r.name);
  read("workspace", r.workspace);
  read("workspace_mode", r.workspace_mode);
  read("agents", r.agents);
  read("lead_agent_id", r.lead_agent_id);
  read("session_mode", r.session_mode);
  read("agents_version", r.agents_version);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<TeamTaskRow, DbError> TeamTaskRow::from_row(const Row& row) {
  TeamTaskRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("team_id", r.team_id);
  read("subject", r.subject);
  read("description", r.description);
  read("status", r.status);
  read("owner", r.owner);
  read("blocked_by", r.blocked_by);
  read("blocks", r.blocks);
  read("metadata", r.metadata);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<MailboxMessageRow, DbError> MailboxMessageRow::from_row(const Row& row) {
  MailboxMessageRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("team_id", r.team_id);
  read("to_agent_id", r.to_agent_id);
  read("from_agent_id", r.from_agent_id);
  read("type", r.type);
  read("content", r.content);
  read("summary", r.summary);
  read("files", r.files);
  read("read", r.read);
  read("created_at", r.created_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
