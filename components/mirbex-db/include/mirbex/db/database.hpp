#pragma once
// The database handle: a small pool of SQLite connections to one file, and
// the executor of its own on which their SQL runs.
//
// How code reaches the database (every repository is written this way):
//
//   DbAwaitable<std::optional<User>> SqliteUserRepository::find_by_id(std::string id) const {
//     auto work = [&id](Connection& c) { return c.fetch_optional(kFindById, &User::from_row, id); };
//     co_return co_await db_.run(work);
//   }
//
// - The work is a synchronous function `(Connection&) -> std::expected<T, DbError>`.
//   `run` lends it a pooled connection on the database executor, never on the
//   calling thread, and resumes the caller on the caller's own executor with
//   its result. A caller whose statement waits on another writer's lock only
//   waits itself: its thread (an HTTP worker, the shared runtime) goes on.
// - `transaction` runs the work inside one transaction that takes the write
//   lock when it begins ("BEGIN IMMEDIATE", waiting for another writer at most
//   `busy_timeout`), so a work that reads and then writes never finds its
//   snapshot stale at the first write: concurrent callers queue instead of
//   failing. It is committed when the work succeeds; rolled back when the work
//   returns an error (a failure, or a refusal such as DbError::Conflict) or
//   throws.
// - `grouped` runs the work as `transaction` does, but shares the
//   transaction, and so its commit (a sync of the log), with the other
//   grouped works: the works submitted while a group commits wait and go
//   together, in the order they came, into the next group. A work that
//   arrives when none is committing starts a group at once, so it waits for
//   nothing it would not have waited for alone. A work that fails or throws
//   undoes only its own writes: the group's works run first without
//   savepoints, and when one of them fails the group is rolled back and run
//   again, each work in a savepoint of its own. So a grouped work may be
//   called twice; it is a function of what it captured and of the database
//   alone (nothing moved out of its captures, no effect outside its
//   connection), as every work here is. Every
//   caller is answered once the group's commit ended, so what it wrote is
//   stored before it hears so; a failed BEGIN or COMMIT is every work's
//   result. For many small writes that come at once from independent
//   callers (a stamp per chat message): their commits no longer queue one
//   behind the other.
// - The work is named before the co_await (GCC 12 rule 1 in
//   mirbex/common/async/task.hpp), so `run` and `transaction` refuse a
//   temporary at compile time. They call the work by reference, so it
//   may capture the caller's locals by reference.
// - A connection exists only inside the work. The work cannot suspend (it
//   returns std::expected, not an awaitable) and cannot hand out a statement,
//   a row or a transaction, so no connection or transaction is ever held
//   across a co_await.
// - Statements are fixed texts; every value is a bound parameter. "now" is
//   read once per operation (common::now_ms), before the work.
//
// How the calls wait and fail: a work waits for a connection in arrival order
// at most `acquire_timeout` ("pool timed out while waiting for an open
// connection"), a statement waits for another writer's lock (woken when a pool
// connection lets it go) at most `busy_timeout` (SQLite's busy error), after close() all fails at
// once ("attempted to acquire a connection on a closed pool"); all of these
// are DbError::Query. An exception thrown by the work is rethrown to the
// awaiting caller.
//
// The synchronous forms further down (with_connection, execute, ...) block
// the calling thread. They serve the start-up and the migrations, which run
// on the blocking pool before anything is served, and tests; a coroutine uses
// run or transaction.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "mirbex/db/awaitable.hpp"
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
  // Threads of the database executor; 0: one when the process may use at
  // most 2 CPUs, else two.
  unsigned executor_threads = 0;
  // The longest close() waits for lent connections and queued work.
  std::chrono::milliseconds close_timeout{5'000};
};

enum class TransactionMode {
  Deferred,   // BEGIN: takes the write lock at the first write
  Immediate,  // BEGIN IMMEDIATE: takes the write lock at once (waits up to the busy timeout)
  // As Immediate, for a write that the next start makes again from what is
  // stored when a crash loses it (a start's own settling of what the former
  // run left): its commit does not wait for the disk (the log is not synced
  // for it; SQLite's synchronous NORMAL, which keeps the file whole). It
  // reaches the disk with the next commit that syncs the log (every other
  // write's), a checkpoint or the close. Nothing it writes is anyone's
  // acknowledged write. (Through Database::transaction or with_transaction;
  // Transaction::begin takes it as Immediate.)
  Redoable,
};

// A transaction on a connection that the caller's work holds. Dropping an
// unfinished transaction rolls it back.
class Transaction {
 public:
  static std::expected<Transaction, DbError> begin(Connection& conn,
                                                   TransactionMode mode = TransactionMode::Immediate);

  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Connection& conn() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_; }

  // A failed COMMIT rolls the transaction back.
  std::expected<void, DbError> commit();
  std::expected<void, DbError> rollback();

 private:
  explicit Transaction(Connection* conn) noexcept : conn_(conn) {}
  Connection* conn_;
  bool open_ = true;
};

class Database;

namespace detail {
struct Pool;
Pool& pool_of(const Database& db) noexcept;

// Values that refer to a connection and must not leave the work that got it.
template <class T>
inline constexpr bool refers_to_connection = std::is_pointer_v<T> || std::is_same_v<T, Transaction> ||
                                             std::is_same_v<T, Statement> || std::is_same_v<T, Row>;

template <class R>
inline constexpr bool is_db_result = false;
template <class T>
inline constexpr bool is_db_result<std::expected<T, DbError>> = !refers_to_connection<T>;

// A borrowed view of a job: calls it with a connection; false when it failed.
struct JobRef {
  void* job;
  bool (*call)(void* job, Connection& conn);

  template <class J>
  static JobRef to(J& job) noexcept {
    return {&job, [](void* j, Connection& conn) { return (*static_cast<J*>(j))(conn); }};
  }
};

// Runs `job` on a pooled connection on the database executor of `pool`
// (inside a transaction of `mode` when given, rolled back when the job fails
// or throws) and resumes the caller on its own executor. Fails when no
// connection could be had or the begin or the commit failed.
boost::asio::awaitable<std::expected<void, DbError>> run_on_executor(std::shared_ptr<Pool> pool, JobRef job,
                                                                     std::optional<TransactionMode> mode);
// The same in a savepoint of the next group's transaction (Database::grouped).
boost::asio::awaitable<std::expected<void, DbError>> run_grouped_on_executor(std::shared_ptr<Pool> pool,
                                                                             JobRef job);
// The same on the calling thread, inside a transaction of `mode` when given.
std::expected<void, DbError> run_here(Pool& pool, JobRef job, std::optional<TransactionMode> mode);

template <class F>
using WorkResult = std::invoke_result_t<F&, Connection&>;

template <class F>
auto run_work(std::shared_ptr<Pool> pool, F& work, std::optional<TransactionMode> mode, bool grouped = false)
    -> boost::asio::awaitable<WorkResult<F>> {
  std::optional<WorkResult<F>> result;
  auto job = [&work, &result](Connection& conn) {
    result.emplace(std::invoke(work, conn));
    return result->has_value();
  };
  std::expected<void, DbError> ran;
  if (grouped) {
    ran = co_await run_grouped_on_executor(std::move(pool), JobRef::to(job));
  } else {
    ran = co_await run_on_executor(std::move(pool), JobRef::to(job), mode);
  }
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(*result);
}

template <class F>
auto run_work_here(Pool& pool, F& work, std::optional<TransactionMode> mode) -> WorkResult<F> {
  std::optional<WorkResult<F>> result;
  auto job = [&work, &result](Connection& conn) {
    result.emplace(std::invoke(work, conn));
    return result->has_value();
  };
  auto ran = run_here(pool, JobRef::to(job), mode);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*result);
}
}  // namespace detail

// A synchronous function `(Connection&) -> std::expected<T, DbError>` whose
// value does not refer to the connection.
template <class F>
concept ConnectionWork =
    std::invocable<F&, Connection&> && detail::is_db_result<std::invoke_result_t<F&, Connection&>>;

// The handle of the connection pool. Copies share one pool and its executor;
// it may be used from any thread.
class Database {
 public:
  // Creates the pool and its executor and borrows one connection at once (on
  // the calling thread), so an unreadable or foreign file fails here. The file
  // is created when missing.
  static std::expected<Database, DbError> open(const std::filesystem::path& path, PoolOptions options = {});

  // Runs `work` on a pooled connection on the database executor; the caller
  // resumes on its own executor (see the top of this file).
  template <ConnectionWork F>
  auto run(F& work) const -> boost::asio::awaitable<detail::WorkResult<F>> {
    return detail::run_work(pool_, work, std::nullopt);
  }
  // Runs `work` inside one transaction on the database executor (by default
  // one that takes the write lock when it begins): commits when it succeeds,
  // rolls back when it fails or throws. A failed BEGIN or COMMIT is the
  // result.
  template <ConnectionWork F>
  auto transaction(F& work, TransactionMode mode = TransactionMode::Immediate) const
      -> boost::asio::awaitable<detail::WorkResult<F>> {
    return detail::run_work(pool_, work, mode);
  }
  // Runs `work` in a transaction that it shares with the grouped works
  // waiting when the transaction begins, undoing only its own writes when it
  // fails (see the top of this file: it may be called twice); answers once
  // that transaction's commit ended.
  template <ConnectionWork F>
  auto grouped(F& work) const -> boost::asio::awaitable<detail::WorkResult<F>> {
    return detail::run_work(pool_, work, std::nullopt, true);
  }
  // A temporary work is refused: name it first (see the top of this file).
  template <class F>
  requires(!std::is_lvalue_reference_v<F>) void run(F&&) const = delete;
  template <class F>
  requires(!std::is_lvalue_reference_v<F>) void transaction(F&&, TransactionMode = {}) const = delete;
  template <class F>
  requires(!std::is_lvalue_reference_v<F>) void grouped(F&&) const = delete;

  // Marks the pool closed (every borrow and every work submitted from now on
  // fails at once, waiting borrowers are woken and fail), waits for lent
  // connections and queued work at most `close_timeout`, closes the idle
  // connections and stops the executor. What is still running then is logged
  // and left to end on its own (its connection is closed when it comes back).
  // Blocks the calling thread (a coroutine runs it through run_blocking).
  // Never fails; a second call returns at once.
  void close() const;
  bool is_closed() const;

  // ---- synchronous forms: they block the calling thread ----

  // Runs fn on a connection borrowed on the calling thread.
  template <ConnectionWork F>
  auto with_connection(F&& fn) const -> detail::WorkResult<F> {
    return detail::run_work_here(*pool_, fn, std::nullopt);
  }
  // Runs fn inside one transaction on a connection borrowed on the calling
  // thread: commits when it succeeds, rolls back when it fails or throws.
  template <ConnectionWork F>
  auto with_transaction(F&& fn, TransactionMode mode = TransactionMode::Immediate) const
      -> detail::WorkResult<F> {
    return detail::run_work_here(*pool_, fn, mode);
  }
  // One statement on a connection borrowed on the calling thread (see Connection).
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

  // ---- state, for diagnostics and tests ----

  const std::filesystem::path& path() const noexcept;
  const PoolOptions& options() const noexcept;
  // Connections open right now (lent and idle) and how many are lent.
  std::size_t size() const;
  std::size_t in_use() const;
  // Borrowers waiting for a connection right now.
  std::size_t waiting() const;
  // Threads of the database executor.
  unsigned executor_threads() const noexcept;
  // Grouped works submitted and not answered yet.
  std::size_t grouped_pending() const;
  // Works submitted to the database executor since the pool was opened
  // (run, transaction and grouped; each is one round trip to the executor).
  std::uint64_t works_submitted() const;

 private:
  friend detail::Pool& detail::pool_of(const Database& db) noexcept;
  explicit Database(std::shared_ptr<detail::Pool> pool) noexcept : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace mirbex::db
