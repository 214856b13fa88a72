// Start-up of the database file: fresh folders, the system user, recovery
// from corrupt files (with their companions), files that must never be moved
// aside, two processes at once, the legacy copy and the retried file operations.

#include "mirbex/db/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using common::testing::TempDir;
using testing::LogCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const std::vector<Migration>& users_migrations() {
  static const std::vector<Migration> list = {
      Migration::make(
          1, "users",
          "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, email "
          "TEXT UNIQUE, password_hash TEXT NOT NULL, avatar_path TEXT, jwt_secret TEXT, created_at "
          "INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_login INTEGER);"),
  };
  return list;
}

StartupOptions fixture_options() {
  StartupOptions o;
  o.migrations = users_migrations();
  return o;
}

std::vector<fs::path> backups_of(const fs::path& db) {
  std::vector<fs::path> out;
  const std::string prefix = db.filename().string() + ".backup.";
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    const std::string name = e.path().filename().string();
    const bool companion = name.ends_with("-wal") || name.ends_with("-shm");
    if (name.rfind(prefix, 0) == 0 && !companion) out.push_back(e.path());
  }
  return out;
}

std::int64_t count_users(const Database& db) {
  return db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM users")->value_or(-1);
}

// A raw SQLite connection, used to build files the way another program would.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  }
};

// ---- fresh start and the system user ----

TEST(Startup, FreshNestedFolderIsCreatedMigratedAndSeeded) {
  TempDir dir;
  LogCapture log;
  const auto path = dir.path / "a" / "b" / "mirbex-backend.db";
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir.path / "a" / "b" / "mirbex-backend.db.migrate.lock"));
  EXPECT_EQ(log.count("Database initialized at " + path.string()), 1);
  auto user = db->fetch_optional(
      "SELECT id, username, password_hash, created_at, updated_at FROM users",
      [](const Row& r) -> std::expected<std::vector<std::string>, DbError> {
        return std::vector<std::string>{
            *r.get<std::string>("id"), *r.get<std::string>("username"), *r.get<std::string>("password_hash"),
            std::to_string(*r.get<std::int64_t>("created_at") == *r.get<std::int64_t>("updated_at"))};
      });
  ASSERT_TRUE(user && user->has_value());
  EXPECT_EQ(**user, (std::vector<std::string>{"system_default_user", "admin", "", "1"}));
}

TEST(Startup, SecondStartKeepsOneSystemUserWithItsFirstTime) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  std::int64_t first_created = 0;
  {
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db);
    first_created = db->query_scalar<std::int64_t>("SELECT created_at FROM users")->value_or(0);
    db->close();
  }
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db);
  EXPECT_EQ(count_users(*db), 1);
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT created_at FROM users")->value_or(0), first_created);
}

// Another user named "admin" keeps the system user from being created; the
// start-up still succeeds and says so in a warning.
TEST(Startup, AnotherAdminUserMeansNoSystemUserAndAWarning) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  {
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("DELETE FROM users"));
    ASSERT_TRUE(
        db->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u1', "
                    "'admin', 'h', 1, 1)"));
    db->close();
  }
  LogCapture log;
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db);
  EXPECT_EQ(count_users(*db), 1);
  EXPECT_EQ(db->query_scalar<std::string>("SELECT id FROM users")->value_or(""), "u1");
  EXPECT_EQ(log.count("warning System user not created: another user holds its username "
                      "user_id=system_default_user username=admin held_by=u1"),
            1)
      << log.text();
}

// No warning when the system user is there, also after it was renamed and
// another user took "admin".
TEST(Startup, PresentSystemUserGivesNoSeedWarning) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  {
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db);
    db->close();
  }
  {
    LogCapture log;
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db);
    EXPECT_EQ(log.count("System user not created"), 0) << log.text();
    ASSERT_TRUE(db->execute("UPDATE users SET username = 'me' WHERE id = 'system_default_user'"));
    ASSERT_TRUE(
        db->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u2', "
                    "'admin', 'h', 1, 1)"));
    db->close();
  }
  LogCapture log;
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db);
  EXPECT_EQ(count_users(*db), 2);
  EXPECT_EQ(log.count("System user not created"), 0) << log.text();
}

TEST(Startup, EmbeddedMigrationsGiveTheSeededDatabase) {
  TempDir dir;
  auto db = init_database(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(db->query_scalar<std::string>("SELECT username FROM users WHERE id = 'system_default_user'")
                ->value_or(""),
            "admin");
}

// ---- recovery ----

TEST(Startup, CorruptFileIsBackedUpAndReplaced) {
  TempDir dir;
  LogCapture log;
  const auto path = dir.path / "mirbex-backend.db";
  write_file(path, "this is not a database, just some text that is long enough to have a header");

  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(count_users(*db), 1);

  auto backups = backups_of(path);
  ASSERT_EQ(backups.size(), 1u);
  const auto& b = backups[0];
  EXPECT_EQ(read_file(b), "this is not a database, just some text that is long enough to have a header");
  const std::string suffix = b.filename().string().substr(std::string("mirbex-backend.db.backup.").size());
  EXPECT_FALSE(suffix.empty());
  EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos);

  EXPECT_EQ(
      log.count("Database initialization failed, attempting recovery: database.open: Database query failed: "
                "(code: 26) file is not a database"),
      1);
  EXPECT_EQ(log.count("Backing up corrupted database to: " + b.string()), 1);
  EXPECT_EQ(log.count("Database recovered after corruption-like startup failure "
                      "code=BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION stage=database.recovery backup_path=" +
                      b.string()),
            1);
}

TEST(Startup, TheBackupTakesTheLogAndIndexFilesAlong) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  write_file(path, "main bytes");
  write_file(dir.path / "mirbex-backend.db-wal", "log bytes");
  write_file(dir.path / "mirbex-backend.db-shm", "index bytes");
  auto db = recover_and_retry(path, DbError(SqlError{26, 26, "file is not a database"}), fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  auto backups = backups_of(path);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0]), "main bytes");
  EXPECT_EQ(read_file(backups[0].string() + "-wal"), "log bytes");
  EXPECT_EQ(read_file(backups[0].string() + "-shm"), "index bytes");
  EXPECT_EQ(count_users(*db), 1);  // the fresh file did not pick up the old log
}

TEST(Startup, BackupKeepsTransactionsCommittedToTheLog) {
  TempDir dir;
  TempDir scratch;
  const auto path = dir.path / "mirbex-backend.db";
  {
    // A file whose schema SQLite cannot read, with committed rows still in its log.
    Raw raw(scratch.path / "w.db");
    raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE keep (x INTEGER); CREATE TABLE bad (y INTEGER);");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=0;");
    raw.exec("INSERT INTO keep VALUES (1), (2), (3);");
    raw.exec(
        "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE TABLE bad (' WHERE name = 'bad';");
    fs::copy_file(scratch.path / "w.db", path);
    fs::copy_file(scratch.path / "w.db-wal", dir.path / "mirbex-backend.db-wal");
  }
  {
    // The main file alone does not hold the rows.
    fs::copy_file(path, scratch.path / "main-only.db");
    Raw main_only(scratch.path / "main-only.db");
    main_only.exec("PRAGMA writable_schema=ON;");
    EXPECT_EQ(main_only.scalar("SELECT COUNT(*) FROM keep"), 0);
  }

  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  auto backups = backups_of(path);
  ASSERT_EQ(backups.size(), 1u);
  Raw backup(backups[0]);
  backup.exec("PRAGMA writable_schema=ON;");
  EXPECT_EQ(backup.scalar("SELECT COUNT(*) FROM keep"), 3);
}

TEST(Startup, HealthyFilesAreNeverMovedAside) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Raw>(const fs::path&)> arrange;  // may keep a connection open
    std::string_view stage;
    const char* text;
    bool unchanged;  // the file keeps its bytes (no migration could run)
  };
  const Case cases[] = {
      {"locked by another writer",
       [](const fs::path& p) {
         auto raw = std::make_unique<Raw>(p);
         raw->exec(
             "CREATE TABLE t (x); PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
         return raw;
       },
       stage::kOpen, "database is locked", true},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::create_directory(p);
         return std::unique_ptr<Raw>();
       },
       stage::kOpen, "mirbex-backend.db: it is not a regular file", false},
      {"a migration failing with a corruption-like text",
       [](const fs::path& p) {
         Raw raw(p);
         raw.exec("CREATE TABLE t (x);");
         return std::unique_ptr<Raw>();
       },
       stage::kMigration, "database disk image is malformed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path / "mirbex-backend.db";
    auto holder = c.arrange(path);
    const std::string before = fs::is_regular_file(path) ? read_file(path) : "";
    StartupOptions options = fixture_options();
    options.pool.busy_timeout = 50ms;
    std::vector<Migration> failing = users_migrations();
    failing.push_back(
        Migration::make(2, "trigger",
                        "CREATE TABLE r (x); CREATE TRIGGER r_ins BEFORE INSERT ON r BEGIN SELECT "
                        "RAISE(ABORT, 'database disk image is malformed'); END; INSERT INTO r VALUES (1);"));
    if (c.stage == stage::kMigration) options.migrations = failing;
    auto db = init_database_staged(path, options);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().stage, c.stage);
    EXPECT_NE(db.error().to_string().find(c.text), std::string::npos) << db.error().to_string();
    EXPECT_TRUE(backups_of(path).empty());
    EXPECT_TRUE(fs::exists(path));
    if (c.unchanged) {
      EXPECT_TRUE(read_file(path) == before);
    }
  }
}

TEST(Startup, SecondAttemptFailureKeepsTheBackupAndNamesBothErrors) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  write_file(path, "garbage garbage garbage garbage garbage garbage garbage garbage garbage garbage");
  StartupOptions options;
  std::vector<Migration> failing = {Migration::make(1, "broken", "INSERT INTO nope VALUES (1);")};
  options.migrations = failing;
  auto db = init_database_staged(path, options);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().stage, "database.recovery");
  EXPECT_TRUE(db.error().error.is_init());
  EXPECT_EQ(
      db.error().error.to_string(),
      "Database initialization failed: Recovery failed after backup: database.migration: Migration failed: "
      "while executing migration 1: (code: 1) no such table: nope. Original error: Database query failed: "
      "(code: 26) file is not a database");
  ASSERT_EQ(backups_of(path).size(), 1u);
  EXPECT_EQ(read_file(backups_of(path)[0]).substr(0, 7), "garbage");
}

TEST(Startup, FolderThatCannotBeCreatedFailsAtOpenWithoutRecovery) {
  TempDir dir;
  write_file(dir.path / "file", "x");
  auto db = init_database_staged(dir.path / "file" / "sub" / "mirbex-backend.db", fixture_options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().stage, "database.open");
  EXPECT_EQ(db.error().error.to_string().rfind(
                "Database initialization failed: Failed to create database directory: ", 0),
            0u);
}

TEST(Startup, CorruptionTest) {
  struct Case {
    DbError error;
    bool recover;
  };
  const Case cases[] = {
      {DbError(SqlError{26, 26, "file is not a database"}), true},
      {DbError(SqlError{11, 11, "database disk image is malformed"}), true},
      {DbError(SqlError{11, 11, "malformed database schema (x) - near \"(\""}), true},
      {DbError::query("error code SQLITE_CORRUPT"), true},
      {DbError::query("SQLITE_NOTADB"), true},
      {DbError::init("File Is Not A Database"), true},
      {DbError(SqlError{5, 5, "database is locked"}), false},
      {DbError(SqlError{14, 14, "unable to open database file"}), false},
      {DbError(MigrateError{MigrateError::Kind::Execute, 1,
                            SqlError{11, 11, "database disk image is malformed"}}),
       false},
      {DbError::not_found("file is not a database"), false},
      {DbError::conflict("sqlite_corrupt"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_attempt_recovery(c.error), c.recover) << c.error.to_string();
}

TEST(Startup, UnavailableLockIsWarnedAboutAndSkipped) {
  TempDir dir;
  LogCapture log;
  const auto path = dir.path / "mirbex-backend.db";
  fs::create_directory(migrate_lock_path(path));  // a folder cannot be opened as the lock file
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(log.count("Could not acquire database startup lock " + migrate_lock_path(path).string() + ": "),
            1);

  db->close();
  fs::remove(path);
  write_file(dir.path / "zaredo.db", "legacy");
  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(log.count("Could not acquire legacy database copy lock; continuing without it lock="), 1);
  EXPECT_EQ(read_file(path), "legacy");
}

// ---- two processes ----

TEST(Startup, TwoProcessesStartingAtOnceDoNotBothMigrate) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  // Not idempotent and slow enough for the two start-ups to overlap.
  static const std::vector<Migration> list = {
      users_migrations()[0],
      Migration::make(2, "runs",
                      "CREATE TABLE runs (pid INTEGER); INSERT INTO runs VALUES (1); CREATE TABLE filler (x);"
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                      "INSERT INTO filler SELECT x FROM c;"),
  };
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StartupOptions o;
      o.migrations = list;
      auto db = init_database_staged(path, o);
      ::_exit(db ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM runs")->value_or(-1), 1);
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM _sqlx_migrations")->value_or(-1), 2);
  EXPECT_EQ(count_users(*db), 1);
  EXPECT_TRUE(backups_of(path).empty());
}

// ---- legacy copy ----

struct FileState {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const FileState&) const = default;
};
FileState state_of(const fs::path& p) { return {read_file(p), fs::last_write_time(p)}; }

TEST(LegacyCopy, NothingHappensWhenTheDatabaseExistsOrThereIsNoLegacyFile) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  ASSERT_TRUE(maybe_copy_legacy_database(path));  // neither file
  EXPECT_FALSE(fs::exists(path));
  write_file(path, "current");
  write_file(dir.path / "zaredo.db", "legacy");
  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(read_file(path), "current");
}

TEST(LegacyCopy, CopiesOnceByteForByteRemovesStaleCompanionsAndLeavesTheLegacyFileAlone) {
  TempDir dir;
  LogCapture log;
  const auto path = dir.path / "mirbex-backend.db";
  const auto legacy = dir.path / "zaredo.db";
  {
    Raw raw(legacy);
    raw.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  write_file(dir.path / "mirbex-backend.db-wal", "stale log of an earlier file");
  write_file(dir.path / "mirbex-backend.db-shm", "stale index");
  const auto before = state_of(legacy);

  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(read_file(path), before.bytes);
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db-wal"));
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db-shm"));
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db.tmp"));
  EXPECT_EQ(state_of(legacy), before);
  EXPECT_EQ(log.count("Copied legacy database " + legacy.string() + " -> " + path.string()), 1);

  // Once only: a later call leaves the (now changed) database alone.
  write_file(path, "changed since");
  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(read_file(path), "changed since");
  EXPECT_EQ(log.count("Copied legacy database"), 1);
}

TEST(LegacyCopy, TransactionsInTheLegacyLogAreCarriedOverAndTheLegacyFilesStayUnchanged) {
  TempDir dir;
  TempDir scratch;
  const auto path = dir.path / "mirbex-backend.db";
  const auto legacy = dir.path / "zaredo.db";
  {
    Raw raw(scratch.path / "z.db");
    raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); PRAGMA wal_checkpoint(TRUNCATE);");
    raw.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (1), (2); INSERT INTO t VALUES (3);");
    // The desktop program's files as it left them: the log still holds the inserts.
    fs::copy_file(scratch.path / "z.db", legacy);
    fs::copy_file(scratch.path / "z.db-wal", dir.path / "zaredo.db-wal");
  }
  const auto main_before = state_of(legacy);
  const auto wal_before = state_of(dir.path / "zaredo.db-wal");

  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(state_of(legacy), main_before);
  EXPECT_EQ(state_of(dir.path / "zaredo.db-wal"), wal_before);
  EXPECT_FALSE(fs::exists(dir.path / "zaredo.db-shm"));
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db.tmp"));
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db.tmp-wal"));
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db-wal"));
  {
    Raw copy(path);
    EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM t"), 3);
  }
  // And the start-up then migrates the copy.
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t")->value_or(-1), 3);
}

TEST(LegacyCopy, AForeignLegacyFileWithALogIsCopiedAsItIsAndRecoveredLater) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  write_file(dir.path / "zaredo.db",
             "not a database at all, but long enough to be read as one by SQLite.....");
  write_file(dir.path / "zaredo.db-wal", "some log");
  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(read_file(path), read_file(dir.path / "zaredo.db"));
  EXPECT_EQ(read_file(dir.path / "zaredo.db-wal"), "some log");
  EXPECT_FALSE(fs::exists(dir.path / "mirbex-backend.db.tmp-wal"));
  auto db = init_database_staged(path, fixture_options());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(backups_of(path).size(), 1u);
}

TEST(LegacyCopy, ACopyThatCannotBeMadeFailsWithInit) {
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  fs::create_directory(dir.path / "zaredo.db");  // not a regular file
  std::vector<std::chrono::milliseconds> pauses;
  auto r = maybe_copy_legacy_database(path, [&](std::chrono::milliseconds ms) { pauses.push_back(ms); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_init());
  EXPECT_EQ(
      r.error().to_string().rfind("Database initialization failed: Failed to copy legacy database: ", 0), 0u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(fs::exists(path));
}

// ---- private files ----

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// With the usual umask, the folder the start-up makes, the database, its
// "-wal" and "-shm" files and the migrate lock are the owner's alone; files
// an older version left readable by others are narrowed; so is the fresh
// file that replaces a corrupt one.
TEST(Startup, TheDatabaseAndItsCompanionsArePrivate) {
  const mode_t saved = ::umask(022);
  TempDir dir;
  const auto folder = dir.path / "data";
  const auto path = folder / "mirbex-backend.db";
  auto expect_private = [&](const char* when) {
    EXPECT_EQ(mode_of(folder), 0700u) << when;
    for (const auto& file : {path, fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm"),
                             migrate_lock_path(path)}) {
      EXPECT_EQ(mode_of(file), 0600u) << when << ": " << file;
    }
  };
  {
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db) << db.error().to_string();
    expect_private("fresh");
    db->close();
  }
  {
    Raw older(path);  // keeps the -wal and -shm files while the modes are widened
    older.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kept (x); INSERT INTO kept VALUES (1);");
    for (const auto& file :
         {path, fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm"), migrate_lock_path(path)})
      ::chmod(file.c_str(), 0644);
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db) << db.error().to_string();
    expect_private("narrowed");
    EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM kept")->value_or(-1), 1);
    db->close();
  }
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
  write_file(path, "garbage garbage garbage garbage garbage garbage garbage garbage garbage garbage");
  {
    auto db = init_database_staged(path, fixture_options());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(backups_of(path).size(), 1u);
    expect_private("recovered");
    db->close();
  }
  ::umask(saved);
}

// A link planted where the database, one of its companions or the migrate
// lock belongs ends the start-up naming it; the file it points to is never
// opened, and nothing is moved aside.
TEST(Startup, PlantedLinksAreRefusedNamingThem) {
  const char* names[] = {"mirbex-backend.db", "mirbex-backend.db-wal", "mirbex-backend.db-shm",
                         "mirbex-backend.db-journal", "mirbex-backend.db.migrate.lock"};
  for (const auto* name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path / "mirbex-backend.db";
    const auto victim = dir.path / "victim";
    write_file(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, dir.path / name);
    auto db = init_database_staged(path, fixture_options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().stage, stage::kOpen);
    EXPECT_EQ(db.error().error.to_string(), "Database initialization failed: " + (dir.path / name).string() +
                                                ": it is a symbolic link; the backend never opens a file of "
                                                "its data folder through a link");
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_TRUE(fs::is_symlink(dir.path / name));
    EXPECT_TRUE(backups_of(path).empty());
  }
}

// The legacy copy writes a new private file: a link planted under the
// temporary name is replaced, never written through; a legacy file that is
// a link is refused, naming it.
TEST(LegacyCopy, NeverWritesOrReadsThroughALink) {
  const mode_t saved = ::umask(022);
  TempDir dir;
  const auto path = dir.path / "mirbex-backend.db";
  const auto victim = dir.path / "victim";
  write_file(victim, "precious");
  write_file(dir.path / "zaredo.db", "legacy bytes");
  ::chmod((dir.path / "zaredo.db").c_str(), 0644);
  fs::create_symlink(victim, dir.path / "mirbex-backend.db.tmp");
  ASSERT_TRUE(maybe_copy_legacy_database(path));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(path), "legacy bytes");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "mirbex-backend.db.tmp")));

  TempDir other;
  const auto linked_legacy = other.path / "zaredo.db";
  fs::create_symlink(victim, linked_legacy);
  auto r = maybe_copy_legacy_database(other.path / "mirbex-backend.db", [](std::chrono::milliseconds) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Database initialization failed: Failed to copy legacy database: " + linked_legacy.string() +
                ": it is a symbolic link; the backend never opens a file of its data "
                "folder through a link");
  EXPECT_FALSE(fs::exists(other.path / "mirbex-backend.db"));
  ::umask(saved);
}

// ---- retried file operations ----

TEST(StartupFileOp, RetriesOnlyRetryableFailuresWithTheSchedule) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // errno of each attempt until success (0)
    int attempts;
    std::vector<long> pauses;
    int final_errno;
  };
  const Case cases[] = {
      {"permission denied every time",
       {EACCES, EACCES, EACCES, EACCES, EACCES, EACCES},
       6,
       {50, 100, 200, 400, 800},
       EACCES},
      {"not found", {ENOENT}, 1, {}, ENOENT},
      {"busy then fine", {EAGAIN, EINTR, 0}, 3, {50, 100}, 0},
      {"raw code 32", {32, 0}, 2, {50}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int attempt = 0;
    std::vector<long> pauses;
    auto ec = retry_startup_file_op(
        "copy legacy database", "/x/zaredo.db",
        [&]() -> std::error_code {
          int e = c.errors[std::min<std::size_t>(attempt, c.errors.size() - 1)];
          ++attempt;
          return e == 0 ? std::error_code() : std::error_code(e, std::generic_category());
        },
        [&](std::chrono::milliseconds ms) { pauses.push_back(static_cast<long>(ms.count())); });
    EXPECT_EQ(attempt, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(ec.value(), c.final_errno);
    EXPECT_EQ(
        log.count(
            "Startup file operation failed; retrying operation=\"copy legacy database\" path=/x/zaredo.db"),
        static_cast<int>(c.pauses.size()));
    if (!c.pauses.empty()) {
      EXPECT_EQ(log.count("attempt=1 retry_after_ms=50 raw_os_error="), 1);
    }
  }
}

}  // namespace
}  // namespace mirbex::db
