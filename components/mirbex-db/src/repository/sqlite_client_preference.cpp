/*
 * Stores client preferences as key and value pairs, with the secret parts of some values sealed in
 * the database. preference_shape decides by key whether a value has such parts: writes pass
 * through value_to_store, which seals them, and both reads pass each row through open, which
 * reverses it. Keys without a shape are stored and returned unchanged. Sealing looks at the value
 * already in the row, so upsert_batch reads and writes within one transaction.
 */
#include "mirbex/db/repository/sqlite_client_preference.hpp"

#include <fmt/format.h>

#include <span>

#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

template <class T>
using Result = std::expected<T, DbError>;

constexpr std::string_view kTable = "client_preferences";

// `sql_format` with its one "{}" replaced by one "?" per key (joined by ", ")
// and the keys bound in the given order.
Result<Statement> prepare_with_keys(Connection& c, fmt::format_string<std::string&> sql_format,
                                    std::span<const std::string> keys) {
  std::string placeholders;
  // Three keys give "?, ?, ?". Only question marks enter the SQL text, and the keys themselves are
  // bound. Both callers return early for an empty list.
  for (std::size_t i = 0; i < keys.size(); ++i) placeholders.append(i == 0 ? "?" : ", ?");
  auto st = c.prepare(fmt::format(sql_format, placeholders));
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  for (const auto& key : keys) {
    // SQLite numbers parameters from 1, so the index is raised before each bind.
    if (auto bound = st->bind(++index, key); !bound) return std::unexpected(std::move(bound.error()));
  }
  return st;
}

// The text to store for one pair: the value itself for a key without
// secrets; else the value with its slots sealed against what the row holds
// now (read inside the caller's transaction).
Result<std::string> value_to_store(Connection& c, const std::string& key, const std::string& value,
                                   const OptionalDataKey& data_key) {
  const auto shape = preference_shape(key);
  if (!shape) return value;
  auto stored = c.query_scalar<std::string>("SELECT value FROM client_preferences WHERE key = ?", key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The view stays unset when the key has no row yet. Otherwise it points into `stored`, which has
  // to stay alive until seal_json returns.
  std::optional<std::string_view> stored_view;
  if (*stored) stored_view = **stored;
  return seal_json(value, *shape, data_key, stored_view);
}

}  // namespace

ClientPreference SqliteClientPreferenceRepository::open(ClientPreference preference) const {
  const auto shape = preference_shape(preference.key);
  if (!shape) return preference;
  // The row's table and key are passed along with the value, so a value has to be opened under the
  // key of its own row.
  preference.value = open_json(preference.value, *shape, data_key_, RowRef{kTable, preference.key});
  return preference;
}

DbAwaitable<std::vector<ClientPreference>> SqliteClientPreferenceRepository::get_all() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM client_preferences ORDER BY key", &ClientPreference::from_row);
  };
  // Values are opened after the database work has ended, so the connection's work covers only the
  // reading.
  auto rows = co_await db_.run(work);
  if (rows)
    for (auto& row : *rows) row = open(std::move(row));
  co_return rows;
}

DbAwaitable<std::vector<ClientPreference>> SqliteClientPreferenceRepository::get_by_keys(
    std::vector<std::string> keys) const {
  if (keys.empty()) co_return std::vector<ClientPreference>{};
  auto work = [&keys](Connection& c) -> Result<std::vector<ClientPreference>> {
    auto st = prepare_with_keys(c, "SELECT * FROM client_preferences WHERE key IN ({}) ORDER BY key", keys);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<ClientPreference> rows;
    // Rows come in key order, not in the order asked for. A key without a row is left out, a
    // repeated key gives one row, and a single row that cannot be read fails the whole call.
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return rows;
      auto row = ClientPreference::from_row(st->row());
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  };
  auto rows = co_await db_.run(work);
  if (rows)
    for (auto& row : *rows) row = open(std::move(row));
  co_return rows;
}

DbAwaitable<void> SqliteClientPreferenceRepository::upsert_batch(
    std::vector<std::pair<std::string, std::string>> pairs) const {
  if (pairs.empty()) co_return Result<void>{};
  // One timestamp is taken for the whole batch, so its rows share the same `updated_at`.
  const std::int64_t now = common::now_ms();
  auto work = [&pairs, &now, this](Connection& c) -> Result<void> {
    for (const auto& [key, value] : pairs) {
      // A key given twice is sealed the second time against the value its first pair just wrote,
      // and the last pair wins.
      auto to_store = value_to_store(c, key, value, data_key_);
      if (!to_store) return std::unexpected(std::move(to_store.error()));
      auto written = c.execute(
          "INSERT INTO client_preferences (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO "
          "UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          key, *to_store, now);
      if (!written) return std::unexpected(std::move(written.error()));
    }
    return {};
  };
  co_return co_await db_.transaction(work);
}

DbAwaitable<void> SqliteClientPreferenceRepository::delete_keys(std::vector<std::string> keys) const {
  if (keys.empty()) co_return Result<void>{};
  auto work = [&keys](Connection& c) -> Result<void> {
    // All keys go in one DELETE, which SQLite applies as a whole or not at all, so no explicit
    // transaction is opened.
    auto st = prepare_with_keys(c, "DELETE FROM client_preferences WHERE key IN ({})", keys);
    if (!st) return std::unexpected(std::move(st.error()));
    return repository::any_count(st->execute());
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
