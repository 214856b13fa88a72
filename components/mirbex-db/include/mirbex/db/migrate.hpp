#pragma once
// Schema migrations: the embedded, checksummed migration list, the runner and
// its bookkeeping table, the schema repair that runs before it, and the
// cross-process migrate lock.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirbex/db/connection.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {

// The bookkeeping table: one row per applied migration. The name is the one
// database files written by earlier builds carry, so their rows are honoured.
inline constexpr std::string_view kMigrationsTable = "_sqlx_migrations";

// One migration: forward only, run as one script inside one transaction.
struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;
  std::array<std::uint8_t, 48> checksum{};  // SHA-384 of the bytes of `sql`

  // A migration whose checksum is computed from `sql` (used for lists built at run time).
  static Migration make(std::int64_t version, std::string description, std::string sql);
  // The checksum in lower-case hex.
  std::string checksum_hex() const;
};

// The migrations compiled into the program, in ascending version order.
std::span<const Migration> embedded_migrations();

// How a new database (nothing applied, nothing in it but the bookkeeping
// table) is brought to the schema of the migrations: in one step from the
// fresh schema when it stands for exactly those migrations (the same
// versions with the same checksums), or by running each of them.
enum class NewDatabase { FreshSchema, EachMigration };
// What a new database that takes the fresh schema is given besides, in the
// same transaction (the start-up's system user): run on the runner's
// connection, inside it.
using FreshSeed = std::function<std::expected<void, DbError>(Connection&)>;

// The fresh schema (components/mirbex-db/fresh/schema.sql, compiled in): the
// tables, indexes, triggers and rows the embedded migrations leave in an
// empty database, made from them and checked against them by the tests,
// and the digest of the migrations it stands for (its line "-- migrations:
// N, SHA-384 of their versions and checksums: <hex>"). Parsing SQLite's
// schema once instead of the migrations' 43 ALTER TABLEs, each of which
// parses the whole schema again, is most of a new data folder's start.
struct FreshSchema {
  std::string_view sql;
  std::string digest;  // lower-case hex; empty when the file names none
};
const FreshSchema& fresh_schema();
// The digest a fresh schema records of `migrations`: SHA-384 of their
// "<version> <checksum hex>\n" lines, in ascending version order.
std::string migrations_digest(std::span<const Migration> migrations);
bool fresh_schema_stands_for(std::span<const Migration> migrations);

// The fresh database image: the file the fresh schema's definitions and the
// bookkeeping table's leave in an empty database, made at build time with
// the program's own SQLite (components/mirbex-db/tools/make_fresh_image.cpp)
// and compiled in, with the digest of the migrations it stands for and the
// fresh schema's rows. Its header marks it pending (application_id and
// user_version): its rows are not written yet. A start on a new data folder writes the file out instead of
// running the definitions (SQLite parsing and executing some 150 of them
// with a reread of the schema table after each was most of such a start);
// the runner then writes the rows, a bookkeeping row each and the seed, and
// clears the mark, in one commit.
bool fresh_image_stands_for(std::span<const Migration> migrations);
// Writes the image's file, every page whole, to `fd` when the image stands
// for `migrations` (false when it does not); the errno of a failed write.
std::expected<bool, int> write_fresh_image_file(int fd, std::span<const Migration> migrations);
// How a database file stands to the image, as its own bytes show it (read
// from `fd`, without its log): the pending image whole; the pending image
// torn (its first page is the image's, the rest differs: a start cut short
// before the image it wrote reached the disk); the pending image of another
// build (marked pending, of other migrations); or no pending image.
enum class FreshImageFile { Whole, Torn, OtherBuilds, NotPending };
std::expected<FreshImageFile, int> read_fresh_image_file(int fd);
// Whether the database on `conn` is the fresh image of `migrations` with
// its rows not written yet.
std::expected<bool, DbError> holds_pending_fresh_image(Connection& conn,
                                                       std::span<const Migration> migrations);

// The runner on one connection: creates the bookkeeping table when missing,
// refuses a half-applied migration, an applied version missing from
// `migrations` and an applied migration whose checksum differs, and applies
// every pending migration in ascending order, each in its own transaction
// together with its bookkeeping row. A new database takes them all in one
// transaction: from the fresh schema (`how`, when it stands for
// `migrations`) with a bookkeeping row each as running them leaves and
// `seed`, or each migration under a savepoint of its own. With `how`
// FreshSchema, a database written from the fresh image (pending, of
// `migrations`) is completed instead: its rows, bookkeeping rows and `seed`.
std::expected<void, MigrateError> run_migrator(Connection& conn, std::span<const Migration> migrations,
                                               NewDatabase how = NewDatabase::FreshSchema,
                                               const FreshSeed& seed = {});

// True when the error is the UNIQUE-constraint failure on the bookkeeping table's version column.
bool is_migrations_table_unique_conflict(const MigrateError& error);

// Brings the database to the schema of `migrations`: schema repair on the pool,
// then the runner on one connection with foreign keys OFF and legacy ALTER
// TABLE ON, restored afterwards (a pending fresh image needs no repair: it is
// what the migrations make). Stages: "database.schema_repair",
// "database.migration", "database.newer_than_app".
std::expected<void, DatabaseInitError> run_migrations_staged(const Database& db,
                                                             std::span<const Migration> migrations,
                                                             NewDatabase how = NewDatabase::FreshSchema,
                                                             const FreshSeed& seed = {});
std::expected<void, DatabaseInitError> run_migrations_staged(const Database& db);

// The steps of run_migrations_staged.
std::expected<void, DbError> ensure_schema_columns(const Database& db, std::span<const Migration> migrations);
std::expected<void, DbError> reconcile_mcp_server_schema(const Database& db,
                                                         std::span<const Migration> migrations);
std::expected<void, DbError> record_reconciled_mcp_migration(const Database& db,
                                                             std::span<const Migration> migrations);
std::expected<void, DbError> run_migrations_with_retry(Connection& conn,
                                                       std::span<const Migration> migrations,
                                                       NewDatabase how = NewDatabase::FreshSchema,
                                                       const FreshSeed& seed = {});
std::expected<bool, DbError> align_reconciled_mcp_migration_checksum(Connection& conn,
                                                                     std::span<const Migration> migrations);

// Existence tests used by the schema repair.
std::expected<bool, DbError> table_exists(Connection& conn, std::string_view table);
std::expected<bool, DbError> column_exists(Connection& conn, std::string_view table, std::string_view column);

// The lock file beside a database file: its name with ".migrate.lock" appended
// (mirbex-backend.db -> mirbex-backend.db.migrate.lock).
std::filesystem::path migrate_lock_path(const std::filesystem::path& database_path);

// An exclusive advisory lock (flock) on the migrate lock file, held while the
// guard lives. The file is never removed; a lock of a process that died is
// released by the operating system.
class MigrateLockGuard {
 public:
  // Creates missing parent folders (0700) and the file (0600), then waits
  // (without a time limit) until the exclusive lock is granted. A link or
  // anything but a regular file at `lock_path` is refused (ELOOP for a link).
  static std::expected<MigrateLockGuard, std::error_code> acquire(const std::filesystem::path& lock_path);

  MigrateLockGuard(MigrateLockGuard&& other) noexcept;
  MigrateLockGuard& operator=(MigrateLockGuard&& other) noexcept;
  MigrateLockGuard(const MigrateLockGuard&) = delete;
  MigrateLockGuard& operator=(const MigrateLockGuard&) = delete;
  ~MigrateLockGuard();

 private:
  explicit MigrateLockGuard(int fd) noexcept : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

}  // namespace mirbex::db
