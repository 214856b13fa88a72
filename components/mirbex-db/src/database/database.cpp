#include "mirbex/db/database.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "database/log.hpp"

namespace mirbex::db {
namespace detail {

using Clock = std::chrono::steady_clock;

// The connection pool: at most `max_connections` connections lent or idle,
// borrowers served in arrival order, idle and old connections retired when
// the pool is next used.
struct Pool : std::enable_shared_from_this<Pool> {
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point idle_since;
  };

  std::filesystem::path path;
  PoolOptions options;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::size_t lent = 0;             // permits taken (connections lent or being opened)
  std::deque<Idle> idle;            // back = most recently returned
  std::deque<std::uint64_t> queue;  // tickets of waiting borrowers, in arrival order
  std::uint64_t next_ticket = 0;

  ConnectOptions connect_options() const {
    ConnectOptions o;
    o.path = path;
    o.busy_timeout = options.busy_timeout;
    o.statement_cache_capacity = options.statement_cache_capacity;
    return o;
  }

  bool expired(const Connection& c, Clock::time_point now) const {
    return now - c.opened_at() >= options.max_lifetime;
  }

  // Takes idle connections that are too old or idle too long out of the pool (called with the lock held).
  void collect_retired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->idle_since >= options.idle_timeout || expired(*it->conn, now)) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  static DbError closed_error() {
    return DbError::query("attempted to acquire a connection on a closed pool");
  }

  std::expected<PooledConnection, DbError> acquire() {
    const auto started = Clock::now();
    const auto deadline = started + options.acquire_timeout;
    std::unique_ptr<Connection> conn;
    std::vector<std::unique_ptr<Connection>> retired;
    {
      std::unique_lock lock(mutex);
      if (closed) return std::unexpected(closed_error());
      const std::uint64_t ticket = next_ticket++;
      queue.push_back(ticket);
      auto my_turn = [&] { return closed || (queue.front() == ticket && lent < options.max_connections); };
      while (!my_turn()) {
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout && !my_turn()) {
          std::erase(queue, ticket);
          cv.notify_all();
          return std::unexpected(DbError::query("pool timed out while waiting for an open connection"));
        }
      }
      std::erase(queue, ticket);
      if (closed) {
        cv.notify_all();
        return std::unexpected(closed_error());
      }
      ++lent;
      const auto now = Clock::now();
      collect_retired(now, retired);
      if (!idle.empty()) {
        conn = std::move(idle.back().conn);
        idle.pop_back();
      }
      cv.notify_all();  // the next waiter may proceed when permits remain
    }
    retired.clear();  // closes them outside the lock

    // Test an idle connection before lending it; open a new one when there is none or it failed.
    if (conn && !(conn->ping() && !conn->in_transaction())) conn.reset();
    if (!conn) {
      auto opened = Connection::open(connect_options());
      if (!opened) {
        give_back_permit();
        return std::unexpected(std::move(opened.error()));
      }
      conn = std::make_unique<Connection>(std::move(*opened));
    }
    const auto waited = Clock::now() - started;
    if (waited > options.slow_acquire_threshold) {
      log().warn("Slow database connection acquire{}{}",
                 field("elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                 field("path", path.string()));
    }
    return PooledConnection(shared_from_this(), std::move(conn));
  }

  void give_back_permit() {
    std::lock_guard lock(mutex);
    --lent;
    cv.notify_all();
  }

  void release(std::unique_ptr<Connection> conn) {
    // A transaction left open on the connection is rolled back before it is reused.
    if (conn->in_transaction()) (void)conn->execute_script("ROLLBACK");
    bool keep = !conn->in_transaction();
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lock(mutex);
      --lent;
      if (keep && !closed && !expired(*conn, Clock::now())) {
        idle.push_back(Idle{std::move(conn), Clock::now()});
      } else {
        to_close = std::move(conn);
      }
      cv.notify_all();
    }
  }

  void close() {
    std::deque<Idle> to_close;
    {
      std::unique_lock lock(mutex);
      closed = true;
      cv.notify_all();
      cv.wait(lock, [&] { return lent == 0; });
      to_close.swap(idle);
    }
    to_close.clear();
  }
};

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::Pool> pool,
                                   std::unique_ptr<Connection> conn) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->release(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void PooledConnection::discard() noexcept {
  if (pool_ && conn_) {
    std::unique_ptr<Connection> closing = std::move(conn_);
    closing.reset();
    pool_->give_back_permit();
  }
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

// ---- Transaction ----

Transaction::Transaction(std::optional<PooledConnection> owned, Connection* conn) noexcept
    : owned_(std::move(owned)), conn_(conn) {}

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)), conn_(other.conn_), open_(std::exchange(other.open_, false)) {
  if (owned_) conn_ = &owned_->get();
}

std::expected<Transaction, DbError> Transaction::begin(Connection& conn, TransactionMode mode) {
  auto r = conn.execute_script(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(std::nullopt, &conn);
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

std::expected<void, DbError> Transaction::commit() {
  if (!open_) return std::unexpected(DbError::query("transaction already finished"));
  auto r = conn_->execute_script("COMMIT");
  if (!r) {
    // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open: roll it back.
    (void)rollback();
    return r;
  }
  open_ = false;
  return {};
}

std::expected<void, DbError> Transaction::rollback() {
  if (!open_) return {};
  open_ = false;
  if (!conn_->in_transaction()) return {};  // SQLite already rolled it back (after some errors)
  return conn_->execute_script("ROLLBACK");
}

// ---- Database ----

std::expected<Database, DbError> Database::open(const std::filesystem::path& path, PoolOptions options) {
  auto pool = std::make_shared<detail::Pool>();
  pool->path = path;
  pool->options = options;
  Database db(pool);
  // Borrow one connection at once: this creates the file when missing and
  // surfaces an unreadable or foreign file now.
  auto conn = db.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return db;
}

std::expected<PooledConnection, DbError> Database::acquire() const { return pool_->acquire(); }

std::expected<Transaction, DbError> Database::begin(TransactionMode mode) const {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto r = conn->get().execute_script(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(std::move(r.error()));
  Connection* raw = &conn->get();
  return Transaction(std::move(*conn), raw);
}

void Database::close() const { pool_->close(); }

bool Database::is_closed() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->closed;
}

const std::filesystem::path& Database::path() const noexcept { return pool_->path; }
const PoolOptions& Database::options() const noexcept { return pool_->options; }

std::size_t Database::size() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->lent + pool_->idle.size();
}

std::size_t Database::in_use() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->lent;
}

std::size_t Database::waiting() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->queue.size();
}

}  // namespace mirbex::db
