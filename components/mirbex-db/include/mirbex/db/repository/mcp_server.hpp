#pragma once
// The MCP servers the user configured or imported and those the application
// provides (`mcp_servers`). Secrets (transport env and header values, the
// imported `original_json`) are sealed on write and opened on read: callers
// see plaintext only. Deletion is soft: a deleted server keeps its row, is
// left out of the ordinary lookups and stays reachable through the `_any` ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/mcp_server.hpp"

namespace mirbex::db {

struct CreateMcpServerParams {
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  std::string transport_type;
  std::string transport_config;  // JSON, plaintext secrets or masks
  std::optional<std::string> tools;
  std::optional<std::string> original_json;  // plaintext, or with masks
  bool builtin = false;
};

// Absent fields keep the stored value; null writes NULL.
struct UpdateMcpServerParams {
  std::optional<std::string> name;
  common::record::TriState<std::string> description;
  std::optional<bool> enabled;
  std::optional<std::string> transport_type;
  std::optional<std::string> transport_config;
  common::record::TriState<std::string> tools;
  common::record::TriState<std::string> original_json;
  std::optional<bool> builtin;
  common::record::TriState<std::int64_t> deleted_at;  // null revives a deleted server
};

// NotFound texts are "MCP server '{id}' not found"; a name taken by another
// row (deleted ones included) is Conflict "MCP server name '{name}' already exists".
class IMcpServerRepository {
 public:
  virtual ~IMcpServerRepository() = default;

  // Live servers, oldest first.
  virtual DbAwaitable<std::vector<McpServerRow>> list() const = 0;
  virtual DbAwaitable<std::optional<McpServerRow>> find_by_id(std::string id) const = 0;
  virtual DbAwaitable<std::optional<McpServerRow>> find_by_name(std::string name) const = 0;
  virtual DbAwaitable<std::optional<McpServerRow>> find_by_id_any(std::string id) const = 0;
  virtual DbAwaitable<std::optional<McpServerRow>> find_by_name_any(std::string name) const = 0;
  // In the order of the ids (twice for an id given twice; unknown ids skipped).
  virtual DbAwaitable<std::vector<McpServerRow>> list_by_ids_any(std::vector<std::string> ids) const = 0;
  // The new row as given (plaintext), with the id "mcp_" + UUID v7.
  virtual DbAwaitable<McpServerRow> create(CreateMcpServerParams params) const = 0;
  // Deleted rows too. Env and header masks handed back keep the stored secrets.
  virtual DbAwaitable<McpServerRow> update(std::string id, UpdateMcpServerParams params) const = 0;
  // Soft delete of a live server (disabled, `deleted_at` set).
  virtual DbAwaitable<void> remove(std::string id) const = 0;
  // By name, one after the other, without a transaction: create or update each.
  virtual DbAwaitable<std::vector<McpServerRow>> batch_upsert(
      std::vector<CreateMcpServerParams> items) const = 0;
  // `last_connected` is kept when no time is given.
  virtual DbAwaitable<void> update_status(std::string id, std::string status,
                                          std::optional<std::int64_t> last_connected) const = 0;
  virtual DbAwaitable<void> update_tools(std::string id, std::optional<std::string> tools) const = 0;
};

}  // namespace mirbex::db
