#pragma once
// Schema migrations: the embedded, checksummed migration list, the runner and
// its bookkeeping table, and the schema repair that runs before it. A new
// database takes them in one step from the fresh schema or image
// (src/database/fresh_image.hpp); the start-up lock is the start-up's (startup_lock.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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
// What a new database that takes the fresh schema is given besides: `rows`
// in the same transaction (the start-up's system user), run on the
// runner's connection, inside it; and `beside_image`, the files a database
// written from the fresh image is made durable with: run just before the
// image's sync, which is then one sync of the file system holding the
// database (syncfs) instead of the file's own, so that what it wrote (the
// start's data key) is on the disk with the image (take_fresh_image).
struct FreshSeed {
  std::function<std::expected<void, DbError>(Connection&)> rows;
  std::function<std::expected<void, DbError>()> beside_image;

  FreshSeed() = default;
  template <class Rows>
  requires std::is_invocable_r_v<std::expected<void, DbError>, Rows&, Connection&> FreshSeed(Rows given)
      : rows(std::move(given)) {}  // NOLINT(google-explicit-constructor)
  explicit operator bool() const { return static_cast<bool>(rows); }
  std::expected<void, DbError> operator()(Connection& conn) const { return rows(conn); }
};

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

}  // namespace mirbex::db
