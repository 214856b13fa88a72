#pragma once
// Errors of the database layer.
//
// `DbError` is the error of every database operation. Its five variants, in
// order: `Query` (anything SQLite or the pool reports), `Migration` (the
// migration runner), `NotFound`, `Conflict` and `Init`. `Query` and
// `Migration` wrap their cause and convert implicitly from it, so code that
// calls the SQL layer simply propagates its failures.
//
// At the HTTP boundary a `DbError` becomes an `ApiError` through
// `db_error_to_api_error`, one table for every route; `api_error` and
// `api_result` are its short forms for handlers.
//
// `DatabaseInitError` is a start-up failure: a `DbError` and the stage in which
// it happened ("database.open", "database.seed", "database.recovery",
// "database.schema_repair", "database.migration", "database.newer_than_app").

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/store_fault.hpp"

namespace mirbex::common {
class ApiError;
}

namespace mirbex::db {

// An error reported by SQLite or by the connection pool.
struct SqlError {
  int code = 0;           // primary SQLite result code; 0 for errors of the pool or the row decoder
  int extended_code = 0;  // extended SQLite result code (for example 2067 for a UNIQUE constraint)
  std::string message;    // SQLite's own message, or the pool's / decoder's text

  // "(code: 2067) UNIQUE constraint failed: users.username"; just the message when `code` is 0.
  std::string to_string() const;
  std::string debug() const;
};

// An error of the migration runner.
struct MigrateError {
  enum class Kind {
    Dirty,            // a bookkeeping row with success = false
    VersionMissing,   // an applied version that the embedded list lacks
    VersionMismatch,  // an applied version whose checksum differs from the embedded one
    Execute,          // a migration script failed: "while executing migration {}: {}"
    Bookkeeping,      // a statement of the runner itself failed: "while executing migrations: {}"
  };
  Kind kind = Kind::Bookkeeping;
  std::int64_t version = 0;       // the migration concerned (0 for Bookkeeping)
  std::optional<SqlError> cause;  // the SQLite error for Execute and Bookkeeping

  std::string to_string() const;
  std::string debug() const;
};

// The text of DbError::rolled_back_by_another.
inline constexpr std::string_view kRolledBackByAnotherText =
    "the transaction was rolled back by a failed write of another caller";

class DbError {
 public:
  enum class Kind { Query, Migration, NotFound, Conflict, Init };

  DbError(SqlError e);      // NOLINT(google-explicit-constructor): implicit, as the error is propagated
  DbError(MigrateError e);  // NOLINT(google-explicit-constructor)
  static DbError query(std::string message);  // a Query error without a SQLite code
  static DbError not_found(std::string text);
  static DbError conflict(std::string text);
  static DbError init(std::string text);
  // A grouped write whose shared transaction the failed write of another
  // caller ended (SQLite rolls the whole transaction back after a full disk
  // or an I/O error): nothing of it was stored. Its code is SQLite's own for
  // a statement aborted by a rollback (SQLITE_ABORT, extended
  // SQLITE_ABORT_ROLLBACK), so it is told from other failures by code.
  static DbError rolled_back_by_another();

  Kind kind() const noexcept;
  bool is_query() const noexcept { return kind() == Kind::Query; }
  bool is_migration() const noexcept { return kind() == Kind::Migration; }
  bool is_not_found() const noexcept { return kind() == Kind::NotFound; }
  bool is_conflict() const noexcept { return kind() == Kind::Conflict; }
  bool is_init() const noexcept { return kind() == Kind::Init; }

  // The wrapped cause of Query / Migration; nullptr for the other variants.
  const SqlError* sql_error() const noexcept;
  const MigrateError* migrate_error() const noexcept;
  // The text of NotFound / Conflict / Init; empty for Query / Migration.
  const std::string& text() const noexcept;

  // Extended SQLite result code of a Query error (0 otherwise), e.g. 2067 for UNIQUE, 1555 for PRIMARY KEY.
  int sqlite_extended_code() const noexcept;
  // Whether the store failed for a while and what failed may pass when it
  // is tried again: a write lock held past the busy timeout, a locked table,
  // the WAL index's lock held by another process (SQLite's locking protocol
  // error), an I/O error other than a file system found corrupt, a full
  // disk, or a shared transaction another caller's failed write rolled back
  // (rolled_back_by_another). The one judgment of which store errors pass:
  // every road that writes or reads the store asks it (or store_fault).
  bool is_transient() const noexcept;
  // is_transient told apart for a reply: Full for a full disk, Passing for
  // the rest of what passes, None for what does not.
  common::StoreFault store_fault() const noexcept;
  // Whether this is the error of rolled_back_by_another.
  bool is_rolled_back_by_another() const noexcept;

  // Display text: "Database query failed: {}", "Migration failed: {}", "Record not found: {}",
  // "Duplicate record: {}", "Database initialization failed: {}".
  std::string to_string() const;
  // Debug text: the variant name with the payload's debug form in parentheses, e.g. NotFound("x").
  std::string debug() const;
  // Whether there is a source (true for Query and Migration).
  bool has_source() const noexcept;
  // Display texts of the causes, outermost first (empty for NotFound, Conflict and Init).
  std::vector<std::string> source_chain() const;

 private:
  struct NotFoundText {
    std::string text;
  };
  struct ConflictText {
    std::string text;
  };
  struct InitText {
    std::string text;
  };
  std::variant<SqlError, MigrateError, NotFoundText, ConflictText, InitText> v_;
};

std::ostream& operator<<(std::ostream& os, const DbError& e);

// The reply a database failure gives:
//   Query      500 INTERNAL_ERROR, text "Database error: " + the SQL error; one
//              that may pass (store_fault) 503 SERVICE_UNAVAILABLE with a
//              Retry-After, a full disk 507 INSUFFICIENT_STORAGE
//   Migration  500 INTERNAL_ERROR, text "Migration error: " + the migration error
//   NotFound   404 NOT_FOUND, the error's own text (shown to the client)
//   Conflict   409 CONFLICT, the error's own text (shown to the client)
//   Init       500 INTERNAL_ERROR, text "Database init error: " + the error's text
// The texts of 500 errors stay in logs: the client sees "Internal server error.".
common::ApiError db_error_to_api_error(const DbError& error);

// The same as a handler's error:
//   if (!row) co_return db::api_error(row.error());
std::unexpected<common::ApiError> api_error(const DbError& error);

// A repository result as a handler's result (ApiError needs
// "mirbex/common/error.hpp", which typed routes include):
//   co_return db::api_result(co_await users.list());
template <class T>
std::expected<T, common::ApiError> api_result(std::expected<T, DbError> result) {
  if (!result) return api_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A failure of the database start-up: what failed and where.
struct DatabaseInitError {
  DbError error;
  std::string_view stage;  // one of the static stage literals below

  // "<stage>: <error display text>"
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& os, const DatabaseInitError& e);

namespace stage {
inline constexpr std::string_view kOpen = "database.open";
inline constexpr std::string_view kSeed = "database.seed";
inline constexpr std::string_view kRecovery = "database.recovery";
inline constexpr std::string_view kSchemaRepair = "database.schema_repair";
inline constexpr std::string_view kMigration = "database.migration";
inline constexpr std::string_view kNewerThanApp = "database.newer_than_app";
}  // namespace stage

}  // namespace mirbex::db
