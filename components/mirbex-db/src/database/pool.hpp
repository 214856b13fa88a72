#pragma once
// The connection pool behind Database, and lending a connection by hand.
//
// Only the migration code of this library (which must switch settings of one
// connection and may have to discard it) and the pool's own tests lend a
// connection directly; all other code goes through Database::run and its
// synchronous forms, which never let a connection out of the work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "database/write_handoff.hpp"
#include "mirbex/db/connection.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {

namespace detail {
// What the pool notes when it lends a connection, to tell at its return
// whether the work wrote (see Pool::writes).
struct LendMark {
  std::uint64_t writes = 0;        // the pool's count of writing returns then
  std::int64_t total_changes = 0;  // the connection's rows changed so far then
  bool wrote = false;              // its cache held a commit of its own then
};
}  // namespace detail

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
  PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<Connection> conn,
                   detail::LendMark mark) noexcept;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<Connection> conn_;
  detail::LendMark mark_;
};

namespace detail {

using Clock = std::chrono::steady_clock;

struct Executor;    // the threads that run the work (database.cpp)
struct GroupQueue;  // the grouped works waiting for their group (database.cpp)

// The connection pool: at most `max_connections` connections lent or idle,
// borrowers served in arrival order, idle and old connections retired when
// the pool is next used; and the executor that runs the work submitted
// through Database::run.
//
// Which idle connection is lent: SQLite drops a connection's page cache when
// it finds that another connection has committed since its last read, so the
// pool lends, of its idle connections, the most recently returned one whose
// cache has seen every write (the writer of the last commit, or a reader that
// began after it); only when none has, the most recently returned one. Work
// in a transaction (which writes, as a rule) gets the writer of the last
// commit first when it is idle: its cache holds the pages that commit wrote,
// where a reader that began after it dropped its cache then and holds only
// what it has read since.
//
// The log's checkpoint (write_handoff.hpp): a commit past the threshold asks
// for one; once the work of that commit has been answered, the pool runs it
// on a thread of its own, with a connection of its own, as a passive
// checkpoint: it copies what no reader still needs into the database file
// and syncs it, and waits for no reader and no writer. The next commit after
// a complete one starts the log again from its beginning.
struct Pool : std::enable_shared_from_this<Pool> {
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point idle_since;
    std::uint64_t seen_writes = 0;  // the value of `writes` its page cache reflects
    bool wrote = false;             // its cache holds a commit of its own (it has not been dropped since)
  };

  Pool(std::filesystem::path path, PoolOptions options);
  ~Pool();

  std::filesystem::path path;
  PoolOptions options;
  std::unique_ptr<Executor> executor;
  std::unique_ptr<WriteHandoff> handoff;        // outlives every connection below
  std::unique_ptr<Executor> checkpointer;       // one thread, from the first checkpoint on (under mutex)
  std::unique_ptr<Connection> checkpoint_conn;  // used on the checkpointer's thread only
  // Called on the checkpointer's thread before each checkpoint (for tests).
  std::function<void()> before_checkpoint;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::size_t lent = 0;             // permits taken (connections lent or being opened)
  std::size_t jobs = 0;             // work submitted to the executor and not finished
  std::uint64_t submitted = 0;      // work submitted to the executor since the pool was made
  std::deque<Idle> idle;            // back = most recently returned
  std::deque<std::uint64_t> queue;  // tickets of waiting borrowers, in arrival order
  std::uint64_t next_ticket = 0;
  // Returns of connections whose work changed rows: each makes the page
  // cache of every other connection stale.
  std::uint64_t writes = 0;
  std::unique_ptr<GroupQueue> group;  // under mutex

  // Borrows a connection on the calling thread: waits in arrival order while
  // all are lent, at most the acquire timeout; fails at once once closed.
  // `for_transaction`: the work runs in a transaction (see above).
  std::expected<PooledConnection, DbError> acquire(bool for_transaction = false);
  void release(std::unique_ptr<Connection> conn, LendMark mark);
  void give_back_permit();
  // Runs a job on a borrowed connection, inside a transaction of `mode` when given.
  std::expected<void, DbError> run_job(JobRef job, std::optional<TransactionMode> mode);
  // Called once a job's caller has its answer: starts the checkpoint a commit asked for.
  void after_job();
  // See Database::close (blocks the calling thread at most the close timeout).
  void close();

 private:
  ConnectOptions connect_options() const;
  std::expected<std::unique_ptr<Connection>, DbError> open_connection() const;
  void checkpoint();
  bool expired(const Connection& c, Clock::time_point now) const;
  void collect_retired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out);
};

// A connection's commits made without a sync of the log while the value
// lives (SQLite's synchronous NORMAL: a commit is written to the log and
// waits for no disk; the file stays whole through any crash), for the
// redoable writes of TransactionMode::Redoable. end() puts the former
// setting back (also run when the value goes); a connection whose setting
// could not be put back must not serve another write: the caller closes it.
//
// `new_log`: the log is empty, no checkpoint runs in the commits made
// meanwhile (the pool's connections never checkpoint on commit) and the
// commits are the first the log gets: then the log's header is not synced
// either (synchronous OFF): nothing in the log before it can be mistaken for
// its frames, and the next commit that syncs the log syncs the header with
// it (and the folder, which SQLite syncs with a new log's first sync).
class DeferredSync {
 public:
  static std::expected<DeferredSync, DbError> begin(Connection& conn, bool new_log = false);
  DeferredSync(DeferredSync&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), former_(other.former_) {}
  DeferredSync& operator=(DeferredSync&&) = delete;
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;
  ~DeferredSync() { (void)end(); }
  std::expected<void, DbError> end();

 private:
  DeferredSync(Connection& conn, std::int64_t former) noexcept : conn_(&conn), former_(former) {}
  Connection* conn_;
  std::int64_t former_;
};

// Borrows a connection of `db` on the calling thread (see Pool::acquire).
inline std::expected<PooledConnection, DbError> acquire(const Database& db, bool for_transaction = false) {
  return pool_of(db).acquire(for_transaction);
}

}  // namespace detail
}  // namespace mirbex::db
