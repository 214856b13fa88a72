#pragma once
// The database handle: a small pool of SQLite connections to one file.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "mirbex/db/connection.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  std::chrono::milliseconds busy_timeout{5'000};
  std::size_t statement_cache_capacity = 100;
};

namespace detail {
struct Pool;
}

// A connection borrowed from the pool; it goes back when the handle goes away
// (an unfinished transaction on it is rolled back first).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_.get(); }
  Connection& get() const noexcept { return *conn_; }

  // Closes the connection instead of giving it back (for a connection whose
  // settings could not be restored). The handle is empty afterwards.
  void discard() noexcept;

 private:
  friend struct detail::Pool;
  PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<Connection> conn) noexcept;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

enum class TransactionMode {
  Deferred,   // BEGIN: takes the write lock at the first write
  Immediate,  // BEGIN IMMEDIATE: takes the write lock at once (waits up to the busy timeout)
};

// A transaction on one connection. Dropping an unfinished transaction rolls it
// back (and, when it owns a pooled connection, gives the connection back).
class Transaction {
 public:
  // Begins a transaction on a connection the caller holds.
  static std::expected<Transaction, DbError> begin(Connection& conn,
                                                   TransactionMode mode = TransactionMode::Immediate);

  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Connection& conn() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_; }

  std::expected<void, DbError> commit();
  std::expected<void, DbError> rollback();

 private:
  friend class Database;
  Transaction(std::optional<PooledConnection> owned, Connection* conn) noexcept;
  std::optional<PooledConnection> owned_;
  Connection* conn_;
  bool open_ = true;
};

// The handle of the connection pool. Copies share one pool; it may be used
// from any thread. Every call blocks its thread (wrap long work in
// run_blocking).
class Database {
 public:
  // Creates the pool and borrows one connection at once, so an unreadable or
  // foreign file fails here. The file is created when missing.
  static std::expected<Database, DbError> open(const std::filesystem::path& path, PoolOptions options = {});

  // Borrows a connection: waits in arrival order while all are lent, at most
  // the acquire timeout ("pool timed out while waiting for an open connection");
  // after close() fails at once ("attempted to acquire a connection on a closed pool").
  std::expected<PooledConnection, DbError> acquire() const;

  // Begins a transaction holding one pooled connection until commit or rollback.
  std::expected<Transaction, DbError> begin(TransactionMode mode = TransactionMode::Immediate) const;

  // Runs fn(Connection&) -> std::expected<T, DbError> inside one transaction:
  // commits when it succeeds, rolls back when it fails.
  template <class F>
  auto with_transaction(F&& fn, TransactionMode mode = TransactionMode::Immediate) const
      -> std::invoke_result_t<F, Connection&> {
    auto tx = begin(mode);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto result = std::invoke(std::forward<F>(fn), tx->conn());
    if (!result) {
      (void)tx->rollback();
      return result;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return result;
  }

  // Runs fn(Connection&) on a borrowed connection; fn returns std::expected<T, DbError>.
  template <class F>
  auto with_connection(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return std::invoke(std::forward<F>(fn), conn->get());
  }

  // One statement on a borrowed connection (see Connection for each helper).
  template <class... A>
  std::expected<std::int64_t, DbError> execute(std::string_view sql, const A&... args) const {
    return with_connection([&](Connection& c) { return c.execute(sql, args...); });
  }
  template <class F, class... A>
  auto fetch_all(std::string_view sql, F&& map, const A&... args) const {
    return with_connection([&](Connection& c) { return c.fetch_all(sql, map, args...); });
  }
  template <class F, class... A>
  auto fetch_optional(std::string_view sql, F&& map, const A&... args) const {
    return with_connection([&](Connection& c) { return c.fetch_optional(sql, map, args...); });
  }
  template <class T, class... A>
  std::expected<std::optional<T>, DbError> query_scalar(std::string_view sql, const A&... args) const {
    return with_connection([&](Connection& c) { return c.query_scalar<T>(sql, args...); });
  }

  // Marks the pool closed (borrows fail at once, waiters are woken and fail),
  // waits until every lent connection has come back, then closes all
  // connections. Never fails; calling it again does nothing.
  void close() const;
  bool is_closed() const;

  const std::filesystem::path& path() const noexcept;
  const PoolOptions& options() const noexcept;
  // Connections open right now (lent and idle) and how many are lent.
  std::size_t size() const;
  std::size_t in_use() const;
  // Borrowers waiting for a connection right now.
  std::size_t waiting() const;

 private:
  explicit Database(std::shared_ptr<detail::Pool> pool) noexcept : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace mirbex::db
