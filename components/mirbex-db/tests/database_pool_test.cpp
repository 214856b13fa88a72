// The pool, connections, statements, transactions, row decoding and errors,
// on real SQLite files in temporary folders.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"

namespace mirbex::db {
namespace {
using common::testing::TempDir;
using common::testing::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WAL mode is stored in the database file, but foreign_keys and wal_autocheckpoint are settings of
// a single SQLite connection. Each connection the pool opens has to set them again, so looking at
// the first one alone would prove little.
TEST(DatabasePool, OpenCreatesTheFileAndEveryConnectionHasWalAndForeignKeys) {
  TempDir dir;
  const auto path = dir.path / "new.db";
  ASSERT_FALSE(fs::exists(path));
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(fs::exists(path));

  // Hold several connections at once so that more than one is opened.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = detail::acquire(*db);
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  for (auto& c : held) {
    EXPECT_EQ(c->query_scalar<std::string>("PRAGMA journal_mode")->value_or(""), "wal");
    EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys")->value_or(0), 1);
    // The log is checkpointed by the pool, never inside a commit (its
    // busy timeout is the pool's own handler, which SQLite does not report).
    EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA wal_autocheckpoint")->value_or(-1), 0);
  }
  // Lent and open connections are counted apart: with three held, in_use() is 3. Clearing the
  // vector hands them back, so in_use() drops to 0 while size() stays 3, because a returned
  // connection is kept open for the next borrower.
  EXPECT_EQ(db->in_use(), 3u);
  held.clear();
  EXPECT_EQ(db->in_use(), 0u);
  EXPECT_EQ(db->size(), 3u);
}

// SQLite cannot open a folder as a database file. The failure comes back as a value from open(),
// and its kind is Query, not Init, so callers that sort errors by kind must expect it there.
TEST(DatabasePool, OpeningAFolderFailsAsQuery) {
  TempDir dir;
  auto db = Database::open(dir.path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is_query());
  EXPECT_NE(db.error().to_string().find("Database query failed: "), std::string::npos);
}

TEST(DatabasePool, SixthBorrowerWaitsAndTimesOut) {
  TempDir dir;
  PoolOptions options;
  // The short timeout keeps the failing borrow quick. max_connections is left at its default, so
  // the five loans below also pin that default: a larger one would let the sixth borrow succeed.
  options.acquire_timeout = 200ms;
  auto db = Database::open(dir.path / "p.db", options);
  ASSERT_TRUE(db);
  std::vector<PooledConnection> lent;
  for (int i = 0; i < 5; ++i) {
    auto c = detail::acquire(*db);
    ASSERT_TRUE(c) << c.error().to_string();
    lent.push_back(std::move(*c));
  }
  // query_scalar borrows a connection for itself, so with all five lent it gives up after 200 ms,
  // before any SQL runs, and the pool's error comes back through the query's own result.
  auto sixth = db->query_scalar<std::int64_t>("SELECT 1");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().to_string(),
            "Database query failed: pool timed out while waiting for an open connection");

  // A waiter is served as soon as a connection comes back.
  auto waiter = std::async(std::launch::async, [&] { return detail::acquire(*db).has_value(); });
  // The waiter may or may not have queued by the time this loan ends. Either way it gets the
  // returned connection, and because the lambda keeps only a bool, its own loan ends inside its
  // thread.
  lent.pop_back();
  EXPECT_TRUE(waiter.get());
}

TEST(DatabasePool, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  PoolOptions options;
  // With a single connection the waiters can only be served one at a time, which makes the order
  // they record the order the pool chose.
  options.max_connections = 1;
  auto db = Database::open(dir.path / "fifo.db", options);
  ASSERT_TRUE(db);
  auto held = detail::acquire(*db);
  ASSERT_TRUE(held);

  std::mutex m;
  std::vector<int> order;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Start the waiters one after the other: each is queued before the next starts.
    threads.emplace_back([&, i] {
      started.fetch_add(1);
      // `c` is declared before the lock, so it is destroyed after it: a thread records its number
      // and frees the mutex before its connection goes back. Swapping the two lines' order would
      // still lock correctly, but returning the connection before the push would let the next
      // waiter record itself first.
      auto c = detail::acquire(*db);
      ASSERT_TRUE(c);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // Waiting for the queue length, not just for the thread to start, is what fixes the arrival
    // order: thread 2 is created only once waiting() has reached 2.
    ASSERT_TRUE(wait_until([&] { return db->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Assigning an error destroys the PooledConnection inside `held`. That returns the only
  // connection and sets off the chain: each waiter in turn is served, records itself and passes
  // the connection on.
  held = std::unexpected(DbError::query("released"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DatabasePool, SynchronousTransactionsCommitRollBackAndRollBackWhenDropped) {
  TempDir dir;
  auto db = Database::open(dir.path / "tx.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER NOT NULL)"));

  // A work's own value passes through the commit to the caller: 7 comes back only when the insert
  // and the commit both succeeded.
  auto ok = db->with_transaction([](Connection& c) -> std::expected<int, DbError> {
    if (auto r = c.execute("INSERT INTO t (x) VALUES (?)", 1); !r) return std::unexpected(r.error());
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // The insert of 2 succeeds before the NULL one fails, so its absence at the end shows that the
  // whole transaction was undone, not just the failing statement. The work's error reaches the
  // caller unchanged.
  auto failed = db->with_transaction([](Connection& c) -> std::expected<void, DbError> {
    if (auto r = c.execute("INSERT INTO t (x) VALUES (?)", 2); !r) return std::unexpected(r.error());
    auto bad = c.execute("INSERT INTO t (x) VALUES (?)", null);  // NOT NULL fails
    if (!bad) return std::unexpected(bad.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("NOT NULL constraint failed: t.x"), std::string::npos);

  // This work reports success, so no error path triggers the rollback. Only the destruction of
  // `tx` without a commit can remove row 3.
  auto dropped = db->with_connection([](Connection& c) -> std::expected<void, DbError> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = tx->conn().execute("INSERT INTO t (x) VALUES (?)", 3); !r) return std::unexpected(r.error());
    return {};
  });  // the transaction was dropped unfinished: rolled back
  ASSERT_TRUE(dropped);

  auto rows =
      db->fetch_all("SELECT x FROM t ORDER BY x", [](const Row& r) { return r.get<std::int64_t>("x"); });
  ASSERT_TRUE(rows);
  // Of the three inserted values 1, 2 and 3, only the committed one is left.
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(db->in_use(), 0u);
}

// A redoable transaction commits without a sync of the log (SQLite's
// synchronous NORMAL inside it) and keeps what it wrote; however it ends
// (committed, refused, thrown), the connection syncs every later commit
// again (FULL), as an immediate transaction's does throughout.
TEST(DatabasePool, ARedoableTransactionCommitsUnsyncedAndTheConnectionSyncsAgainAfterIt) {
  enum class End { Commit, Refuse, Throw };
  struct Case {
    TransactionMode mode;
    End end;
    std::int64_t synchronous_inside;
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {TransactionMode::Immediate, End::Commit, 2, 1},
      {TransactionMode::Redoable, End::Commit, 1, 1},
      {TransactionMode::Redoable, End::Refuse, 1, 0},
      {TransactionMode::Redoable, End::Throw, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << static_cast<int>(c.mode) << " end " << static_cast<int>(c.end));
    TempDir dir;
    PoolOptions options;
    options.max_connections = 1;  // every work below gets the one connection
    auto db = Database::open(dir.path / "redo.db", options);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER NOT NULL)"));
    std::int64_t inside = -1;
    const auto work = [&](Connection& conn) -> std::expected<void, DbError> {
      inside = conn.query_scalar<std::int64_t>("PRAGMA synchronous")->value_or(-1);
      if (auto r = conn.execute("INSERT INTO t (x) VALUES (1)"); !r) return std::unexpected(r.error());
      // Both failing ends come after the insert, so a count of 0 afterwards means that the row was
      // written and then rolled back.
      if (c.end == End::Throw) throw std::runtime_error("the work threw");
      if (c.end == End::Refuse) return std::unexpected(DbError::conflict("refused"));
      return {};
    };
    if (c.end == End::Throw) {
      // The exception leaves with_transaction as it was thrown instead of being turned into a
      // DbError, and the checks below still expect the rollback and the restored setting.
      EXPECT_THROW((void)db->with_transaction(work, c.mode), std::runtime_error);
    } else {
      EXPECT_EQ(db->with_transaction(work, c.mode).has_value(), c.end == End::Commit);
    }
    EXPECT_EQ(inside, c.synchronous_inside);
    EXPECT_EQ(db->query_scalar<std::int64_t>("PRAGMA synchronous")->value_or(-1), 2);
    EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT count(*) FROM t")->value_or(-1), c.rows_after);
    EXPECT_EQ(db->size(), 1u);
  }
}

TEST(DatabasePool, ConnectionReturnedInsideATransactionIsRolledBack) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  auto db = Database::open(dir.path / "r.db", options);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
  {
    // The inner scope returns the connection while its BEGIN is still open. The script runs
    // outside Transaction, so no destructor of that type ends it, and the cleanup is left to the
    // pool.
    auto c = detail::acquire(*db);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script("BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto c = detail::acquire(*db);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  // The table was created in autocommit mode before the BEGIN, so the count can be read. It would
  // be 1 if the next borrower had inherited the open transaction.
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t")->value_or(-1), 0);
}

TEST(DatabasePool, OldAndIdleConnectionsAreRetired) {
  TempDir dir;
  {
    PoolOptions options;
    options.max_lifetime = 0ms;  // every connection is too old once used
    auto db = Database::open(dir.path / "life.db", options);
    ASSERT_TRUE(db);
    // Lifetime is checked when a connection comes back: the one open() used is already closed, so
    // size() is 0, and the next statement has to open its own and lose it the same way.
    EXPECT_EQ(db->size(), 0u);
    ASSERT_TRUE(db->execute("CREATE TABLE t (x)"));
    EXPECT_EQ(db->size(), 0u);
  }
  {
    PoolOptions options;
    options.idle_timeout = 0ms;  // an idle connection is closed before the next borrow
    auto db = Database::open(dir.path / "idle.db", options);
    ASSERT_TRUE(db);
    // Unlike the lifetime, the idle limit does not act on return: the connection from open() still
    // counts until the next borrow replaces it.
    EXPECT_EQ(db->size(), 1u);
    const auto after_open = std::chrono::steady_clock::now();
    auto c = detail::acquire(*db);
    ASSERT_TRUE(c);
    EXPECT_EQ(db->size(), 1u);
    // size() is 1 before and after the borrow, so it cannot tell a kept connection from a replaced
    // one. The opening time can.
    EXPECT_GE((*c)->opened_at(), after_open);  // not the connection opened by Database::open
  }
}

// The connection's page cache misses so far (and the count is reset).
int cache_misses(Connection& c) {
  int current = 0;
  int highest = 0;
  // The final 1 asks SQLite to reset the counter. `highest` is needed by the call but carries
  // nothing for this counter.
  sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  return current;
}

// SQLite drops a connection's page cache when another connection committed
// since its last read: after a write the pool lends the writer (whose cache
// holds its own commit) before a connection returned later whose cache went
// stale, and without writes the most recently returned one.
TEST(DatabasePool, TheConnectionWhoseCacheSawTheLastWriteIsLentFirst) {
  TempDir dir;
  auto db = Database::open(dir.path / "warm.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('a'), ('b')"));
  auto read_all = [](Connection& c) { return c.query_scalar<std::int64_t>("SELECT count(*) FROM t"); };

  // The raw handle serves as the connection's identity and is only compared, never used, after the
  // loan has ended.
  sqlite3* writer = nullptr;
  {
    auto reader = detail::acquire(*db);
    auto writing = detail::acquire(*db);
    ASSERT_TRUE(reader && writing);
    ASSERT_TRUE(read_all(reader->get()));  // both have the table's pages cached
    ASSERT_TRUE(read_all(writing->get()));
    writer = writing->get().raw();
    ASSERT_TRUE(writing->get().execute("INSERT INTO t (v) VALUES ('c')"));
    // Moving the loan into an optional lets reset() return it at a chosen moment. Otherwise both
    // would go back at the end of the scope, in reverse order of declaration.
    std::optional<PooledConnection> first(std::move(*writing));
    first.reset();  // the writer goes back first, the stale reader last
  }
  auto next = detail::acquire(*db);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get().raw(), writer);
  (void)cache_misses(next->get());
  // The count of 3 shows that the writer sees its own commit, and the zero misses below show that
  // it answered from the pages it already had.
  EXPECT_EQ(read_all(next->get())->value_or(0), 3);
  EXPECT_EQ(cache_misses(next->get()), 0) << "the lent connection had to read its pages again";
  sqlite3* last = nullptr;
  {
    // With the writer held here, the second borrow gets the stale reader. Its read brings its
    // cache up to date, so both are current when they return, and the order of return alone
    // decides who is lent next.
    std::optional<PooledConnection> held(std::move(*next));
    auto other = detail::acquire(*db);
    ASSERT_TRUE(other);
    ASSERT_TRUE(read_all(other->get()));
    last = other->get().raw();
    held.reset();  // no write in between: the one returned last is lent
  }
  auto again = detail::acquire(*db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get().raw(), last);
}

// A reader lent after a commit drops its cache and holds only what it read
// since: a read gets it (returned last, current), but work in a transaction
// gets the writer of that commit, whose cache holds the pages it wrote.
TEST(DatabasePool, ATransactionGetsTheLastWriterBeforeAReaderThatBeganAfterIt) {
  TempDir dir;
  auto db = Database::open(dir.path / "writer.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(db->execute("CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('a'), ('b')"));
  ASSERT_TRUE(db->execute("INSERT INTO u (v) VALUES ('x')"));

  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  {
    std::optional<PooledConnection> w(std::move(*detail::acquire(*db)));
    std::optional<PooledConnection> r(std::move(*detail::acquire(*db)));
    ASSERT_TRUE(w->get().query_scalar<std::int64_t>("SELECT count(*) FROM t"));
    writer = w->get().raw();
    reader = r->get().raw();
    ASSERT_NE(writer, reader);
    ASSERT_TRUE(w->get().execute("INSERT INTO t (v) VALUES ('c')"));
    r.reset();
    w.reset();  // the writer is returned last: idle = [reader, writer]
  }
  {
    // The writer is lent (current, most recent) and held; the reader, stale,
    // is lent for a read of u only and returned after it.
    std::optional<PooledConnection> w(std::move(*detail::acquire(*db)));
    // The two handle checks in this block pin the premise of the test: if the loans came out the
    // other way round, the final checks would speak about the wrong connections.
    ASSERT_EQ(w->get().raw(), writer);
    std::optional<PooledConnection> r(std::move(*detail::acquire(*db)));
    ASSERT_EQ(r->get().raw(), reader);
    // Reading only u makes the reader current without loading the rows of t. An insert into t
    // through it would have to fetch pages, which the miss count at the end would show.
    ASSERT_TRUE(r->get().query_scalar<std::int64_t>("SELECT count(*) FROM u"));
    w.reset();
    r.reset();  // idle = [writer, reader], both current
  }
  {
    // The scope gives the reader back before the next borrow, so the idle order is again [writer,
    // reader] and both borrows choose from the same state.
    auto read = detail::acquire(*db);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get().raw(), reader) << "a read gets the one returned last";
  }
  // The second argument marks the borrow as meant for a transaction. It is the only difference
  // from the borrow above, yet the other connection is lent.
  auto tx = detail::acquire(*db, true);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->get().raw(), writer) << "a transaction gets the writer of the last commit";
  (void)cache_misses(tx->get());
  ASSERT_TRUE(tx->get().execute("INSERT INTO t (v) VALUES ('d')"));
  EXPECT_EQ(cache_misses(tx->get()), 0) << "the lent connection had to read its pages again";
}

TEST(DatabasePool, StatementCacheKeepsAtMostItsCapacity) {
  TempDir dir;
  auto db = Database::open(dir.path / "s.db");
  ASSERT_TRUE(db);
  auto c = detail::acquire(*db);
  ASSERT_TRUE(c);
  // Each pass has its own SQL text, so 150 statements go through a cache that ends at 100: the
  // other 50 must have been dropped.
  for (int i = 0; i < 150; ++i) {
    auto v = (*c)->query_scalar<std::int64_t>("SELECT " + std::to_string(i));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value_or(-1), i);
  }
  EXPECT_EQ((*c)->cached_statement_count(), 100u);
  // The same text is served again (and the same statement can be nested: a second copy is prepared).
  auto a = (*c)->prepare("SELECT 149");
  // `a` is still in use here. Handing out the same statement twice would let one user reset or
  // rebind it under the other, hence the second copy.
  auto b = (*c)->prepare("SELECT 149");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->raw(), b->raw());
}

TEST(DatabasePool, ParametersAreBoundNeverSpliced) {
  TempDir dir;
  auto db = Database::open(dir.path / "b.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (s TEXT, i INTEGER, d REAL, b BLOB, f INTEGER, o TEXT)"));
  // Spliced into the INSERT, the quote would end the literal and the rest would run as SQL. Bound,
  // it is plain text and must read back character for character.
  const std::string hostile = "x'); DROP TABLE t; --";
  // The values are picked for what a careless path would lose: the blob starts with a zero byte,
  // which would end a C string, and 1 << 40 does not fit in 32 bits. The empty optional is stored
  // as NULL.
  const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", hostile, std::int64_t{1} << 40, 2.5,
                          blob, true, std::optional<std::string>{}));
  auto c = detail::acquire(*db);
  ASSERT_TRUE(c);
  auto st = (*c)->prepare("SELECT * FROM t WHERE s = :s");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(":s", hostile));
  ASSERT_TRUE(*st->step());
  Row row = st->row();
  EXPECT_EQ(*row.get<std::string>("s"), hostile);
  EXPECT_EQ(*row.get<std::int64_t>("i"), std::int64_t{1} << 40);
  EXPECT_EQ(*row.get<double>("d"), 2.5);
  EXPECT_EQ(*row.get<std::vector<std::uint8_t>>("b"), blob);
  EXPECT_EQ(*row.get<bool>("f"), true);
  EXPECT_EQ(*row.get<std::optional<std::string>>("o"), std::nullopt);
  EXPECT_FALSE(st->bind(":missing", 1));
}

// ---- Row decoding ----

struct DecodeCase {
  const char* name;
  const char* select;  // one row, column "c"
  // Hides the decoded type behind text, so cases for different C++ types fit in one table and
  // share one test body.
  std::function<std::expected<std::string, DbError>(const Row&)> read;
  const char* expected;        // the value as text, when it decodes
  // Exactly one of this and `expected` is set in a case. The test branches on this field being
  // null, so a case with neither would compare against a null string.
  const char* error_fragment;  // or a fragment of the Query error text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails,
// instead of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::function<std::expected<std::string, DbError>(const Row&)> reader(const char* column = "c") {
  return [column](const Row& r) -> std::expected<std::string, DbError> {
    auto v = r.get<T>(column);
    if (!v) return std::unexpected(v.error());
    // Only one branch is compiled for each T. Strings and blobs, plain or optional, need branches
    // of their own because std::to_string does not accept them. They must stay ahead of the
    // general optional test, which would otherwise claim the optional ones and fail to compile.
    if constexpr (std::is_same_v<T, std::string>) {
      return *v;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return v->has_value() ? **v : std::string("<absent>");
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return std::to_string(v->size()) + " bytes";
    } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>) {
      return v->has_value() ? std::to_string((*v)->size()) + " bytes" : std::string("<absent>");
    } else if constexpr (std::is_same_v<T, double>) {
      return std::to_string(*v);
    } else if constexpr (requires {
                           v->has_value();
                           **v;
                         }) {
      // Any other optional lands here, recognised by has_value() and a second dereference. A bool
      // becomes "1" or "0", since std::to_string takes it as an integer.
      return v->has_value() ? std::to_string(**v) : std::string("<absent>");
    } else {
      return std::to_string(*v);
    }
  };
}

class RowDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RowDecode, ReadsByColumnName) {
  // Static, so all cases share one folder and one database. That works because they select
  // literals only and leave nothing behind for each other.
  static TempDir dir;
  static auto db = Database::open(dir.path / "rows.db");
  ASSERT_TRUE(db);
  const auto& c = GetParam();
  auto conn = detail::acquire(*db);
  ASSERT_TRUE(conn);
  auto st = conn->get().prepare(c.select);
  ASSERT_TRUE(st) << st.error().to_string();
  ASSERT_TRUE(*st->step());
  auto got = c.read(st->row());
  // Failures must be of the Query kind and contain the fragment, while successes must match the
  // text in full.
  if (c.error_fragment == nullptr) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().is_query());
    EXPECT_NE(got.error().to_string().find(c.error_fragment), std::string::npos) << got.error().to_string();
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
// change it. 4294967296 is 2^32, whose low 32 bits are all zero: plain truncation would yield 0
// instead of "out of range". Decoding widens INTEGER to double but refuses REAL as an integer,
// even though 1.75 could be cut to 1. The case names become part of the test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowDecode,
    ::testing::Values(
        DecodeCase{"text", "SELECT 1 AS other, 'hi' AS c", reader<std::string>(), "hi", nullptr},
        DecodeCase{"text_null", "SELECT NULL AS c", reader<std::string>(), nullptr,
                   "column \"c\": unexpected NULL"},
        DecodeCase{"opt_text_null", "SELECT NULL AS c", reader<std::optional<std::string>>(), "<absent>",
                   nullptr},
        DecodeCase{"text_from_int", "SELECT 5 AS c", reader<std::string>(), nullptr,
                   "column \"c\": expected TEXT, found INTEGER"},
        DecodeCase{"int", "SELECT 9007199254740993 AS c", reader<std::int64_t>(), "9007199254740993",
                   nullptr},
        DecodeCase{"int_from_real", "SELECT 1.75 AS c", reader<std::int64_t>(), nullptr,
                   "column \"c\": expected INTEGER, found REAL"},
        DecodeCase{"opt_int", "SELECT NULL AS c", reader<std::optional<std::int64_t>>(), "<absent>", nullptr},
        DecodeCase{"int32", "SELECT -7 AS c", reader<std::int32_t>(), "-7", nullptr},
        DecodeCase{"int32_range", "SELECT 4294967296 AS c", reader<std::int32_t>(), nullptr, "out of range"},
        DecodeCase{"bool_nonzero", "SELECT 2 AS c", reader<bool>(), "1", nullptr},
        DecodeCase{"bool_zero", "SELECT 0 AS c", reader<bool>(), "0", nullptr},
        DecodeCase{"opt_bool", "SELECT NULL AS c", reader<std::optional<bool>>(), "<absent>", nullptr},
        DecodeCase{"double_from_int", "SELECT 3 AS c", reader<double>(), "3.000000", nullptr},
        DecodeCase{"blob", "SELECT x'0001ff' AS c", reader<std::vector<std::uint8_t>>(), "3 bytes", nullptr},
        DecodeCase{"empty_blob", "SELECT x'' AS c", reader<std::vector<std::uint8_t>>(), "0 bytes", nullptr},
        DecodeCase{"blob_from_text", "SELECT 'ab' AS c", reader<std::vector<std::uint8_t>>(), nullptr,
                   "expected BLOB, found TEXT"},
        DecodeCase{"opt_blob", "SELECT NULL AS c", reader<std::optional<std::vector<std::uint8_t>>>(),
                   "<absent>", nullptr},
        DecodeCase{"missing", "SELECT 1 AS other", reader<std::int64_t>(), nullptr,
                   "no column found for name: c"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- DbError ----

TEST(DbErrorText, DisplayDebugAndSource) {
  struct Case {
    DbError error;
    const char* display;
    const char* debug;
    // True for the variants that wrap another error (SqlError, MigrateError), false for those that
    // hold only text. The loop ties it to source_chain(), which is empty exactly when there is no
    // source.
    bool has_source;
  };
  const Case cases[] = {
      {DbError(SqlError{19, 2067, "UNIQUE constraint failed: users.username"}),
       "Database query failed: (code: 2067) UNIQUE constraint failed: users.username",
       "Query(SqlError { code: 19, extended_code: 2067, message: \"UNIQUE constraint failed: "
       "users.username\" })",
       true},
      {DbError(MigrateError{MigrateError::Kind::VersionMissing, 33, std::nullopt}),
       "Migration failed: migration 33 was previously applied but is missing in the resolved migrations",
       "Migration(VersionMissing(33))", true},
      {DbError::not_found("conversation c1"), "Record not found: conversation c1",
       "NotFound(\"conversation c1\")", false},
      {DbError::conflict("provider p"), "Duplicate record: provider p", "Conflict(\"provider p\")", false},
      {DbError::init("disk"), "Database initialization failed: disk", "Init(\"disk\")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.has_source(), c.has_source);
    EXPECT_EQ(c.error.source_chain().empty(), !c.has_source);
  }
  // An SQLite extended code keeps the primary code in its low byte: 2067 is 8 * 256 + 19, so 19 is
  // its primary code. The display text shows the extended one, the debug text both.
  EXPECT_EQ(DbError(SqlError{19, 2067, "x"}).sqlite_extended_code(), 2067);
  // The chain runs from the outer cause to the inner one and leaves out the DbError's own
  // "Migration failed" text. The SQL error shows up twice, once inside the migration's message and
  // once as a link of its own.
  EXPECT_EQ(DbError(MigrateError{MigrateError::Kind::Execute, 4, SqlError{1, 1, "no such table: x"}})
                .source_chain(),
            (std::vector<std::string>{"while executing migration 4: (code: 1) no such table: x",
                                      "(code: 1) no such table: x"}));
  // The variants keep their order.
  EXPECT_EQ(static_cast<int>(DbError::init("x").kind()), 4);
  // Pins the first and last of these positions as numbers, so inserting or moving a variant
  // between them is noticed here.
  EXPECT_EQ(static_cast<int>(DbError::query("x").kind()), 0);
}

TEST(DbErrorText, InitErrorShowsStageThenError) {
  // The stage's text comes first, then the wrapped error exactly as DbError displays it, so the
  // message tells which step of start-up failed as well as why.
  DatabaseInitError e{DbError(SqlError{1, 1, "no such table: users"}), stage::kSeed};
  EXPECT_EQ(e.to_string(), "database.seed: Database query failed: (code: 1) no such table: users");
}

}  // namespace
}  // namespace mirbex::db
