/*
 * Turns SQLite connections and prepared statements into owning handles whose failures come back as
 * DbError. Connection::open sets a new connection up, and prepare lends out a statement from that
 * connection's cache or compiles one. The Statement handle binds and steps it, and gives it back
 * when it is destroyed. Both sides share the connection's Impl: a handle marks its cache slot as
 * free, and eviction passes over slots still marked in use. None of this takes a lock, so a
 * connection and its statements belong to one thread at a time.
 */
#include "mirbex/db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "database/functions.hpp"
#include "database/sql_error.hpp"
#include "database/wal_gather.hpp"

namespace mirbex::db {

// One cached prepared statement. `in_use` is set while a Statement handle
// refers to it; entries are kept in least-recently-used order.
struct Statement::CacheSlot {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct Connection::Impl {
  sqlite3* db = nullptr;
  std::size_t capacity = 100;
  // A list, because its nodes keep their address when moved or when others are erased: the index
  // and the lent Statement handles both point into them.
  std::list<Statement::CacheSlot> cache;  // front = most recently used
  // Lookup by SQL text; the keys view the text held by the list nodes.
  std::unordered_multimap<std::string_view, std::list<Statement::CacheSlot>::iterator> index;
  // The pool measures a connection's maximum lifetime from here.
  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();

  // Also runs when open() fails half-way, since SQLite usually hands out a handle even then and it
  // must be closed.
  ~Impl() {
    for (auto& slot : cache) sqlite3_finalize(slot.stmt);
    cache.clear();
    // With an uncached statement still alive, close_v2 puts the real close off until that
    // statement is finalized.
    if (db != nullptr) sqlite3_close_v2(db);
  }

  SqlError error(int rc) const { return detail::sql_error(db, rc); }

  // Evicts least recently used statements that are not in use until there is room for one more.
  void make_room() {
    // With capacity 3 and A, B, C cached (C oldest but in use), C is passed over, B is evicted and
    // the walk stops at size 2. If all three are in use it reaches the front with the size still
    // 3, which prepare() checks for.
    for (auto it = cache.end(); cache.size() >= capacity && it != cache.begin();) {
      --it;
      if (!it->in_use) {
        // The same SQL can be cached more than once, so the entry is matched by iterator. It
        // leaves the index before the node is erased, because its key views the node's text.
        auto [first, last] = index.equal_range(it->sql);
        for (auto e = first; e != last; ++e) {
          if (e->second == it) {
            index.erase(e);
            break;
          }
        }
        sqlite3_finalize(it->stmt);
        it = cache.erase(it);
      }
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Only the pointer to Impl moves, so cache slots held by statements stay where they are.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, DbError> Connection::open(const ConnectOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->capacity = options.statement_cache_capacity;
  // NOMUTEX drops SQLite's own lock per connection, so callers must keep two threads off it.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  // Read-only wins: create_if_missing has no effect with it.
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  }
  const std::string path = options.path.string();
  // Through the layer that writes a commit's log frames in one call.
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, detail::wal_gathering_vfs());
  if (rc != SQLITE_OK) return std::unexpected(DbError(impl->error(rc)));
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, static_cast<int>(options.busy_timeout.count()));
  if (rc = detail::register_functions(impl->db); rc != SQLITE_OK)
    return std::unexpected(DbError(impl->error(rc)));

  Connection conn(std::move(impl));
  // Settings made on every new connection; the first statement also reads the
  // file header, so a foreign file fails here.
  if (options.wal) {
    auto mode = conn.query_scalar<std::string>("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
  } else {
    // SQLite opens files lazily; reading the schema version forces the header to be read when no
    // switch to WAL does so.
    auto probe = conn.query_scalar<std::int64_t>("PRAGMA schema_version");
    if (!probe) return std::unexpected(std::move(probe.error()));
  }
  // SQLite keeps this setting per connection, not in the file.
  if (options.foreign_keys) {
    if (auto r = conn.execute_script("PRAGMA foreign_keys = ON"); !r)
      return std::unexpected(std::move(r.error()));
  }
  // What a write keeps aside until it ends (the journal of each savepoint a
  // group of works opens, temporary tables) stays in memory: past 64 KiB it
  // went to a file created in the temporary folder, filled and deleted at
  // every large group's commit, which grew the cost of each message when
  // many chats took turns at once.
  if (auto r = conn.execute_script("PRAGMA temp_store = MEMORY"); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

// Finds a free cached statement by its exact text. While the cached one is lent out, the same text
// is compiled again, so two handles never share a cursor or bindings.
std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  auto& cache = impl_->cache;
  auto [first, last] = impl_->index.equal_range(sql);
  for (auto e = first; e != last; ++e) {
    auto it = e->second;
    if (!it->in_use) {
      cache.splice(cache.begin(), cache, it);  // iterators stay valid
      it->in_use = true;
      return Statement(this, it->stmt, &*it);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError(impl_->error(rc)));
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (stmt == nullptr) return std::unexpected(DbError::query("statement is empty"));
  if (impl_->capacity == 0) return Statement(this, stmt, nullptr);
  impl_->make_room();
  // A null slot makes release() finalize the statement instead of keeping it.
  if (cache.size() >= impl_->capacity) return Statement(this, stmt, nullptr);  // every cached one is in use
  cache.push_front(Statement::CacheSlot{std::string(sql), stmt, true});
  // The key views the node's own copy; the caller's text may be gone after this call.
  impl_->index.emplace(std::string_view(cache.front().sql), cache.begin());
  return Statement(this, stmt, &cache.front());
}

// Runs several statements in turn and stops at the first error; what earlier ones did is not
// undone here. The copy supplies the terminating NUL that sqlite3_exec needs.
std::expected<void, DbError> Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    SqlError e = impl_->error(rc);
    if (errmsg != nullptr) e.message = errmsg;
    sqlite3_free(errmsg);
    return std::unexpected(DbError(std::move(e)));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(impl_->db); }
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(impl_->db); }
// Counts since the connection was opened; the pool compares it at lending and at return to tell
// whether the borrower wrote.
std::int64_t Connection::total_changes() const noexcept { return sqlite3_total_changes64(impl_->db); }
// Also turns false when SQLite ends a transaction by itself after an error.
bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(impl_->db) == 0; }

bool Connection::ping() noexcept {
  auto v = query_scalar<std::int64_t>("SELECT 1");
  return v.has_value() && v->has_value() && **v == 1;
}

std::chrono::steady_clock::time_point Connection::opened_at() const noexcept { return impl_->opened_at; }
std::size_t Connection::cached_statement_count() const noexcept { return impl_->cache.size(); }
sqlite3* Connection::raw() const noexcept { return impl_->db; }
SqlError Connection::last_error(int rc) const { return impl_->error(rc); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// The reset ends any read still under way, and clearing the bindings keeps one user's values from
// reaching the next. A moved-from handle has no statement and returns at once.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (slot_ != nullptr) {
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  owner_ = nullptr;
}

namespace {
std::expected<void, DbError> bind_result(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return std::unexpected(DbError::query("bind parameter index out of range"));
  return std::unexpected(DbError(detail::sql_error(sqlite3_db_handle(stmt), rc)));
}
}  // namespace

// Binding works only before the first step or after a reset; SQLite refuses it on a running
// statement.
std::expected<void, DbError> Statement::bind(int index, Null) {
  return bind_result(stmt_, sqlite3_bind_null(stmt_, index));
}
std::expected<void, DbError> Statement::bind(int index, std::int64_t value) {
  return bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value));
}
std::expected<void, DbError> Statement::bind(int index, double value) {
  return bind_result(stmt_, sqlite3_bind_double(stmt_, index, value));
}
std::expected<void, DbError> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go right after the
  // call.
  return bind_result(
      stmt_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
std::expected<void, DbError> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length BLOB is bound as an empty BLOB, not as NULL.
  if (blob.empty()) return bind_result(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_result(stmt_, sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

std::expected<bool, DbError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, while the connection still describes this failure.
  SqlError e = detail::sql_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(DbError(std::move(e)));
}

std::expected<std::int64_t, DbError> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // A statement that is no INSERT, UPDATE or DELETE leaves SQLite's count alone: a COMMIT after an
  // UPDATE of 3 rows returns 3 as well.
  std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  // Bindings are kept, so the statement can be executed again with the same values.
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset(bool clear_bindings) noexcept {
  sqlite3_reset(stmt_);
  if (clear_bindings) sqlite3_clear_bindings(stmt_);
}

// This is the highest position, not the number of distinct ones: a lone "?5" gives 5.
int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

std::expected<int, DbError> Statement::parameter_index(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  // Positions start at 1, so 0 means not found. The prefix is part of the name: ":id" matches
  // where "id" does not.
  if (index == 0) return std::unexpected(DbError::query(fmt::format("no parameter named {}", name)));
  return index;
}

std::string_view Statement::sql() const noexcept {
  const char* s = sqlite3_sql(stmt_);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

}  // namespace mirbex::db
