#pragma once
// Bringing the database file of the data folder into service: the one-time
// copy of the legacy desktop database, opening, migrating and seeding, and the
// recovery from a corrupt file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "mirbex/db/database.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/startup_lock.hpp"

namespace mirbex::db {

// The legacy desktop database that is copied once beside the database file.
inline constexpr std::string_view kLegacyDatabaseName = "zaredo.db";
inline constexpr std::string_view kSystemUserId = "system_default_user";
inline constexpr std::string_view kSystemUsername = "admin";

// What the start-up runs against (tests pass their own migrations or pool settings).
struct StartupOptions {
  // Unset: the embedded migrations, first asked for once the file is open,
  // so that their checksums can be worked out on another thread meanwhile.
  std::optional<std::span<const Migration>> migrations;
  PoolOptions pool{};
  // Written where the database is written from the fresh image, made
  // durable by the image's one sync (FreshSeed::beside_image).
  std::function<std::expected<void, DbError>()> beside_fresh_image;
};

// When nothing exists at `database_path` but "zaredo.db" lies beside it, copies
// it into place once (under the migrate lock). Transactions still in the
// legacy file's write-ahead log are carried over; the legacy files are only
// read. Fails only with DbError::Init.
std::expected<void, DbError> maybe_copy_legacy_database(const std::filesystem::path& database_path);

// Creates the folder, opens the pool, migrates, seeds the system user and
// returns the Database; a corrupt or foreign file is moved aside as a backup
// (with its "-wal" and "-shm" companions) and the start-up is tried once more
// on a fresh file. Blocking: run it on a blocking thread.
std::expected<Database, DatabaseInitError> init_database_staged(const std::filesystem::path& database_path);
std::expected<Database, DatabaseInitError> init_database_staged(const std::filesystem::path& database_path,
                                                                const StartupOptions& options);
// The same start-up returning only the DbError.
std::expected<Database, DbError> init_database(const std::filesystem::path& database_path);

// ---- steps, exposed for tests ----

// One attempt: open the pool, migrate, seed. The caller holds the start-up lock.
std::expected<Database, DatabaseInitError> try_init_file_staged(const std::filesystem::path& database_path,
                                                                const StartupOptions& options);
// Moves the failed file aside and runs one more attempt. The caller holds the start-up lock.
std::expected<Database, DatabaseInitError> recover_and_retry(const std::filesystem::path& database_path,
                                                             const DbError& first_error,
                                                             const StartupOptions& options);
// Inserts the system user unless a row with its id or its username exists.
std::expected<void, DbError> ensure_system_user(const Database& db);
// True for Query and Init errors whose text names corruption or a foreign file.
bool should_attempt_recovery(const DbError& error);

// Runs a file operation up to 6 times, pausing 50, 100, 200, 400, 800 ms after
// a retryable failure (permission denied, would block, timed out, interrupted,
// or raw OS error 5, 32, 33) and logging each retry. Returns the last error, or
// an empty error_code on success. `sleep` replaces the pause (tests).
using SleepFn = std::function<void(std::chrono::milliseconds)>;
std::error_code retry_startup_file_op(std::string_view operation, const std::filesystem::path& shown_path,
                                      const std::function<std::error_code()>& op, const SleepFn& sleep = {});
bool is_retryable_file_error(const std::error_code& ec);

// The legacy copy with an injectable pause (tests).
std::expected<void, DbError> maybe_copy_legacy_database(const std::filesystem::path& database_path,
                                                        const SleepFn& sleep);

}  // namespace mirbex::db
