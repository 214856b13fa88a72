/*
 * Gives database errors their texts, their classification and their API form. A DbError holds one
 * variant alternative, and kind() reads which from the variant's index; the other methods pick the
 * payload by it. is_transient() decides from the SQLite codes whether a failed query may succeed
 * later, store_fault() narrows that answer, and db_error_to_api_error() turns it into the error a
 * client sees. to_string() builds the readable text and debug() a structured one, each by
 * delegating to the payload's own method of the same name or to text().
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <ostream>

#include "mirbex/common/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {
namespace {

// Debug form of a text: quoted, with quotes and backslashes escaped.
std::string debug_text(std::string_view s) {
  // Only the quote, the backslash and the newline are escaped; other bytes, control characters and
  // UTF-8 included, pass through as they are. The text a"b comes out as "a\"b".
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// A code of 0 marks an error that did not come from SQLite, as DbError::query makes, so the
// message stands alone. Otherwise the extended code is preferred as the more precise: code 5 with
// extended code 517 prints "(code: 517)", and with extended code 0 it prints "(code: 5)".
std::string SqlError::to_string() const {
  if (code == 0) return message;
  return fmt::format("(code: {}) {}", extended_code != 0 ? extended_code : code, message);
}

std::string SqlError::debug() const {
  return fmt::format("SqlError {{ code: {}, extended_code: {}, message: {} }}", code, extended_code,
                     debug_text(message));
}

// The cause may be null: Execute and Bookkeeping then end after the colon with nothing, where
// debug() prints None. The version is not part of the Bookkeeping text, which belongs to no single
// migration.
std::string MigrateError::to_string() const {
  switch (kind) {
    case Kind::Dirty:
      return fmt::format(
          "migration {} is partially applied; fix and remove row from `_sqlx_migrations` table", version);
    case Kind::VersionMissing:
      return fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                         version);
    case Kind::VersionMismatch:
      return fmt::format("migration {} was previously applied but has been modified", version);
    case Kind::Execute:
      return fmt::format("while executing migration {}: {}", version,
                         cause ? cause->to_string() : std::string());
    case Kind::Bookkeeping:
      return fmt::format("while executing migrations: {}", cause ? cause->to_string() : std::string());
  }
  // Reached only by a value that matches none of the cases; the switch has no default.
  return {};
}

std::string MigrateError::debug() const {
  switch (kind) {
    case Kind::Dirty:
      return fmt::format("Dirty({})", version);
    case Kind::VersionMissing:
      return fmt::format("VersionMissing({})", version);
    case Kind::VersionMismatch:
      return fmt::format("VersionMismatch({})", version);
    case Kind::Execute:
      return fmt::format("Execute {{ version: {}, source: {} }}", version, cause ? cause->debug() : "None");
    // Bookkeeping prints under the name Execute too; the two differ in form, "Execute(...)" here
    // against "Execute { version: ..., source: ... }" above.
    case Kind::Bookkeeping:
      return fmt::format("Execute({})", cause ? cause->debug() : "None");
  }
  return {};
}

DbError::DbError(SqlError e) : v_(std::move(e)) {}
DbError::DbError(MigrateError e) : v_(std::move(e)) {}

// Both codes are 0, so the text carries no code prefix, is_transient() is false and the API form
// is an internal error.
DbError DbError::query(std::string message) { return DbError(SqlError{0, 0, std::move(message)}); }

// The codes and the text together are the mark that is_rolled_back_by_another() looks for, so the
// two must change together. The codes also make this error transient.
DbError DbError::rolled_back_by_another() {
  return DbError(SqlError{SQLITE_ABORT, SQLITE_ABORT_ROLLBACK, std::string(kRolledBackByAnotherText)});
}

// Starts as an empty SqlError, then swaps the variant's alternative, which is what moves kind()
// from Query to NotFound. conflict() and init() work the same way.
DbError DbError::not_found(std::string text) {
  DbError e(SqlError{});
  e.v_ = NotFoundText{std::move(text)};
  return e;
}

DbError DbError::conflict(std::string text) {
  DbError e(SqlError{});
  e.v_ = ConflictText{std::move(text)};
  return e;
}

DbError DbError::init(std::string text) {
  DbError e(SqlError{});
  e.v_ = InitText{std::move(text)};
  return e;
}

// The cast holds only while the enumerators of Kind stand in the same order as the variant's
// alternatives; reordering one without the other would misname errors and make the pointer
// dereferences below hit null.
DbError::Kind DbError::kind() const noexcept { return static_cast<Kind>(v_.index()); }

const SqlError* DbError::sql_error() const noexcept { return std::get_if<SqlError>(&v_); }
const MigrateError* DbError::migrate_error() const noexcept { return std::get_if<MigrateError>(&v_); }

// Returns a reference into this error, valid while the error lives and keeps its alternative.
// Query and Migration errors have no such text and get a shared empty string, which outlives them.
const std::string& DbError::text() const noexcept {
  static const std::string empty;
  if (auto* p = std::get_if<NotFoundText>(&v_)) return p->text;
  if (auto* p = std::get_if<ConflictText>(&v_)) return p->text;
  if (auto* p = std::get_if<InitText>(&v_)) return p->text;
  return empty;
}

// 0 means that there is no extended code, whether the error is not a query error or the SqlError
// carries none.
int DbError::sqlite_extended_code() const noexcept {
  if (auto* p = sql_error()) return p->extended_code;
  return 0;
}

// Chooses by the primary code, so `code` must hold that and not an extended one: 517 in `code`
// would fall to the default, while 5 there is SQLITE_BUSY and transient. The extended code only
// narrows the two cases that mix passing and lasting failures, SQLITE_IOERR and SQLITE_ABORT.
bool DbError::is_transient() const noexcept {
  const SqlError* sql = kind() == Kind::Query ? sql_error() : nullptr;
  if (sql == nullptr) return false;
  switch (sql->code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
    case SQLITE_FULL:
      return true;
    case SQLITE_IOERR:
      // A file system that reports its own corruption does not heal by waiting.
      return sql->extended_code != SQLITE_IOERR_CORRUPTFS;
    // Of the aborts, only a statement cut off by a rollback counts as transient.
    case SQLITE_ABORT:
      return sql->extended_code == SQLITE_ABORT_ROLLBACK;
    default:
      return false;
  }
}

// is_transient() is true only for a query error, so sql_error() cannot be null on the second line.
// A full disk is told apart from the other transient failures.
common::StoreFault DbError::store_fault() const noexcept {
  if (!is_transient()) return common::StoreFault::None;
  return sql_error()->code == SQLITE_FULL ? common::StoreFault::Full : common::StoreFault::Passing;
}

// The message is compared as well as the code, because SQLite itself reports SQLITE_ABORT_ROLLBACK
// with a text of its own; that error is transient but does not count here.
bool DbError::is_rolled_back_by_another() const noexcept {
  const SqlError* sql = kind() == Kind::Query ? sql_error() : nullptr;
  return sql != nullptr && sql->extended_code == SQLITE_ABORT_ROLLBACK &&
         sql->message == kRolledBackByAnotherText;
}

std::string DbError::to_string() const {
  switch (kind()) {
    case Kind::Query:
      return "Database query failed: " + sql_error()->to_string();
    case Kind::Migration:
      return "Migration failed: " + migrate_error()->to_string();
    case Kind::NotFound:
      return "Record not found: " + text();
    case Kind::Conflict:
      return "Duplicate record: " + text();
    case Kind::Init:
      return "Database initialization failed: " + text();
  }
  return {};
}

std::string DbError::debug() const {
  switch (kind()) {
    case Kind::Query:
      return "Query(" + sql_error()->debug() + ")";
    case Kind::Migration:
      return "Migration(" + migrate_error()->debug() + ")";
    case Kind::NotFound:
      return "NotFound(" + debug_text(text()) + ")";
    case Kind::Conflict:
      return "Conflict(" + debug_text(text()) + ")";
    case Kind::Init:
      return "Init(" + debug_text(text()) + ")";
  }
  return {};
}

// Agrees with source_chain(), which is non-empty for exactly these two kinds.
bool DbError::has_source() const noexcept { return kind() == Kind::Query || kind() == Kind::Migration; }

// Outermost source first. A migration error with a cause gives two entries, and for Execute and
// Bookkeeping the first already ends with the text of the second.
std::vector<std::string> DbError::source_chain() const {
  std::vector<std::string> chain;
  if (auto* q = sql_error()) {
    chain.push_back(q->to_string());
  } else if (auto* m = migrate_error()) {
    chain.push_back(m->to_string());
    if (m->cause) chain.push_back(m->cause->to_string());
  }
  return chain;
}

std::ostream& operator<<(std::ostream& os, const DbError& e) { return os << e.to_string(); }

common::ApiError db_error_to_api_error(const DbError& error) {
  switch (error.kind()) {
    case DbError::Kind::Query:
      // A write the full disk (or quota) refused, or a store that may
      // answer again: the client is told so and when to try again.
      if (const common::StoreFault fault = error.store_fault(); fault != common::StoreFault::None)
        return common::ApiError::StoreFailed(fault, "Database error: " + error.sql_error()->to_string());
      // Lasting failures end here, a broken constraint among them: only an error built by
      // conflict() becomes an API Conflict.
      return common::ApiError::Internal("Database error: " + error.sql_error()->to_string());
    case DbError::Kind::Migration:
      return common::ApiError::Internal("Migration error: " + error.migrate_error()->to_string());
    case DbError::Kind::NotFound:
      return common::ApiError::NotFound(error.text());
    case DbError::Kind::Conflict:
      return common::ApiError::Conflict(error.text());
    // Leaves the switch for the return below it, which also catches a kind that matches no case.
    case DbError::Kind::Init:
      break;
  }
  return common::ApiError::Internal("Database init error: " + error.text());
}

// Lets a function that returns std::expected with an ApiError pass a database error on in one
// return statement.
std::unexpected<common::ApiError> api_error(const DbError& error) {
  return std::unexpected(db_error_to_api_error(error));
}

std::string DatabaseInitError::to_string() const { return fmt::format("{}: {}", stage, error.to_string()); }

std::ostream& operator<<(std::ostream& os, const DatabaseInitError& e) { return os << e.to_string(); }

}  // namespace mirbex::db
