#pragma once
// One SQLite connection: opening with the connection settings of the server,
// the per-connection statement cache, scripts, and row-fetching helpers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"
#include "mirbex/db/statement.hpp"

struct sqlite3;

namespace mirbex::db {

struct ConnectOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
  bool wal = true;           // set journal_mode=WAL on open
  bool foreign_keys = true;  // set foreign_keys=ON on open
};

// A connection is used by one thread at a time. Statements it hands out must
// not outlive it.
class Connection {
 public:
  // Opens the file with the settings of `options` and registers the
  // application-defined SQL functions (see functions.hpp). Opening a file that
  // is not a database fails here, at the first statement.
  static std::expected<Connection, DbError> open(const ConnectOptions& options);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A statement for `sql` (one statement), from the cache when possible.
  std::expected<Statement, DbError> prepare(std::string_view sql);
  // Runs a script of zero or more statements without parameters.
  std::expected<void, DbError> execute_script(std::string_view sql);

  // Runs one statement with the given parameters; returns the rows changed.
  template <class... A>
  std::expected<std::int64_t, DbError> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    return st->execute();
  }

  // Calls `on_row(const Row&)` for every row; it returns void or std::expected<void, DbError>
  // (an error stops the walk and is returned).
  template <class F, class... A>
  std::expected<void, DbError> for_each(std::string_view sql, F&& on_row, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if constexpr (std::is_void_v<decltype(on_row(st->row()))>) {
        on_row(st->row());
      } else {
        if (auto r = on_row(st->row()); !r) return std::unexpected(std::move(r.error()));
      }
    }
  }

  // Every row mapped by `map(const Row&) -> std::expected<T, DbError>` (for example `&XRow::from_row`).
  template <class F, class... A>
  auto fetch_all(std::string_view sql, F&& map, const A&... args)
      -> std::expected<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>, DbError> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    std::vector<T> out;
    auto r = for_each(
        sql,
        [&](const Row& row) -> std::expected<void, DbError> {
          auto v = std::invoke(map, row);
          if (!v) return std::unexpected(std::move(v.error()));
          out.push_back(std::move(*v));
          return {};
        },
        args...);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // The first row mapped by `map`, or none when there is no row.
  template <class F, class... A>
  auto fetch_optional(std::string_view sql, F&& map, const A&... args)
      -> std::expected<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>, DbError> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>{};
    auto v = std::invoke(map, st->row());
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  // The first column of the first row read as T (T as in Row::get), or none when there is no row.
  template <class T, class... A>
  std::expected<std::optional<T>, DbError> query_scalar(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>{};
    Row row = st->row();
    auto v = row.get<T>(row.column_name(0));
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  std::int64_t last_insert_rowid() const noexcept;
  std::int64_t changes() const noexcept;
  // Rows changed by every statement since the connection opened.
  std::int64_t total_changes() const noexcept;
  // True while a transaction is open on this connection.
  bool in_transaction() const noexcept;
  // A cheap liveness test (used by the pool before lending a connection).
  bool ping() noexcept;

  std::chrono::steady_clock::time_point opened_at() const noexcept;
  std::size_t cached_statement_count() const noexcept;
  sqlite3* raw() const noexcept;

  // The last error of this connection as an SqlError.
  SqlError last_error(int rc) const;

 private:
  friend class Statement;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirbex::db
