/*
 * Stores MCP server records in mcp_servers and keeps transport_config and original_json sealed
 * with data_key_ while they are in the table. create and update seal before they write, and the
 * public reads pass their rows through open after the database call has returned. Removal is soft:
 * remove sets deleted_at, the plain lookups skip such rows and those ending in _any include them.
 * batch_upsert is built from find_by_name, create and update, which each make their own database
 * calls.
 */
#include "mirbex/db/repository/sqlite_mcp_server.hpp"

#include <fmt/format.h>

#include <map>

#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

using repository::conflict_on_unique;
using repository::require_changed;

template <class T>
using Result = std::expected<T, DbError>;

// Captures id by reference, so the callable must not outlive it. It is handed to require_changed,
// or called on the spot where update needs the text itself.
auto server_not_found(const std::string& id) {
  return [&id] { return fmt::format("MCP server '{}' not found", id); };
}
// Serves as the message for a violated unique constraint in create and update; name must live
// until conflict_on_unique has returned.
auto name_taken(const std::string& name) {
  return [&name] { return fmt::format("MCP server name '{}' already exists", name); };
}

// The row of an id, deleted or not, exactly as stored.
Result<std::optional<McpServerRow>> find_by_id_any_sealed(Connection& c, const std::string& id) {
  // update needs the sealed text: fields that do not change are written back as they were, and the
  // old values are passed along when new ones are sealed.
  return c.fetch_optional("SELECT * FROM mcp_servers WHERE id = ?", &McpServerRow::from_row, id);
}

}  // namespace

McpServerRow SqliteMcpServerRepository::open(McpServerRow row) const {
  // Names the table and the row for both opening calls below.
  const RowRef ref{"mcp_servers", row.id};
  row.transport_config = open_json(row.transport_config, SecretShape::McpTransport, data_key_, ref);
  // Text that does not carry the sealed form is returned as stored, and a missing original_json
  // stays missing.
  if (row.original_json && common::is_sealed(*row.original_json))
    row.original_json = open_one(*row.original_json, data_key_, ref, "original_json");
  return row;
}

DbAwaitable<std::vector<McpServerRow>> SqliteMcpServerRepository::list() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM mcp_servers WHERE deleted_at IS NULL ORDER BY created_at ASC",
                       &McpServerRow::from_row);
  };
  auto rows = co_await db_.run(work);
  // A failed read skips the loop, and its error is returned as it is.
  if (rows)
    for (auto& row : *rows) row = open(std::move(row));
  co_return rows;
}

// sql is a view that is read after the coroutine may have been suspended, so it must refer to
// storage that lasts; the callers pass string literals. key is owned by the coroutine frame.
DbAwaitable<std::optional<McpServerRow>> SqliteMcpServerRepository::find_one(std::string_view sql,
                                                                             std::string key) const {
  auto work = [&](Connection& c) { return c.fetch_optional(sql, &McpServerRow::from_row, key); };
  auto row = co_await db_.run(work);
  // Two tests are needed, one for a failed read and one for a row that was not found; both pass
  // through unchanged.
  if (row && *row) *row = open(std::move(**row));
  co_return row;
}

// Not a coroutine itself: it returns the awaitable of find_one, into which id has been moved, so
// nothing refers back to this call.
DbAwaitable<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_id(std::string id) const {
  return find_one("SELECT * FROM mcp_servers WHERE id = ? AND deleted_at IS NULL", std::move(id));
}
DbAwaitable<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_name(std::string name) const {
  return find_one("SELECT * FROM mcp_servers WHERE name = ? AND deleted_at IS NULL", std::move(name));
}
// Without the deleted_at condition, a removed server is found as well.
DbAwaitable<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_id_any(std::string id) const {
  return find_one("SELECT * FROM mcp_servers WHERE id = ?", std::move(id));
}
DbAwaitable<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_name_any(std::string name) const {
  return find_one("SELECT * FROM mcp_servers WHERE name = ?", std::move(name));
}

// The result follows the order of ids, leaves out unknown ones and repeats a row for a repeated
// id: b, a, b gives b, a, b.
DbAwaitable<std::vector<McpServerRow>> SqliteMcpServerRepository::list_by_ids_any(
    std::vector<std::string> ids) const {
  if (ids.empty()) co_return std::vector<McpServerRow>{};
  std::string sql = "SELECT * FROM mcp_servers WHERE id IN (";
  // Writes one placeholder per id, so three ids give "(?, ?, ?)". The ids themselves are bound and
  // never become part of the SQL text.
  for (std::size_t i = 0; i < ids.size(); ++i) sql.append(i == 0 ? "?" : ", ?");
  sql.push_back(')');
  auto work = [&](Connection& c) -> Result<std::vector<McpServerRow>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // SQLite numbers its parameters from 1, hence the shift by one.
      if (auto b = st->bind(static_cast<int>(i) + 1, ids[i]); !b)
        return std::unexpected(std::move(b.error()));
    }
    std::vector<McpServerRow> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      // A false step is the end of the rows, not an error.
      if (!*more) return rows;
      auto row = McpServerRow::from_row(st->row());
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  };
  auto rows = co_await db_.run(work);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // IN promises no order and yields a row once however often its id is listed, so the rows are
  // indexed by id and laid out again below.
  std::map<std::string, McpServerRow> by_id;
  // The key is copied before the row is moved from, since a pair builds its first member before
  // its second.
  for (auto& row : *rows) by_id.emplace(row.id, std::move(row));
  std::vector<McpServerRow> out;
  for (const auto& id : ids) {
    // open gets a copy, which leaves the map entry intact for the next occurrence of the same id.
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(open(it->second));
  }
  co_return out;
}

DbAwaitable<McpServerRow> SqliteMcpServerRepository::create(CreateMcpServerParams params) const {
  McpServerRow row;
  row.id = common::generate_prefixed_id("mcp");
  row.created_at = row.updated_at = common::now_ms();
  // A new row has no earlier sealed value, hence nullopt. Sealing comes before the database call,
  // so a failure here writes nothing.
  auto sealed_transport =
      seal_json(params.transport_config, SecretShape::McpTransport, data_key_, std::nullopt);
  if (!sealed_transport) co_return std::unexpected(std::move(sealed_transport.error()));
  std::optional<std::string> sealed_original;
  if (params.original_json) {
    auto sealed = seal_original_json(*params.original_json, data_key_, std::nullopt);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    sealed_original = std::move(*sealed);
  }
  row.name = std::move(params.name);
  row.description = std::move(params.description);
  row.enabled = params.enabled;
  row.transport_type = std::move(params.transport_type);
  row.transport_config = std::move(*sealed_transport);
  row.tools = std::move(params.tools);
  // Starting value until update_status records a result.
  row.last_test_status = "disconnected";
  row.original_json = sealed_original;
  row.builtin = params.builtin;
  // Built once and reused by later calls. Being static, it needs no capture in the lambda. Its
  // column list and bind_columns both come from McpServerRow and must agree in order.
  static const std::string sql = McpServerRow::columns().insert_into("mcp_servers");
  auto work = [&row](Connection& c) -> Result<void> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = row.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
    auto done = st->execute();
    if (!done) return std::unexpected(conflict_on_unique(std::move(done.error()), name_taken(row.name)));
    return {};
  };
  if (auto done = co_await db_.run(work); !done) co_return std::unexpected(std::move(done.error()));
  // The caller gets what it gave, not the sealed text.
  row.transport_config = std::move(params.transport_config);
  // Both params were only read while sealing and are still whole, so they can be moved into the
  // row now that it is stored.
  row.original_json = std::move(params.original_json);
  co_return row;
}

DbAwaitable<McpServerRow> SqliteMcpServerRepository::update(std::string id,
                                                            UpdateMcpServerParams params) const {
  // Finds removed servers too, which lets a caller bring one back by passing a null deleted_at.
  auto read = [&id](Connection& c) { return find_by_id_any_sealed(c, id); };
  auto stored = co_await db_.run(read);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(DbError::not_found(server_not_found(id)()));
  McpServerRow row = std::move(**stored);

  if (params.transport_config) {
    // The stored sealed text goes in as the last argument, where create has nothing to pass.
    auto sealed =
        seal_json(*params.transport_config, SecretShape::McpTransport, data_key_, row.transport_config);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    row.transport_config = std::move(*sealed);
  }
  // Three cases: a value is sealed and replaces the old one, null clears the column, and a missing
  // member leaves the sealed text untouched.
  if (params.original_json.has_value()) {
    auto sealed = seal_original_json(params.original_json.value(), data_key_, row.original_json);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    row.original_json = std::move(*sealed);
  } else if (params.original_json.is_null()) {
    row.original_json.reset();
  }
  if (params.name) row.name = std::move(*params.name);
  // Members tested with is_missing can be cleared by null, while the plain optionals around them
  // can only set a new value.
  if (!params.description.is_missing()) row.description = params.description.get();
  if (params.enabled) row.enabled = *params.enabled;
  if (params.transport_type) row.transport_type = std::move(*params.transport_type);
  if (!params.tools.is_missing()) row.tools = params.tools.get();
  if (params.builtin) row.builtin = *params.builtin;
  if (!params.deleted_at.is_missing()) row.deleted_at = params.deleted_at.get();
  row.updated_at = common::now_ms();

  auto write = [&row](Connection& c) -> Result<void> {
    // Writes unchanged columns back as well. last_test_status and last_connected are not listed,
    // so the outcome of a connection test survives an edit.
    auto done = c.execute(
        "UPDATE mcp_servers SET name = ?, description = ?, enabled = ?, transport_type = ?, transport_config "
        "= ?, "
        "tools = ?, original_json = ?, builtin = ?, deleted_at = ?, updated_at = ? WHERE id = ?",
        row.name, row.description, row.enabled, row.transport_type, row.transport_config, row.tools,
        row.original_json, row.builtin, row.deleted_at, row.updated_at, row.id);
    if (!done) return std::unexpected(conflict_on_unique(std::move(done.error()), name_taken(row.name)));
    return {};
  };
  if (auto done = co_await db_.run(write); !done) co_return std::unexpected(std::move(done.error()));
  // The row still holds sealed text, partly from the table and not from params, so it is opened
  // for the caller instead of being filled in as create does.
  co_return open(std::move(row));
}

DbAwaitable<void> SqliteMcpServerRepository::remove(std::string id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // Also disables the server. The deleted_at condition makes a second removal a not-found error
    // and keeps the time of the first.
    return require_changed(
        c.execute("UPDATE mcp_servers SET enabled = 0, deleted_at = ?, updated_at = ? WHERE id = ? "
                  "AND deleted_at IS NULL",
                  now, now, id),
        server_not_found(id));
  };
  co_return co_await db_.run(work);
}

// Items are handled one after the other, each with its own writes: an error ends the batch, and
// the items before it stay stored. A name listed twice is created and then updated, and both
// results are returned.
DbAwaitable<std::vector<McpServerRow>> SqliteMcpServerRepository::batch_upsert(
    std::vector<CreateMcpServerParams> items) const {
  std::vector<McpServerRow> out;
  for (auto& item : items) {
    // Looks at live rows only, so a name known just from a removed server takes the create branch.
    // The name is copied into the call, which leaves item whole for the branches below.
    auto live = co_await find_by_name(item.name);
    if (!live) co_return std::unexpected(std::move(live.error()));
    std::optional<Result<McpServerRow>> row;
    if (!*live) {
      row.emplace(co_await create(std::move(item)));
    } else {
      UpdateMcpServerParams update;
      // An absent description, tools or original_json becomes null, not missing, so that the item
      // describes the full record and old values are cleared.
      update.description = item.description ? common::record::TriState<std::string>(*item.description)
                                            : common::record::TriState<std::string>::null();
      update.tools = item.tools ? common::record::TriState<std::string>(*item.tools)
                                : common::record::TriState<std::string>::null();
      update.original_json = item.original_json ? common::record::TriState<std::string>(*item.original_json)
                                                : common::record::TriState<std::string>::null();
      update.transport_type = std::move(item.transport_type);
      update.transport_config = std::move(item.transport_config);
      update.enabled = item.enabled;
      update.builtin = item.builtin;
      // this-> is required because the local variable update hides the method of that name.
      row.emplace(co_await this->update((*live)->id, std::move(update)));
    }
    if (!*row) co_return std::unexpected(std::move(row->error()));
    out.push_back(std::move(**row));
  }
  co_return out;
}

DbAwaitable<void> SqliteMcpServerRepository::update_status(std::string id, std::string status,
                                                           std::optional<std::int64_t> last_connected) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return require_changed(
        c.execute(
            "UPDATE mcp_servers SET last_test_status = ?, last_connected = COALESCE(?, last_connected), "
            "updated_at = ? WHERE id = ? AND deleted_at IS NULL",
            status, last_connected, now, id),
        server_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteMcpServerRepository::update_tools(std::string id,
                                                          std::optional<std::string> tools) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return require_changed(
        c.execute("UPDATE mcp_servers SET tools = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                  tools, now, id),
        server_not_found(id));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
