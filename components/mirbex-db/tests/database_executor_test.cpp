// Work awaited through Database::run and Database::transaction: where it runs,
// how transactions end, what the API refuses, and closing with work in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/db/database.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::eventually;
using testing::LogCapture;
using testing::run_to_end;
using testing::TempDir;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// ---- what the API refuses at compile time ----

template <class W>
concept RunsNamed = requires(const Database& db, W& work) {
  db.run(work);
};
template <class W>
concept RunsTemporary = requires(const Database& db) {
  db.run(W{});
};
template <class W>
concept TransactsTemporary = requires(const Database& db) {
  db.transaction(W{});
};

struct CountRows {
  std::expected<std::int64_t, DbError> operator()(Connection&) const { return 0; }
};
struct HandsOutATransaction {
  std::expected<Transaction, DbError> operator()(Connection& c) const { return Transaction::begin(c); }
};
struct HandsOutAStatement {
  std::expected<Statement, DbError> operator()(Connection& c) const { return c.prepare("SELECT 1"); }
};
struct Suspends {
  asio::awaitable<std::expected<int, DbError>> operator()(Connection&) const { co_return 1; }
};

static_assert(RunsNamed<CountRows>);
static_assert(!RunsTemporary<CountRows>, "a temporary work is refused: GCC 12 rule 1 (task.hpp)");
static_assert(!TransactsTemporary<CountRows>);
static_assert(!RunsNamed<HandsOutATransaction>, "a transaction never leaves its work");
static_assert(!RunsNamed<HandsOutAStatement>, "a statement never leaves its work");
static_assert(!RunsNamed<Suspends>, "a work cannot suspend while it holds a connection");

// ---- where the work runs ----

struct Threads {
  std::thread::id work;
  std::thread::id resumed;
};

asio::awaitable<Threads> observe_threads(Database db) {
  Threads seen;
  auto work = [&seen](Connection& c) {
    seen.work = std::this_thread::get_id();
    return c.query_scalar<std::int64_t>("SELECT 41 + 1");
  };
  auto answer = co_await db.run(work);
  seen.resumed = std::this_thread::get_id();
  EXPECT_TRUE(answer && *answer == 42);
  co_return seen;
}

TEST(DatabaseExecutor, WorkRunsOnItsOwnThreadAndTheCallerResumesOnItsExecutor) {
  TempDir dir;
  auto db = Database::open(dir.path / "e.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->executor_threads(), common::async::allowed_cpu_count() <= 2 ? 1u : 2u);

  const Threads seen = run_to_end(observe_threads(*db));
  EXPECT_NE(seen.work, std::this_thread::get_id());     // not on the caller's thread
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());  // back on the caller's executor
  EXPECT_EQ(db->in_use(), 0u);
}

// A database whose executor has two threads, whatever the CPUs.
std::expected<Database, DbError> open_with_two_threads(const std::filesystem::path& file) {
  PoolOptions options;
  options.executor_threads = 2;
  return Database::open(file, options);
}

// Jobs from several callers at once, with gaps so that the executor's threads
// go idle between them: each caller gets its own answers, every job runs on
// one of the executor's two threads, and two jobs run at once (two works that
// wait for each other both finish; with one thread, or a thread left asleep
// with a job queued, they would not).
asio::awaitable<std::expected<std::int64_t, DbError>> meet_the_other(Database db, std::atomic<int>* arrived) {
  auto work = [arrived](Connection& c) -> std::expected<std::int64_t, DbError> {
    arrived->fetch_add(1);
    if (!eventually([&] { return arrived->load() == 2; }))
      return std::unexpected(DbError::query("the other work never ran alongside"));
    auto seven = c.query_scalar<std::int64_t>("SELECT 7");
    if (!seven) return std::unexpected(std::move(seven.error()));
    return seven->value_or(0);
  };
  co_return co_await db.run(work);
}

asio::awaitable<std::vector<std::int64_t>> ask_in_turn(Database db, int caller, int count,
                                                       std::set<std::thread::id>* ran_on, std::mutex* seen) {
  std::vector<std::int64_t> answers;
  for (int i = 0; i < count; ++i) {
    auto work = [&](Connection& c) {
      {
        std::lock_guard lock(*seen);
        ran_on->insert(std::this_thread::get_id());
      }
      return c.query_scalar<std::int64_t>("SELECT ? * 1000 + ?", caller, i);
    };
    auto answer = co_await db.run(work);
    EXPECT_TRUE(answer) << answer.error().to_string();
    answers.push_back(answer ? answer->value_or(-1) : -1);
    // Spreads the callers' arrivals; the answers hold however they meet.
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (caller + 1)));
  }
  co_return answers;
}

TEST(DatabaseExecutor, ManyCallersAtOnceGetTheirOwnAnswersAndTwoJobsRunAtOnce) {
  TempDir dir;
  auto db = open_with_two_threads(dir.path / "m.db");
  ASSERT_TRUE(db);

  std::atomic<int> arrived{0};
  auto first = std::async(std::launch::async, [&] { return run_to_end(meet_the_other(*db, &arrived)); });
  auto second = std::async(std::launch::async, [&] { return run_to_end(meet_the_other(*db, &arrived)); });
  for (auto* met : {&first, &second}) {
    auto r = met->get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 7);
  }

  constexpr int kCallers = 6;
  constexpr int kJobs = 60;
  std::set<std::thread::id> ran_on;
  std::mutex seen;
  std::vector<std::future<std::vector<std::int64_t>>> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async,
                                 [&, c] { return run_to_end(ask_in_turn(*db, c, kJobs, &ran_on, &seen)); }));
  }
  for (int c = 0; c < kCallers; ++c) {
    const auto answers = callers[static_cast<std::size_t>(c)].get();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], c * 1000 + i);
  }
  EXPECT_GE(ran_on.size(), 1u);
  EXPECT_LE(ran_on.size(), 2u);  // the executor's threads only
  EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
  EXPECT_EQ(db->in_use(), 0u);
}

// ---- how a transaction ends ----

enum class Ending { Succeeds, Refuses, Throws };

struct EndingCase {
  const char* name;
  Ending ending;
  std::int64_t rows_after;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

asio::awaitable<std::expected<std::int64_t, DbError>> insert_then_end(Database db, Ending ending) {
  auto work = [ending](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto inserted = c.execute("INSERT INTO t (x) VALUES (?)", 1);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (ending == Ending::Refuses) return std::unexpected(DbError::conflict("x 1"));
    if (ending == Ending::Throws) throw std::runtime_error("work failed");
    return *inserted;
  };
  co_return co_await db.transaction(work);
}

class TransactionEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(TransactionEnding, CommitsOnlyWhatSucceeded) {
  const auto& c = GetParam();
  TempDir dir;
  auto db = Database::open(dir.path / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));

  switch (c.ending) {
    case Ending::Succeeds: {
      auto r = run_to_end(insert_then_end(*db, c.ending));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, 1);
      break;
    }
    case Ending::Refuses: {
      auto r = run_to_end(insert_then_end(*db, c.ending));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Duplicate record: x 1");
      break;
    }
    case Ending::Throws:
      EXPECT_THROW(run_to_end(insert_then_end(*db, c.ending)), std::runtime_error);
      break;
  }
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t")->value_or(-1), c.rows_after);
  // The connection came back without an open transaction.
  auto open = db->with_connection(
      [](Connection& conn) -> std::expected<bool, DbError> { return conn.in_transaction(); });
  EXPECT_EQ(open.value_or(true), false);
  EXPECT_EQ(db->in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransactionEnding,
                         ::testing::Values(EndingCase{"succeeds", Ending::Succeeds, 1},
                                           EndingCase{"refuses", Ending::Refuses, 0},
                                           EndingCase{"throws", Ending::Throws, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether another connection can begin writing while the work has only read:
// a deferred BEGIN takes no lock until the first write; the default
// transaction holds the write lock from its start.
asio::awaitable<std::expected<bool, DbError>> read_then_let_another_write(
    Database db, std::optional<TransactionMode> mode) {
  auto work = [&db](Connection& c) -> std::expected<bool, DbError> {
    if (auto r = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"); !r)
      return std::unexpected(r.error());
    ConnectOptions other_options;
    other_options.path = db.path();
    other_options.busy_timeout = 0ms;
    auto other = Connection::open(other_options);
    if (!other) return std::unexpected(other.error());
    const bool other_began = other->execute_script("BEGIN IMMEDIATE").has_value();
    return other_began;
  };
  if (mode) co_return co_await db.transaction(work, *mode);
  co_return co_await db.transaction(work);
}

TEST(DatabaseExecutor, TransactionTakesTheWriteLockAtItsStartUnlessDeferred) {
  struct Case {
    const char* name;
    std::optional<TransactionMode> mode;
    bool other_begins;
  };
  const Case cases[] = {
      {"default", std::nullopt, false},
      {"immediate", TransactionMode::Immediate, false},
      {"deferred", TransactionMode::Deferred, true},
  };
  TempDir dir;
  auto db = Database::open(dir.path / "d.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other_began = run_to_end(read_then_let_another_write(*db, c.mode));
    ASSERT_TRUE(other_began) << other_began.error().to_string();
    EXPECT_EQ(*other_began, c.other_begins);
  }
}

// ---- closing with work in flight ----

// A work that holds its connection until `release` is set.
asio::awaitable<std::expected<std::int64_t, DbError>> hold_connection(Database db,
                                                                      std::shared_future<void> release,
                                                                      std::atomic<bool>* entered) {
  auto work = [&release, entered](Connection& c) {
    entered->store(true);
    release.wait();
    return c.execute("INSERT INTO t (x) VALUES (?)", 1);
  };
  co_return co_await db.run(work);
}

asio::awaitable<std::expected<std::int64_t, DbError>> count_rows(Database db) {
  auto work = [](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto n = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
    if (!n) return std::unexpected(std::move(n.error()));
    return n->value_or(0);
  };
  co_return co_await db.run(work);
}

struct StuckWork {
  std::promise<void> release;
  std::atomic<bool> entered{false};
  std::future<std::expected<std::int64_t, DbError>> result;

  explicit StuckWork(const Database& db) {
    result = std::async(std::launch::async, [this, db, released = release.get_future().share()] {
      return run_to_end(hold_connection(db, released, &entered));
    });
  }
};

constexpr const char* kClosedText =
    "Database query failed: attempted to acquire a connection on a closed pool";

TEST(DatabaseClose, WaitsForWorkInFlightAndRefusesNewWorkAtOnce) {
  TempDir dir;
  auto db = Database::open(dir.path / "c.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
  StuckWork stuck(*db);
  ASSERT_TRUE(eventually([&] { return stuck.entered.load(); }));

  auto closing = std::async(std::launch::async, [&] { db->close(); });
  ASSERT_TRUE(eventually([&] { return db->is_closed(); }));
  auto late = run_to_end(count_rows(*db));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), kClosedText);
  auto late_sync = db->query_scalar<std::int64_t>("SELECT 1");
  ASSERT_FALSE(late_sync);
  EXPECT_EQ(late_sync.error().to_string(), kClosedText);
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);  // the work still holds its connection

  stuck.release.set_value();
  closing.get();
  auto done = stuck.result.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(db->size(), 0u);
  db->close();  // a second close does nothing
}

// ---- a caller whose context goes while its work runs ----

// An executor over an io_context that counts every use made of it (copy,
// end, execute) once the test has declared its context destroyed.
struct ExecutorUses {
  std::atomic<bool> context_gone{false};
  std::atomic<int> after_gone{0};
};

class WatchedExecutor {
 public:
  WatchedExecutor(asio::io_context& context, std::shared_ptr<ExecutorUses> uses)
      : context_(&context), uses_(std::move(uses)) {}
  WatchedExecutor(const WatchedExecutor& other) noexcept : context_(other.context_), uses_(other.uses_) {
    gone();
  }
  WatchedExecutor& operator=(const WatchedExecutor& other) noexcept {
    context_ = other.context_;
    uses_ = other.uses_;
    gone();
    return *this;
  }
  ~WatchedExecutor() { gone(); }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  WatchedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (gone()) return;
    asio::require(context_->get_executor(), asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  bool operator==(const WatchedExecutor& other) const noexcept { return context_ == other.context_; }

 private:
  bool gone() const noexcept {
    if (!uses_->context_gone) return false;
    ++uses_->after_gone;
    return true;
  }

  asio::io_context* context_;
  std::shared_ptr<ExecutorUses> uses_;
};

asio::awaitable<void> insert_when_released(Database db, bool grouped, std::shared_future<void> release,
                                           std::atomic<bool>* entered, std::atomic<bool>* resumed) {
  auto work = [&release, entered](Connection& c) {
    entered->store(true);
    release.wait();
    return c.execute("INSERT INTO t (x) VALUES (?)", 1);
  };
  if (grouped) {
    (void)co_await db.grouped(work);
  } else {
    (void)co_await db.run(work);
  }
  resumed->store(true);
}

// A caller whose context is destroyed while its work runs (a runtime that a
// fixture drops before the database): the work still ends, and then neither
// resumes the caller nor destroys anything of that context; a plain work
// and a grouped one alike.
TEST(DatabaseExecutor, AWorkOutlivingItsCallersContextLeavesThatContextAlone) {
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped" : "plain");
    TempDir dir;
    auto db = Database::open(dir.path / "g.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
    auto uses = std::make_shared<ExecutorUses>();
    std::promise<void> release;
    std::atomic<bool> entered{false};
    std::atomic<bool> resumed{false};
    auto context = std::make_unique<asio::io_context>();
    asio::co_spawn(asio::any_io_executor(WatchedExecutor(*context, uses)),
                   insert_when_released(*db, grouped, release.get_future().share(), &entered, &resumed),
                   asio::detached);
    context->poll();  // until the caller waits for its work
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    context.reset();
    uses->context_gone = true;
    release.set_value();
    db->close();  // waits for the work
    EXPECT_FALSE(resumed.load());
    EXPECT_EQ(uses->after_gone.load(), 0);
  }
}

// A close in the middle of a burst from several callers: every job either
// ran (its answer is right) or was refused as closed; none is left waiting,
// and the close returns once the jobs it let in are done.
asio::awaitable<std::pair<int, int>> keep_asking(Database db, std::atomic<int>* asked) {
  int answered = 0;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    auto work = [i](Connection& c) { return c.query_scalar<std::int64_t>("SELECT ?", i); };
    auto answer = co_await db.run(work);
    asked->fetch_add(1);
    if (answer) {
      EXPECT_EQ(answer->value_or(-1), i);
      ++answered;
    } else {
      EXPECT_EQ(answer.error().to_string(), kClosedText);
      ++refused;
    }
  }
  co_return std::pair{answered, refused};
}

TEST(DatabaseClose, ACloseDuringABurstLetsEveryJobRunOrRefusesIt) {
  TempDir dir;
  auto db = open_with_two_threads(dir.path / "b.db");
  ASSERT_TRUE(db);
  std::atomic<int> asked{0};
  std::vector<std::future<std::pair<int, int>>> callers;
  callers.reserve(4);
  for (int c = 0; c < 4; ++c) {
    callers.push_back(std::async(std::launch::async, [&] { return run_to_end(keep_asking(*db, &asked)); }));
  }
  ASSERT_TRUE(eventually([&] { return asked.load() >= 200; }));
  db->close();
  int answered = 0;
  int refused = 0;
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller was left waiting";
    const auto [a, r] = caller.get();
    answered += a;
    refused += r;
  }
  EXPECT_EQ(answered + refused, 1600);
  EXPECT_GE(answered, 200);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(db->size(), 0u);
}

TEST(DatabaseClose, GivesUpOnAStuckWorkAfterItsTimeLimitAndSaysWhatItLeft) {
  TempDir dir;
  LogCapture log;
  PoolOptions options;
  options.close_timeout = 50ms;
  auto db = Database::open(dir.path / "s.db", options);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
  StuckWork stuck(*db);
  ASSERT_TRUE(eventually([&] { return stuck.entered.load(); }));

  db->close();  // returns although the work still runs
  EXPECT_EQ(stuck.result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(log.count("Database closed with work still running connections_lent=1 jobs_pending=1"), 1)
      << log.text();

  // The work ends later; its caller gets the result and its connection is closed.
  stuck.release.set_value();
  auto done = stuck.result.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(eventually([&] { return db->size() == 0; }));
  auto late = run_to_end(count_rows(*db));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), kClosedText);
}

}  // namespace
}  // namespace mirbex::db
