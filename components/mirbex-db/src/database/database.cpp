#include "mirbex/db/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "database/log.hpp"
#include "database/pool.hpp"
#include "mirbex/common/async/context_presence.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/thread_name.hpp"

namespace asio = boost::asio;

namespace mirbex::db {
namespace detail {

// The threads of the database executor and their queue of jobs, run in the
// order they came. The state lives as long as the last of them: a thread
// left running at close (a stuck work) keeps it alive on its own.
//
// A job wakes the thread that went idle last: its caches are the warmest, and
// the CPU it last ran on is the one most likely awake, often the poster's own.
// (A condition variable shared by all would wake the one idle longest, whose
// CPU has had time to go to sleep, which costs a slow wake on some machines.)
struct Executor {
  using Job = std::move_only_function<void()>;

  struct Waiter {
    std::condition_variable cv;
    bool woken = false;  // set by the one who took this thread off the idle list
  };

  struct State {
    explicit State(unsigned count) : waiters(count) {}
    std::mutex mutex;
    std::deque<Job> jobs;
    std::vector<Waiter> waiters;  // one per thread, for the life of the state
    std::vector<Waiter*> idle;    // back = went idle last
    bool stopping = false;

    void post(Job job) {
      Waiter* wake = nullptr;
      {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (!idle.empty()) {
          wake = idle.back();
          idle.pop_back();
          wake->woken = true;
        }
      }
      // After the lock is let go: the woken thread often runs at once on this CPU.
      if (wake != nullptr) wake->cv.notify_one();
    }

    // Runs jobs until stopped and none is left.
    void run(Waiter& me) {
      std::unique_lock lock(mutex);
      for (;;) {
        if (!jobs.empty()) {
          Job job = std::move(jobs.front());
          jobs.pop_front();
          lock.unlock();
          job();
          job = nullptr;  // what it holds goes before the next wait
          lock.lock();
          continue;
        }
        if (stopping) return;
        me.woken = false;
        idle.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken; });
      }
    }

    void stop() {
      std::vector<Waiter*> sleeping;
      {
        std::lock_guard lock(mutex);
        stopping = true;
        sleeping.swap(idle);
        for (auto* w : sleeping) w->woken = true;
      }
      for (auto* w : sleeping) w->cv.notify_one();
    }
  };

  explicit Executor(unsigned count, const char* name = "mirbex-db") : state(std::make_shared<State>(count)) {
    threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads.emplace_back([state = state, i, name] {
        common::async::name_this_thread(name);
        state->run(state->waiters[i]);
      });
    }
  }
  ~Executor() { stop(true); }

  // Lets the threads end once no job is left. Joins them when `join`, else
  // leaves them to end on their own; the calling thread, when it is one of
  // them, is never joined. Idempotent.
  void stop(bool join) {
    state->stop();
    for (auto& t : threads) {
      if (join && t.get_id() != std::this_thread::get_id()) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads.clear();
  }

  std::shared_ptr<State> state;
  std::vector<std::thread> threads;
};

namespace {

using Completion = asio::any_completion_handler<void(std::exception_ptr, std::expected<void, DbError>)>;
using CallerWork = asio::executor_work_guard<asio::any_io_executor>;

// Whether the caller's execution context is still there (a runtime that a
// fixture or a benchmark drops while a job of its runs here): a job that
// ends after that neither resumes its caller nor destroys what refers to
// that context, the same rule as for the blocking pool.
using CallerPresence = common::async::ContextPresence;

// Where to answer: the caller's handler, the guard that keeps its executor
// busy, and whether its context is still there. Owned by the job until it
// is posted back.
struct Caller {
  Completion handler;
  CallerWork work;
  std::shared_ptr<CallerPresence::State> presence;
};

std::unique_ptr<Caller> caller_of(asio::any_io_executor executor, Completion handler) {
  auto presence = common::async::presence_of(executor);
  return std::make_unique<Caller>(
      Caller{std::move(handler), asio::make_work_guard(executor), std::move(presence)});
}

// Resumes the caller on its own executor; the guard that kept that executor
// busy is released there. Held under the presence's lock until the
// completion is in the context's hands: the context's end waits for it, and
// once that has begun nothing is posted. The job's exception and outcome go
// with it, moved: this thread keeps no copy to let go of while the caller
// reads them (run_blocking.cpp: the same rule).
void complete(std::unique_ptr<Caller> caller, std::exception_ptr error,
              std::expected<void, DbError> outcome) {
  const auto presence = caller->presence;
  std::lock_guard lock(presence->mutex);
  if (presence->gone_here()) {
    // The caller's coroutine can be neither resumed nor destroyed any more:
    // it is left as it is.
    (void)caller.release();
    return;
  }
  auto executor = caller->work.get_executor();
  asio::post(executor,
             [caller = std::move(caller), error = std::move(error), outcome = std::move(outcome)]() mutable {
               std::move(caller->handler)(std::move(error), std::move(outcome));
             });
}

}  // namespace

// One grouped work: the caller's job, where to answer, and what it came to.
struct GroupEntry {
  JobRef job;
  std::unique_ptr<Caller> caller;
  std::exception_ptr error;              // the job threw
  std::expected<void, DbError> outcome;  // the group's own failure
  bool done = false;                     // the job ran and succeeded
};

// The grouped works waiting for the next group, and whether a group is
// posted or committing (its runner takes the next group when it ends).
struct GroupQueue {
  std::vector<GroupEntry> waiting;
  bool running = false;
  std::size_t pending = 0;  // submitted and not answered
};

namespace {

unsigned executor_thread_count(const PoolOptions& options) {
  if (options.executor_threads != 0) return options.executor_threads;
  return common::async::allowed_cpu_count() <= 2 ? 1 : 2;
}

DbError closed_error() { return DbError::query("attempted to acquire a connection on a closed pool"); }

}  // namespace

Pool::Pool(std::filesystem::path path_, PoolOptions options_)
    : path(std::move(path_)),
      options(options_),
      executor(std::make_unique<Executor>(executor_thread_count(options))),
      handoff(std::make_unique<WriteHandoff>(options.busy_timeout)),
      group(std::make_unique<GroupQueue>()) {}

Pool::~Pool() {
  executor->stop(true);
  if (checkpointer) checkpointer->stop(true);
}

ConnectOptions Pool::connect_options() const {
  ConnectOptions o;
  o.path = path;
  o.busy_timeout = options.busy_timeout;
  o.statement_cache_capacity = options.statement_cache_capacity;
  return o;
}

std::expected<std::unique_ptr<Connection>, DbError> Pool::open_connection() const {
  auto opened = Connection::open(connect_options());
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto conn = std::make_unique<Connection>(std::move(*opened));
  install_write_handoff(*conn, *handoff);
  return conn;
}

bool Pool::expired(const Connection& c, Clock::time_point now) const {
  return now - c.opened_at() >= options.max_lifetime;
}

// Takes idle connections that are too old or idle too long out of the pool (called with the lock held).
void Pool::collect_retired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
  for (auto it = idle.begin(); it != idle.end();) {
    if (now - it->idle_since >= options.idle_timeout || expired(*it->conn, now)) {
      out.push_back(std::move(it->conn));
      it = idle.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<PooledConnection, DbError> Pool::acquire(bool for_transaction) {
  const auto started = Clock::now();
  const auto deadline = started + options.acquire_timeout;
  std::unique_ptr<Connection> conn;
  std::vector<std::unique_ptr<Connection>> retired;
  LendMark mark;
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
      // For a transaction the writer of the last commit, if idle; else the
      // most recent one whose cache is current; else the most recent one.
      auto pick = std::prev(idle.end());
      bool picked = false;
      if (for_transaction) {
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if (it->wrote && it->seen_writes == writes) {
            pick = std::prev(it.base());
            picked = true;
            break;
          }
        }
      }
      for (auto it = idle.rbegin(); !picked && it != idle.rend(); ++it) {
        if (it->seen_writes == writes) {
          pick = std::prev(it.base());
          picked = true;
        }
      }
      mark.wrote = pick->wrote && pick->seen_writes == writes;
      conn = std::move(pick->conn);
      idle.erase(pick);
    }
    mark.writes = writes;
    cv.notify_all();  // the next waiter may proceed when permits remain
  }
  retired.clear();  // closes them outside the lock

  // Test an idle connection before lending it; open a new one when there is none or it failed.
  if (conn && !(conn->ping() && !conn->in_transaction())) conn.reset();
  if (!conn) {
    mark.wrote = false;
    auto opened = open_connection();
    if (!opened) {
      give_back_permit();
      return std::unexpected(std::move(opened.error()));
    }
    conn = std::move(*opened);
  }
  const auto waited = Clock::now() - started;
  if (waited > options.slow_acquire_threshold) {
    logger()->warn("Slow database connection acquire{}{}",
                   field("elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                   field("path", path.string()));
  }
  mark.total_changes = conn->total_changes();
  return PooledConnection(shared_from_this(), std::move(conn), mark);
}

void Pool::give_back_permit() {
  std::lock_guard lock(mutex);
  --lent;
  cv.notify_all();
}

void Pool::release(std::unique_ptr<Connection> conn, LendMark mark) {
  // A transaction left open on the connection is rolled back before it is reused.
  if (conn->in_transaction()) (void)conn->execute_script("ROLLBACK");
  const bool keep = !conn->in_transaction();
  const bool wrote = conn->total_changes() != mark.total_changes;
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mutex);
    --lent;
    // A writer's cache holds its own commit; a reader's is as fresh as the
    // writes counted when it was lent (it may be fresher: never staler).
    const std::uint64_t seen = wrote ? ++writes : mark.writes;
    if (keep && !closed && !expired(*conn, Clock::now())) {
      idle.push_back(Idle{std::move(conn), Clock::now(), seen, wrote || mark.wrote});
    } else {
      to_close = std::move(conn);
    }
    cv.notify_all();
  }
  // Whatever lock the connection held is let go by now.
  handoff->released();
}

std::expected<DeferredSync, DbError> DeferredSync::begin(Connection& conn, bool new_log) {
  auto former = conn.query_scalar<std::int64_t>("PRAGMA synchronous");
  if (!former) return std::unexpected(std::move(former.error()));
  if (auto r = conn.execute_script(new_log ? "PRAGMA synchronous = OFF" : "PRAGMA synchronous = NORMAL"); !r)
    return std::unexpected(std::move(r.error()));
  return DeferredSync(conn, former->value_or(2));
}

std::expected<void, DbError> DeferredSync::end() {
  if (conn_ == nullptr) return {};
  Connection& conn = *std::exchange(conn_, nullptr);
  return conn.execute_script(fmt::format("PRAGMA synchronous = {}", former_));
}

std::expected<void, DbError> Pool::run_job(JobRef job, std::optional<TransactionMode> mode) {
  auto conn = acquire(mode.has_value());
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (!mode) {
    job.call(job.job, conn->get());
    return {};
  }
  // A redoable write's commit waits for no sync of the log; the connection
  // syncs every other commit again once it is done, or is closed.
  std::optional<DeferredSync> deferred;
  if (*mode == TransactionMode::Redoable) {
    auto made = DeferredSync::begin(conn->get());
    if (!made) return std::unexpected(std::move(made.error()));
    deferred.emplace(std::move(*made));
  }
  // A throwing job unwinds through the transaction, which rolls back, and
  // then through the deferred sync, whose connection is closed when its
  // setting cannot be put back.
  struct PutBack {
    PooledConnection& conn;
    std::optional<DeferredSync>& deferred;
    ~PutBack() {
      if (deferred && !deferred->end()) conn.discard();
    }
  } put_back{*conn, deferred};
  auto tx = Transaction::begin(conn->get(), *mode);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (!job.call(job.job, conn->get())) {
    (void)tx->rollback();  // the job's own error is the result
    return {};
  }
  return tx->commit();
}

void Pool::after_job() {
  if (!handoff->take_checkpoint_ask()) return;
  std::lock_guard lock(mutex);
  if (closed) return;
  ++jobs;  // close() waits for it as for any job
  // Its thread starts with the first checkpoint: a pool whose log never
  // fills (a small or idle database) has none.
  if (!checkpointer) checkpointer = std::make_unique<Executor>(1, "mirbex-db-ckpt");
  checkpointer->state->post([pool = shared_from_this()] {
    pool->checkpoint();
    std::lock_guard done(pool->mutex);
    --pool->jobs;
    pool->cv.notify_all();
  });
}

void Pool::checkpoint() {
  if (before_checkpoint) before_checkpoint();
  int log = -1;
  int done = -1;
  if (!checkpoint_conn) {
    auto opened = open_connection();
    if (opened) {
      checkpoint_conn = std::move(*opened);
    } else {
      logger()->warn("Could not open a connection to checkpoint the database log{}{}",
                     field("error", opened.error().to_string()), field("path", path.string()));
    }
  }
  if (checkpoint_conn) {
    // Passive: copies what no reader still needs and waits for no one. Busy
    // only while another process checkpoints the same log.
    const int rc =
        sqlite3_wal_checkpoint_v2(checkpoint_conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    if (rc != SQLITE_OK) {
      if (rc != SQLITE_BUSY) {
        logger()->warn("Checkpoint of the database log failed{}{}",
                       field("error", checkpoint_conn->last_error(rc).message), field("path", path.string()));
      }
      log = done = -1;
    }
  }
  handoff->checkpointed(log, done);
}

void Pool::close() {
  std::deque<Idle> to_close;
  bool drained = false;
  std::size_t still_lent = 0;
  std::size_t still_jobs = 0;
  {
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    cv.notify_all();
    drained = cv.wait_for(lock, options.close_timeout, [&] { return lent == 0 && jobs == 0; });
    to_close.swap(idle);
    still_lent = lent;
    still_jobs = jobs;
  }
  to_close.clear();
  executor->stop(drained);
  if (checkpointer) checkpointer->stop(drained);  // none is made once closed
  if (drained) checkpoint_conn.reset();
  if (!drained) {
    logger()->warn("Database closed with work still running{}{}{}{}", field("connections_lent", still_lent),
                   field("jobs_pending", still_jobs), field("waited_ms", options.close_timeout.count()),
                   field("path", path.string()));
  }
}

namespace {

// A group of one work: the transaction is the work's own, so it needs no
// savepoint to undo it alone (two statements fewer on the way to its
// commit). A work that fails or throws is rolled back with the transaction.
void run_lone(Connection& conn, GroupEntry& entry) {
  auto tx = Transaction::begin(conn, TransactionMode::Immediate);
  if (!tx) {
    entry.outcome = std::unexpected(std::move(tx.error()));
    return;
  }
  try {
    entry.done = entry.job.call(entry.job.job, conn);
  } catch (...) {
    entry.error = std::current_exception();
  }
  if (!entry.done) return;  // rolled back as `tx` goes
  if (auto committed = tx->commit(); !committed) {
    entry.done = false;
    entry.outcome = std::unexpected(std::move(committed.error()));
  }
}

void fail_all(std::span<GroupEntry> some, const DbError& error) {
  for (auto& entry : some) {
    if (entry.error) continue;
    entry.outcome = std::unexpected(error);
  }
}

// Runs the works of one group in one transaction without a savepoint each,
// and commits them together: true when every work succeeded (and the commit's
// outcome is every work's). When one fails or throws, the transaction is
// rolled back and the works are left as they came, for run_saved to run
// again: a work is a function of what it was handed and of the database
// alone, so it does the same again on the same rows. Most groups have no
// failing work; theirs then costs no savepoint journal, which kept a copy of
// every page each work touched first (many chats' rows interleave, so each
// work touches pages of its own).
bool run_unsaved(Connection& conn, std::vector<GroupEntry>& entries) {
  auto tx = Transaction::begin(conn, TransactionMode::Immediate);
  if (!tx) {
    fail_all(entries, tx.error());
    return true;
  }
  for (auto& entry : entries) {
    try {
      entry.done = entry.job.call(entry.job.job, conn);
    } catch (...) {
      entry.error = std::current_exception();
    }
    // (A full disk or an I/O error may have ended the transaction under a
    // work that went on: what follows it would not be in the transaction.)
    if (!entry.done || !conn.in_transaction()) {
      if (auto undone = tx->rollback(); !undone) {
        fail_all(entries, undone.error());
        return true;
      }
      for (auto& again : entries) {
        again.done = false;
        again.error = nullptr;
      }
      return false;
    }
  }
  if (auto committed = tx->commit(); !committed) fail_all(entries, committed.error());
  return true;
}

// Runs the works of one group in one transaction, each in a savepoint of
// its own, and commits them together. A work that fails or throws is rolled
// back to its savepoint; when its failure ended the whole transaction (SQLite
// rolls back by itself after a full disk or an I/O error), the works before
// it lost their writes: they fail too, and the works after it go on in a new
// transaction.
void run_saved(Connection& conn, std::vector<GroupEntry>& entries) {
  std::optional<Transaction> tx;
  std::size_t first = 0;  // the first work of the current transaction
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (!tx) {
      auto begun = Transaction::begin(conn, TransactionMode::Immediate);
      if (!begun) return fail_all(std::span(entries).subspan(i), begun.error());
      tx.emplace(std::move(*begun));
      first = i;
    }
    if (auto saved = conn.execute("SAVEPOINT grouped_work"); !saved) {
      entry.outcome = std::unexpected(std::move(saved.error()));
      continue;
    }
    try {
      entry.done = entry.job.call(entry.job.job, conn);
    } catch (...) {
      entry.error = std::current_exception();
    }
    if (entry.done) {
      if (auto released = conn.execute("RELEASE grouped_work"); !released) {
        entry.done = false;
        entry.outcome = std::unexpected(std::move(released.error()));
      }
    } else if (conn.in_transaction()) {
      (void)conn.execute("ROLLBACK TO grouped_work");
      (void)conn.execute("RELEASE grouped_work");
    }
    if (!conn.in_transaction()) {
      const auto lost = DbError::rolled_back_by_another();
      for (std::size_t k = first; k < i; ++k) {
        if (entries[k].done) entries[k].outcome = std::unexpected(lost);
        entries[k].done = false;
      }
      tx.reset();
    }
  }
  if (!tx) return;
  auto committed = tx->commit();
  if (!committed) {
    for (std::size_t k = first; k < entries.size(); ++k) {
      if (entries[k].done) entries[k].outcome = std::unexpected(committed.error());
    }
  }
}

// Runs the works of one group and commits them together: without
// savepoints first, and again each in its own when one of them failed.
void run_group(Pool& pool, std::vector<GroupEntry>& entries) {
  auto conn = pool.acquire(true);
  if (!conn) return fail_all(entries, conn.error());
  if (entries.size() == 1) return run_lone(conn->get(), entries.front());
  if (!run_unsaved(conn->get(), entries)) run_saved(conn->get(), entries);
}

// The runner of the groups, on the database executor: takes every grouped
// work waiting, runs them as one group, answers them, and posts itself again
// while more wait.
void run_groups(std::shared_ptr<Pool> pool) {
  std::vector<GroupEntry> entries;
  {
    std::lock_guard lock(pool->mutex);
    entries.swap(pool->group->waiting);
  }
  if (!entries.empty()) run_group(*pool, entries);
  const std::size_t answered = entries.size();
  {
    // Out of the pending count before the answers go: a caller that has its
    // answer never finds its work still counted.
    std::lock_guard lock(pool->mutex);
    pool->group->pending -= answered;
  }
  for (auto& entry : entries) {
    complete(std::move(entry.caller), std::move(entry.error), std::move(entry.outcome));
  }
  entries.clear();
  bool again = false;
  {
    std::lock_guard lock(pool->mutex);
    pool->jobs -= answered;
    // The works waiting count as jobs: close() waits for this runner too.
    again = !pool->group->waiting.empty();
    pool->group->running = again;
    pool->cv.notify_all();
  }
  pool->after_job();
  // Posted again rather than looping: the jobs that came meanwhile run
  // between two groups.
  if (again) pool->executor->state->post([pool] { run_groups(pool); });
}

// A grouped job joins the works waiting for the next group, and starts the
// groups' runner when none is posted or committing.
void start_job(std::shared_ptr<Pool> pool, JobRef job, std::optional<TransactionMode> mode, bool grouped,
               asio::any_io_executor caller, Completion handler) {
  auto answer = caller_of(std::move(caller), std::move(handler));
  std::unique_lock lock(pool->mutex);
  if (pool->closed) {
    // The executor of a closed pool may have stopped: answer from here.
    lock.unlock();
    return complete(std::move(answer), nullptr, std::unexpected(closed_error()));
  }
  // Counted under the lock, so close() either waits for this job or refused it above. It is posted
  // after the lock is let go: the database thread it wakes often runs at once on this CPU, and would
  // only stop again at the lock this thread still held.
  ++pool->jobs;
  ++pool->submitted;
  if (grouped) {
    ++pool->group->pending;
    pool->group->waiting.push_back(GroupEntry{job, std::move(answer), nullptr, {}, false});
    if (pool->group->running) return;
    pool->group->running = true;
    lock.unlock();
    pool->executor->state->post([pool] { run_groups(pool); });
    return;
  }
  lock.unlock();
  pool->executor->state->post([pool, job, mode, answer = std::move(answer)]() mutable {
    std::exception_ptr error;
    std::expected<void, DbError> outcome;
    try {
      outcome = pool->run_job(job, mode);
    } catch (...) {
      error = std::current_exception();
    }
    complete(std::move(answer), std::move(error), std::move(outcome));
    // Counted done only once this thread holds nothing of the caller's
    // executor: a close() that the resumed caller makes waits for it, so
    // the caller's event loop may go once the database is closed.
    {
      std::lock_guard done(pool->mutex);
      --pool->jobs;
      pool->cv.notify_all();
    }
    pool->after_job();
  });
}

struct JobInitiation {
  std::shared_ptr<Pool> pool;
  JobRef job;
  std::optional<TransactionMode> mode;
  bool grouped = false;

  template <class H>
  void operator()(H&& handler) {
    asio::any_io_executor caller = asio::get_associated_executor(handler);
    start_job(std::move(pool), job, mode, grouped, std::move(caller), Completion(std::forward<H>(handler)));
  }
};

}  // namespace

asio::awaitable<std::expected<void, DbError>> run_on_executor(std::shared_ptr<Pool> pool, JobRef job,
                                                              std::optional<TransactionMode> mode) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, std::expected<void, DbError>)>(
      JobInitiation{std::move(pool), job, mode}, asio::use_awaitable);
}

asio::awaitable<std::expected<void, DbError>> run_grouped_on_executor(std::shared_ptr<Pool> pool,
                                                                      JobRef job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, std::expected<void, DbError>)>(
      JobInitiation{std::move(pool), job, std::nullopt, true}, asio::use_awaitable);
}

std::expected<void, DbError> run_here(Pool& pool, JobRef job, std::optional<TransactionMode> mode) {
  auto outcome = pool.run_job(job, mode);
  pool.after_job();
  return outcome;
}

Pool& pool_of(const Database& db) noexcept { return *db.pool_; }

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<Connection> conn,
                                   detail::LendMark mark) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)), mark_(mark) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->release(std::move(conn_), mark_);
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    mark_ = other.mark_;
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
  if (pool_ && conn_) pool_->release(std::move(conn_), mark_);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

std::expected<Transaction, DbError> Transaction::begin(Connection& conn, TransactionMode mode) {
  // Through the statement cache: these few statements run around every
  // transaction, so they are parsed once per connection, not at every use.
  auto r = conn.execute(mode == TransactionMode::Deferred ? "BEGIN" : "BEGIN IMMEDIATE");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

std::expected<void, DbError> Transaction::commit() {
  if (!open_) return std::unexpected(DbError::query("transaction already finished"));
  auto r = conn_->execute("COMMIT");
  if (!r) {
    // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open: roll it back.
    (void)rollback();
    return std::unexpected(std::move(r.error()));
  }
  open_ = false;
  return {};
}

std::expected<void, DbError> Transaction::rollback() {
  if (!open_) return {};
  open_ = false;
  if (!conn_->in_transaction()) return {};  // SQLite already rolled it back (after some errors)
  auto r = conn_->execute("ROLLBACK");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// ---- Database ----

std::expected<Database, DbError> Database::open(const std::filesystem::path& path, PoolOptions options) {
  Database db(std::make_shared<detail::Pool>(path, options));
  // Borrow one connection at once: this creates the file when missing and
  // surfaces an unreadable or foreign file now.
  auto conn = db.pool_->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return db;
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

std::size_t Database::grouped_pending() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->group->pending;
}

std::uint64_t Database::works_submitted() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->submitted;
}

unsigned Database::executor_threads() const noexcept { return detail::executor_thread_count(pool_->options); }

}  // namespace mirbex::db
