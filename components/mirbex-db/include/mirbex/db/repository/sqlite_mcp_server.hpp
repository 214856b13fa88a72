#pragma once
// IMcpServerRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/db/repository/secret_fields.hpp"

namespace mirbex::db {

// Holds the pool handle and the data key, nothing else. No operation opens a
// transaction: `update` reads and writes in two statements (last writer wins).
class SqliteMcpServerRepository final : public IMcpServerRepository {
 public:
  SqliteMcpServerRepository(Database db, OptionalDataKey data_key) noexcept
      : db_(std::move(db)), data_key_(data_key) {}

  DbAwaitable<std::vector<McpServerRow>> list() const override;
  DbAwaitable<std::optional<McpServerRow>> find_by_id(std::string id) const override;
  DbAwaitable<std::optional<McpServerRow>> find_by_name(std::string name) const override;
  DbAwaitable<std::optional<McpServerRow>> find_by_id_any(std::string id) const override;
  DbAwaitable<std::optional<McpServerRow>> find_by_name_any(std::string name) const override;
  DbAwaitable<std::vector<McpServerRow>> list_by_ids_any(std::vector<std::string> ids) const override;
  DbAwaitable<McpServerRow> create(CreateMcpServerParams params) const override;
  DbAwaitable<McpServerRow> update(std::string id, UpdateMcpServerParams params) const override;
  DbAwaitable<void> remove(std::string id) const override;
  DbAwaitable<std::vector<McpServerRow>> batch_upsert(
      std::vector<CreateMcpServerParams> items) const override;
  DbAwaitable<void> update_status(std::string id, std::string status,
                                  std::optional<std::int64_t> last_connected) const override;
  DbAwaitable<void> update_tools(std::string id, std::optional<std::string> tools) const override;

 private:
  McpServerRow open(McpServerRow row) const;
  // One row by `sql` with one key, opened.
  DbAwaitable<std::optional<McpServerRow>> find_one(std::string_view sql, std::string key) const;

  Database db_;
  OptionalDataKey data_key_;
};

}  // namespace mirbex::db
