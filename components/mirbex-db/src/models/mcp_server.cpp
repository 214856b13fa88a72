#include "mirbex/db/models/mcp_server.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<McpServerRow, DbError> McpServerRow::from_row(const Row& row) {
  McpServerRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("name", r.name);
  read("description", r.description);
  read("enabled", r.enabled);
  read("transport_type", r.transport_type);
  read("transport_config", r.transport_config);
  read("tools", r.tools);
  read("last_test_status", r.last_test_status);
  read("last_connected", r.last_connected);
  read("original_json", r.original_json);
  read("builtin", r.builtin);
  read("deleted_at", r.deleted_at);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
