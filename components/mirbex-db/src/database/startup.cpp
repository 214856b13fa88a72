#include "mirbex/db/startup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "database/fresh_image.hpp"
#include "database/log.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/timestamp.hpp"

namespace mirbex::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCorruptionMarkers[] = {
    "sqlite_corrupt", "database disk image is malformed", "file is not a database",
    "sqlite_notadb",  "malformed database schema",
};

std::string io_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// True when anything (a file, folder, or link, even a dangling one) is at `p`;
// a path that cannot be examined counts as present, so nothing is overwritten.
bool something_at(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return st.type() != fs::file_type::not_found;
}

bool nothing_at(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return st.type() == fs::file_type::not_found;
}

// P with its extension replaced: mirbex-backend.db -> mirbex-backend.<ext>.
fs::path with_extension(const fs::path& p, std::string_view ext) {
  fs::path r = p;
  r.replace_extension(std::string(ext));
  return r;
}

// SQLite's companion files of a database file.
fs::path companion(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Copies `from` into a new private file `to`; whatever was at `to` is
// removed first (a link there included, never followed).
std::expected<void, common::PrivateFileError> copy_to_new_private_file(const fs::path& from,
                                                                       const fs::path& to) {
  auto in = common::open_private_file(from, O_RDONLY);
  if (!in) return std::unexpected(std::move(in.error()));
  remove_quietly(to);
  auto out = common::open_private_file(to, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return std::unexpected(std::move(out.error()));
  auto failed = [&](const fs::path& where, int error) -> std::expected<void, common::PrivateFileError> {
    out->reset();
    remove_quietly(to);
    return std::unexpected(common::PrivateFileError{common::PrivateFileError::Kind::System, where, error});
  };
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(from, errno);
    }
    if (n == 0) break;
    if (auto written =
            common::write_fully(out->get(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
        !written)
      return failed(to, written.error());
  }
  if (::fsync(out->get()) != 0) return failed(to, errno);
  return {};
}

// A connection of the start-up's own to an existing file, outside the pool:
// its journal mode left as the file has it, no foreign keys, its statements
// cached `cached` at a time.
std::expected<Connection, DbError> open_plain(const fs::path& path, bool read_only, std::size_t cached) {
  ConnectOptions o;
  o.path = path;
  o.read_only = read_only;
  o.create_if_missing = false;
  o.wal = false;
  o.foreign_keys = false;
  o.statement_cache_capacity = cached;
  return Connection::open(o);
}

// Puts a database file created empty in write-ahead-log mode: writes its
// first page, which holds the mode, without a rollback journal, then syncs
// the file once (SQLite's own switch makes, writes and syncs a journal and
// syncs the folder and the file: four waits for the disk for a file that
// holds nothing, the most of a new data folder's database time on a slow
// disk). The page is on the disk before anything is written to the log:
// SQLite drops the log of a file without pages. A crash before the sync
// leaves a file that is no database or holds nothing, which the next start
// moves aside or fills; nothing was in it.
std::expected<void, DbError> make_write_ahead_logged(const fs::path& database_path) {
  {
    auto conn = open_plain(database_path, false, 0);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto r = conn->execute_script("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF"); !r) return r;
    auto mode = conn->query_scalar<std::string>("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
  }
  auto file = common::open_private_file(database_path, O_RDONLY);
  if (!file) return std::unexpected(DbError::init(file.error().to_string()));
  if (::fdatasync(file->get()) != 0)
    return std::unexpected(
        DbError::init(fmt::format("could not sync {}: {}", database_path.string(),
                                  io_text(std::error_code(errno, std::generic_category())))));
  return {};
}

// The database file and its companions as SQLite will find them: private,
// and never a link or anything but a regular file (refused, naming the
// path). Where none of them is, the database file is written from the fresh
// image when it stands for `migrations` (given when asked for; the runner
// completes it); a torn image, or another build's, is written again. Else a
// missing database file is created here, 0600 (SQLite gives the "-wal" and
// "-shm" files it makes the database file's modes), and put in
// write-ahead-log mode.
std::expected<void, DbError> prepare_private_database(
    const fs::path& database_path, const std::function<std::span<const Migration>()>& migrations) {
  const fs::path files[] = {database_path, companion(database_path, "-wal"), companion(database_path, "-shm"),
                            companion(database_path, "-journal")};
  bool any = false;
  for (const auto& path : files) {
    auto checked = common::check_private_file(path);
    if (!checked) return std::unexpected(DbError::init(checked.error().to_string()));
    any = any || *checked;
  }
  if (any && must_write_image_again(database_path)) {
    detail::logger()->warn(
        "The new database's image did not reach the disk whole, or another build wrote it; writing it "
        "again{}",
        detail::field("path", database_path.string()));
    for (const auto& path : files) remove_quietly(path);
    any = std::any_of(std::begin(files), std::end(files),
                      [](const fs::path& path) { return something_at(path); });
  }
  if (!any) {
    if (const auto listed = migrations(); fresh_image_stands_for(listed)) {
      auto written = write_fresh_image(database_path, listed);
      if (written) return {};
      // The road below reports what keeps the folder from holding a file.
      detail::logger()->warn("Could not write the new database from its image; creating it empty{}{}",
                             detail::field("path", database_path.string()),
                             detail::field("error", written.error().to_string()));
    }
  }
  auto created = common::open_private_file(database_path, O_RDWR | O_CREAT | O_EXCL);
  if (!created && created.error().error != EEXIST)
    return std::unexpected(DbError::init(created.error().to_string()));
  if (created) {
    created->reset();
    return make_write_ahead_logged(database_path);
  }
  return {};
}

std::optional<MigrateLockGuard> take_lock_or_warn_startup(const fs::path& lock) {
  auto guard = MigrateLockGuard::acquire(lock);
  if (!guard) {
    detail::logger()->warn("Could not acquire database startup lock {}: {}", lock.string(),
                           io_text(guard.error()));
    return std::nullopt;
  }
  return std::move(*guard);
}

// Folds the legacy file's journal or write-ahead log, copied beside the
// temporary copy, into the temporary copy itself. Runs on the copy only.
std::expected<void, DbError> settle_copied_log(const fs::path& tmp) {
  auto conn = open_plain(tmp, false, 4);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Reading the schema replays a hot journal or picks up the log.
  if (auto r = conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto st = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    auto busy = st->row().get<std::int64_t>("busy");
    if (busy && *busy != 0)
      return std::unexpected(DbError::query("checkpoint of the copied log did not complete"));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- retries

bool is_retryable_file_error(const std::error_code& ec) {
  if (!ec) return false;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EACCES:
      case EPERM:
      case EAGAIN:
      case ETIMEDOUT:
      case EINTR:
      case 5:
      case 32:
      case 33:
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::error_code retry_startup_file_op(std::string_view operation, const fs::path& shown_path,
                                      const std::function<std::error_code()>& op, const SleepFn& sleep) {
  constexpr int kAttempts = 6;
  std::error_code ec;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    ec = op();
    if (!ec) return ec;
    if (attempt == kAttempts || !is_retryable_file_error(ec)) return ec;
    const std::chrono::milliseconds pause(50LL << (attempt - 1));
    detail::logger()->warn("Startup file operation failed; retrying{}{}{}{}{}{}",
                           detail::field("operation", operation), detail::field("path", shown_path.string()),
                           detail::field("attempt", attempt), detail::field("retry_after_ms", pause.count()),
                           detail::field("raw_os_error", static_cast<long long>(ec.value())),
                           detail::field("error", ec.message()));
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return ec;
}

// ---------------------------------------------------------------- legacy copy

std::expected<void, DbError> maybe_copy_legacy_database(const fs::path& database_path) {
  return maybe_copy_legacy_database(database_path, {});
}

std::expected<void, DbError> maybe_copy_legacy_database(const fs::path& database_path, const SleepFn& sleep) {
  const fs::path& target = database_path;
  if (something_at(target)) return {};
  const fs::path legacy = target.parent_path() / kLegacyDatabaseName;
  if (!something_at(legacy)) return {};

  const fs::path lock_path = migrate_lock_path(target);
  std::optional<MigrateLockGuard> lock;
  if (auto guard = MigrateLockGuard::acquire(lock_path); guard) {
    lock.emplace(std::move(*guard));
  } else {
    detail::logger()->warn("Could not acquire legacy database copy lock; continuing without it{}{}",
                           detail::field("lock", lock_path.string()),
                           detail::field("error", io_text(guard.error())));
  }
  if (something_at(target)) return {};  // another process finished the copy

  const fs::path tmp = with_extension(target, "db.tmp");
  // The legacy file may keep committed transactions in its write-ahead log
  // (or a hot rollback journal); those are copied beside the temporary copy
  // and folded into it, so nothing committed is lost. The legacy files are
  // only read.
  const std::string_view log_suffixes[] = {"-wal", "-journal"};
  for (auto suffix : log_suffixes) remove_quietly(companion(tmp, suffix));
  remove_quietly(companion(tmp, "-shm"));

  // The copies are new private files; nothing is read or written through a link.
  std::optional<common::PrivateFileError> copy_failure;
  auto copy = [&copy_failure](const fs::path& from, const fs::path& to) {
    return [from, to, &copy_failure]() {
      auto copied = copy_to_new_private_file(from, to);
      if (copied) return std::error_code();
      copy_failure = copied.error();
      return std::error_code(copied.error().error != 0 ? copied.error().error : EINVAL,
                             std::generic_category());
    };
  };
  auto copy_error = [&copy_failure](const std::error_code& ec) {
    return DbError::init(fmt::format("Failed to copy legacy database: {}",
                                     copy_failure ? copy_failure->to_string() : io_text(ec)));
  };
  if (auto ec = retry_startup_file_op("copy legacy database", legacy, copy(legacy, tmp), sleep); ec) {
    return std::unexpected(copy_error(ec));
  }
  bool copied_log = false;
  for (auto suffix : log_suffixes) {
    const fs::path from = companion(legacy, suffix);
    std::error_code sec;
    if (!fs::is_regular_file(from, sec) || fs::file_size(from, sec) == 0) continue;
    if (auto ec =
            retry_startup_file_op("copy legacy database", from, copy(from, companion(tmp, suffix)), sleep);
        ec) {
      for (auto s : log_suffixes) remove_quietly(companion(tmp, s));
      return std::unexpected(copy_error(ec));
    }
    copied_log = true;
  }
  if (copied_log) {
    auto settled = settle_copied_log(tmp);
    bool log_left = false;
    for (auto s : log_suffixes) {
      std::error_code sec;
      if (fs::exists(companion(tmp, s), sec) && fs::file_size(companion(tmp, s), sec) > 0) log_left = true;
    }
    // A legacy file that is no database at all is copied as it is; the
    // start-up then moves it aside like any other corrupt file.
    const bool foreign = !settled && should_attempt_recovery(settled.error());
    if (!foreign && (!settled || log_left)) {
      std::string why =
          settled ? std::string("the copied log was not folded in") : settled.error().to_string();
      return std::unexpected(DbError::init(fmt::format("Failed to copy legacy database: {}", why)));
    }
    for (auto s : log_suffixes) remove_quietly(companion(tmp, s));
    remove_quietly(companion(tmp, "-shm"));
  }

  if (something_at(target)) {
    remove_quietly(tmp);
    return {};
  }
  // A stale log of an earlier file at this path must never be applied to the copy.
  remove_quietly(companion(target, "-wal"));
  remove_quietly(companion(target, "-shm"));
  auto rename_op = [&]() {
    std::error_code ec;
    fs::rename(tmp, target, ec);
    return ec;
  };
  if (auto ec = retry_startup_file_op("rename temp database", tmp, rename_op, sleep); ec) {
    if (something_at(target)) {
      detail::logger()->warn(
          "Legacy database target appeared after rename failed; using existing target{}{}{}",
          detail::field("target", target.string()), detail::field("tmp", tmp.string()),
          detail::field("error", io_text(ec)));
      remove_quietly(tmp);
      return {};
    }
    return std::unexpected(DbError::init(fmt::format("Failed to rename temp database: {}", io_text(ec))));
  }
  remove_quietly(with_extension(target, "db-wal"));
  remove_quietly(with_extension(target, "db-shm"));
  remove_quietly(companion(target, "-wal"));
  remove_quietly(companion(target, "-shm"));
  detail::logger()->info("Copied legacy database {} -> {}", legacy.string(), target.string());
  return {};
}

// ---------------------------------------------------------------- start-up

bool should_attempt_recovery(const DbError& error) {
  if (!error.is_query() && !error.is_init()) return false;
  std::string text = error.to_string();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return std::any_of(std::begin(kCorruptionMarkers), std::end(kCorruptionMarkers),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

namespace {

constexpr std::string_view kInsertSystemUser =
    "INSERT OR IGNORE INTO users (id, username, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, "
    "?)";

// The system user of a new database, written with its fresh schema.
std::expected<void, DbError> seed_system_user(Connection& conn) {
  const std::int64_t now = common::now_ms();
  auto r = conn.execute(kInsertSystemUser, kSystemUserId, kSystemUsername, std::string_view(""), now, now);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

std::expected<void, DbError> ensure_system_user(const Database& db) {
  const std::int64_t now = common::now_ms();
  auto r = db.execute(kInsertSystemUser, kSystemUserId, kSystemUsername, std::string_view(""), now, now);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r > 0) return {};
  // Nothing was inserted. That is expected when the system user is there
  // already; when it is not, another user holds its username and the server
  // runs without a system user, which must not go unnoticed.
  auto holder = db.query_scalar<std::string>(
      "SELECT id FROM users WHERE username = ? AND NOT EXISTS (SELECT 1 FROM users WHERE id = ?)",
      kSystemUsername, kSystemUserId);
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (holder->has_value()) {
    detail::logger()->warn("System user not created: another user holds its username{}{}{}",
                           detail::field("user_id", kSystemUserId),
                           detail::field("username", kSystemUsername), detail::field("held_by", **holder));
  }
  return {};
}

std::expected<Database, DatabaseInitError> try_init_file_staged(const fs::path& database_path,
                                                                const StartupOptions& options) {
  const auto listed = [&options] { return options.migrations ? *options.migrations : embedded_migrations(); };
  if (auto prepared = prepare_private_database(database_path, listed); !prepared)
    return std::unexpected(DatabaseInitError{std::move(prepared.error()), stage::kOpen});
  auto db = Database::open(database_path, options.pool);
  if (!db) return std::unexpected(DatabaseInitError{std::move(db.error()), stage::kOpen});
  const auto migrations = listed();
  // A new database takes its system user with its schema (one commit); the
  // check below finds it there.
  FreshSeed seed(seed_system_user);
  seed.beside_image = options.beside_fresh_image;
  if (auto r = run_migrations_staged(*db, migrations, NewDatabase::FreshSchema, seed); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = ensure_system_user(*db); !r)
    return std::unexpected(DatabaseInitError{std::move(r.error()), stage::kSeed});
  detail::logger()->info("Database initialized at {}", database_path.string());
  return std::move(*db);
}

std::expected<Database, DatabaseInitError> recover_and_retry(const fs::path& database_path,
                                                             const DbError& first_error,
                                                             const StartupOptions& options) {
  std::int64_t stamp = common::now_ms();
  fs::path backup = fs::path(database_path.string() + ".backup." + std::to_string(stamp));
  while (something_at(backup))
    backup = fs::path(database_path.string() + ".backup." + std::to_string(++stamp));
  detail::logger()->warn("Backing up corrupted database to: {}", backup.string());

  // The file moves together with its write-ahead log and shared-memory index,
  // so the backup keeps every committed transaction and no stale log can be
  // applied to the fresh file. A failed move puts back what had moved.
  const std::pair<fs::path, fs::path> moves[] = {
      {database_path, backup},
      {companion(database_path, "-wal"), companion(backup, "-wal")},
      {companion(database_path, "-shm"), companion(backup, "-shm")},
  };
  std::size_t done = 0;
  for (const auto& [from, to] : moves) {
    if (done > 0 && nothing_at(from)) {
      ++done;
      continue;
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      for (std::size_t i = done; i-- > 0;) {
        std::error_code undo;
        if (something_at(moves[i].second)) fs::rename(moves[i].second, moves[i].first, undo);
      }
      return std::unexpected(DatabaseInitError{
          DbError::init(
              fmt::format("Recovery failed: could not backup corrupted database: {}. Original error: {}",
                          io_text(ec), first_error.to_string())),
          stage::kRecovery});
    }
    ++done;
  }

  auto second = try_init_file_staged(database_path, options);
  if (!second) {
    return std::unexpected(
        DatabaseInitError{DbError::init(fmt::format("Recovery failed after backup: {}. Original error: {}",
                                                    second.error().to_string(), first_error.to_string())),
                          stage::kRecovery});
  }
  detail::logger()->warn("Database recovered after corruption-like startup failure{}{}{}",
                         detail::field("code", "BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION"),
                         detail::field("stage", stage::kRecovery),
                         detail::field("backup_path", backup.string()));
  return second;
}

std::expected<Database, DatabaseInitError> init_database_staged(const fs::path& database_path) {
  return init_database_staged(database_path, StartupOptions{});
}

std::expected<Database, DatabaseInitError> init_database_staged(const fs::path& database_path,
                                                                const StartupOptions& options) {
  const fs::path parent = database_path.parent_path();
  if (!parent.empty()) {
    if (auto made = common::create_private_directories(parent); !made) {
      return std::unexpected(DatabaseInitError{
          DbError::init(fmt::format("Failed to create database directory: {}", made.error().to_string())),
          stage::kOpen});
    }
  }
  // A link planted where the start-up lock belongs is refused, not passed
  // over like a lock that cannot be taken (below).
  const fs::path lock_path = migrate_lock_path(database_path);
  if (auto checked = common::check_private_file(lock_path);
      !checked && checked.error().kind == common::PrivateFileError::Kind::Link)
    return std::unexpected(DatabaseInitError{DbError::init(checked.error().to_string()), stage::kOpen});
  // The start-up lock is held over the first attempt, the backup and the
  // second attempt, so a second process never opens, migrates or moves aside
  // a file this one is preparing.
  auto lock = take_lock_or_warn_startup(lock_path);
  auto first = try_init_file_staged(database_path, options);
  if (first) return first;
  if (!something_at(database_path) || !should_attempt_recovery(first.error().error)) return first;
  detail::logger()->warn("Database initialization failed, attempting recovery: {}",
                         first.error().to_string());
  return recover_and_retry(database_path, first.error().error, options);
}

std::expected<Database, DbError> init_database(const fs::path& database_path) {
  auto r = init_database_staged(database_path);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

}  // namespace mirbex::db
