// The migration runner with small fixture migrations, the schema repair of
// the MCP server table and of missing columns, and the migrate lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "database/embedded_migrations.hpp"
#include "database/log.hpp"
#include "database/pool.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/startup_lock.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using common::testing::TempDir;
using testing::LogCapture;
namespace fs = std::filesystem;

// The embedded files are read as the build once checked them: a version
// from each script's name, its description from descriptions.txt, its digest
// from its bytes; a folder that breaks the naming rules is refused whole.
TEST(EmbeddedMigrationFiles, VersionsDescriptionsAndDigestsComeFromTheFiles) {
  using detail::EmbeddedMigrationFile;
  const EmbeddedMigrationFile good[] = {
      {"0001_first.sql", "CREATE TABLE a (x);"},
      {"0002_second_one.sql", "CREATE TABLE b (y);"},
      {"descriptions.txt", "1\tfirst\n2\tsecond one\n"},
  };
  // The result is either the whole list or an error text. descriptions.txt describes the others
  // and is no migration itself, so three files give two entries.
  const auto read = detail::migrations_from_files(good);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].version, 2);
  EXPECT_EQ((*read)[1].description, "second one");
  EXPECT_EQ((*read)[1].sql, "CREATE TABLE b (y);");
  // Both digests come from the same script text, so a reader that trimmed or changed the script
  // before hashing it would differ here.
  EXPECT_EQ((*read)[1].checksum, Migration::make(2, "second one", "CREATE TABLE b (y);").checksum);
  // A script without a line in descriptions.txt is described by its name.
  const std::vector<EmbeddedMigrationFile> unlisted = {
      {"0001_a.sql", "x"}, {"0002_add_the_b_table.sql", "y"}, {"descriptions.txt", "1\tfirst\n"}};
  // Version 2 has no line in descriptions.txt, so its name is used: 0002_add_the_b_table.sql loses
  // the number and the extension, and its underscores become spaces.
  const auto named = detail::migrations_from_files(unlisted);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ((*named)[1].description, "add the b table");

  struct Case {
    std::vector<EmbeddedMigrationFile> files;
    std::string error;
  };
  // Each case breaks a single rule: a hyphen after the number, one digit in place of four, a
  // version used twice, no descriptions.txt. The first three include descriptions.txt so that its
  // absence cannot be the reason for the refusal.
  const Case cases[] = {
      {{{"0001-first.sql", "x"}, {"descriptions.txt", "1\tfirst\n"}},
       "migration file name must be NNNN_<name>.sql: 0001-first.sql"},
      {{{"1_first.sql", "x"}, {"descriptions.txt", "1\tfirst\n"}},
       "migration file name must be NNNN_<name>.sql: 1_first.sql"},
      {{{"0001_a.sql", "x"}, {"0001_b.sql", "y"}, {"descriptions.txt", "1\tfirst\n"}},
       "two migration files for version 1"},
      {{{"0001_a.sql", "x"}}, "no descriptions.txt"},
  };
  for (const auto& c : cases) {
    const auto refused = detail::migrations_from_files(c.files);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
  // The program's own files read whole.
  EXPECT_EQ(embedded_migrations().size(), detail::kEmbeddedMigrationFileCount - 1);
}

// Each script needs the ones before it: 2 fills the table that 1 creates, and 3 alters it. Tests
// read progress from the rows in things: none after migration 1, two after migration 2. The list
// is returned by value, so a test can change its own copy.
std::vector<Migration> fixture() {
  return {
      Migration::make(1, "create things",
                      "CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"),
      Migration::make(2, "seed things",
                      "INSERT INTO things (name) VALUES ('a'); INSERT INTO things (name) VALUES ('b');"),
      Migration::make(3, "add colour", "ALTER TABLE things ADD COLUMN colour TEXT;"),
  };
}

// One row of _sqlx_migrations. from_row reads columns by name, so their order in the table does
// not matter here.
struct Bookkeeping {
  std::int64_t version;
  std::string description;
  bool success;
  std::vector<std::uint8_t> checksum;
  std::int64_t execution_time;
  std::string installed_on;
  // Passed to fetch_all as the row mapper. A column that is missing or cannot be read as its type
  // turns the row into an error, so no half-filled row reaches a test.
  static std::expected<Bookkeeping, DbError> from_row(const Row& r) {
    Bookkeeping b;
    auto v = r.get<std::int64_t>("version");
    auto d = r.get<std::string>("description");
    auto s = r.get<bool>("success");
    auto c = r.get<std::vector<std::uint8_t>>("checksum");
    auto e = r.get<std::int64_t>("execution_time");
    auto i = r.get<std::string>("installed_on");
    if (!v || !d || !s || !c || !e || !i) return std::unexpected(DbError::query("bad bookkeeping row"));
    return Bookkeeping{*v, *d, *s, *c, *e, *i};
  }
};

// Sorted by version, so row i can be compared with entry i of an ascending list. A failed query is
// reported and gives an empty vector, so check the size before indexing into the result.
std::vector<Bookkeeping> bookkeeping(const Database& db) {
  auto rows = db.fetch_all("SELECT * FROM _sqlx_migrations ORDER BY version", &Bookkeeping::from_row);
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds rows.
  EXPECT_TRUE(rows) << rows.error().to_string();
  return rows ? *rows : std::vector<Bookkeeping>{};
}

Database open_db(const fs::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().to_string();
  // Moves the handle out of the result, so the caller owns the database until its own scope ends.
  return std::move(*db);
}

TEST(MigrateRunner, AppliesInOrderWithBookkeepingRowsAndSecondRunChangesNothing) {
  // Declared before the database and so destroyed after it; the other tests keep this order too.
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  auto migrations = fixture();
  ASSERT_TRUE(run_migrations_staged(db, migrations));

  auto rows = bookkeeping(db);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, migrations[i].version);
    EXPECT_EQ(rows[i].description, migrations[i].description);
    EXPECT_TRUE(rows[i].success);
    // The form with four iterators also compares the lengths, so a digest that was cut short does
    // not pass as an equal prefix.
    EXPECT_TRUE(std::equal(rows[i].checksum.begin(), rows[i].checksum.end(), migrations[i].checksum.begin(),
                           migrations[i].checksum.end()));
    EXPECT_GE(rows[i].execution_time, 0);
    EXPECT_FALSE(rows[i].installed_on.empty());
  }
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM things")->value_or(0), 2);

  // The bookkeeping table has exactly the declared columns.
  std::vector<std::string> decl;
  ASSERT_TRUE(db.with_connection([&](Connection& c) {
    return c.for_each(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('_sqlx_migrations')",
        [&](const Row& r) {
          // Joins one column to a line of name, type, NOT NULL flag, default and primary key
          // position, with "-" for a NULL default. The installed_on column gives "installed_on
          // TIMESTAMP 1 CURRENT_TIMESTAMP 0".
          decl.push_back(*r.get<std::string>("name") + " " + *r.get<std::string>("type") + " " +
                         std::to_string(*r.get<std::int64_t>("notnull")) + " " +
                         r.get<std::optional<std::string>>("dflt_value")->value_or("-") + " " +
                         std::to_string(*r.get<std::int64_t>("pk")));
        });
  }));
  // version shows 0 for NOT NULL although it is the primary key: SQLite does not imply NOT NULL
  // for a key declared BIGINT.
  EXPECT_EQ(decl,
            (std::vector<std::string>{"version BIGINT 0 - 1", "description TEXT 1 - 0",
                                      "installed_on TIMESTAMP 1 CURRENT_TIMESTAMP 0", "success BOOLEAN 1 - 0",
                                      "checksum BLOB 1 - 0", "execution_time BIGINT 1 - 0"}));

  // Connections go back to the pool with foreign keys on and legacy ALTER TABLE off.
  for (int i = 0; i < 5; ++i) {
    // The connection is held for one turn of the loop and let go at its end, so each turn asks the
    // pool again.
    auto c = detail::acquire(db);
    ASSERT_TRUE(c);
    // The fallbacks are the wrong values, 0 here and 1 in the next check, so an empty result fails
    // instead of passing as the expected setting.
    EXPECT_EQ((*c)->query_scalar<std::int64_t>("PRAGMA foreign_keys")->value_or(0), 1);
    EXPECT_EQ((*c)->query_scalar<std::int64_t>("PRAGMA legacy_alter_table")->value_or(1), 0);
  }

  // The same list again. Equal times and stamps below show that the rows are the old ones and were
  // not written anew.
  ASSERT_TRUE(run_migrations_staged(db, migrations));
  auto again = bookkeeping(db);
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].execution_time, rows[i].execution_time);
    EXPECT_EQ(again[i].installed_on, rows[i].installed_on);
  }
  // Running the seed script a second time would make this 4.
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM things")->value_or(0), 2);
}

TEST(MigrateRunner, PendingMigrationsAreAppliedOnALaterRun) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  auto migrations = fixture();
  // A view of the first entry, with no copy, plays the part of a program that knew one migration;
  // the full list is then the later program.
  ASSERT_TRUE(run_migrations_staged(db, std::span(migrations).first(1)));
  ASSERT_EQ(bookkeeping(db).size(), 1u);
  ASSERT_TRUE(run_migrations_staged(db, migrations));
  EXPECT_EQ(bookkeeping(db).size(), 3u);
}

TEST(MigrateRunner, RefusalsCarryTheirStageAndText) {
  // prepare changes a database that already has all three migrations, and list builds what the
  // second run is given. Both are functions, so they run inside the loop on that case's own
  // database.
  struct Case {
    const char* name;
    std::function<void(const Database&)> prepare;  // on a database migrated with the fixture
    std::function<std::vector<Migration>()> list;
    std::string_view stage;
    std::string text;
  };
  const Case cases[] = {
      {"edited checksum", [](const Database&) {},
       [] {
         auto m = fixture();
         // Version and description stay the same and one added space changes the digest, which is
         // enough for a refusal.
         m[1] = Migration::make(2, "seed things", m[1].sql + " ");
         return m;
       },
       stage::kMigration, "Migration failed: migration 2 was previously applied but has been modified"},
      {"newer than the app", [](const Database&) {},
       [] {
         // The database has 1, 2 and 3 while the list has 1, 2 and 4. The unknown 3 must be
         // noticed before the pending 4 runs, which the check for the table named never proves.
         auto m = fixture();
         m.pop_back();
         m.push_back(Migration::make(4, "never applied", "CREATE TABLE never (x);"));
         return m;
       },
       stage::kNewerThanApp,
       "Migration failed: migration 3 was previously applied but is missing in the resolved migrations"},
      {"partially applied",
       [](const Database& db) {
         // Two rows are marked as failed, and the expected text names the lower version, 2.
         ASSERT_TRUE(db.execute("UPDATE _sqlx_migrations SET success = FALSE WHERE version IN (2, 3)"));
       },
       [] { return fixture(); }, stage::kMigration,
       "Migration failed: migration 2 is partially applied; fix and remove row from `_sqlx_migrations` "
       "table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_db(dir.path / "m.db");
    ASSERT_TRUE(run_migrations_staged(db, fixture()));
    c.prepare(db);
    // The list is a temporary that lives until the end of this statement, long enough for the run
    // to read it.
    auto r = run_migrations_staged(db, c.list());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_TRUE(r.error().error.is_migration());
    EXPECT_EQ(r.error().error.to_string(), c.text);
    // Nothing further was applied.
    EXPECT_EQ(
        db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'never'")->value_or(1),
        0);
    // Still the three rows of the first run: the refused run neither adds a row nor removes one.
    EXPECT_EQ(bookkeeping(db).size(), 3u);
  }
}

TEST(MigrateRunner, ANewerDatabaseFailsBeforeApplyingAnything) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  auto migrations = fixture();
  ASSERT_TRUE(run_migrations_staged(db, std::span(migrations).first(1)));
  // Leaves migrations 2 and 3 pending and adds a version the list does not have. The one-byte
  // checksum plays no part, since the expected refusal is for the missing version and not for
  // changed content.
  ASSERT_TRUE(
      db.execute("INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
                 "VALUES (33, 'x', TRUE, "
                 "x'00', 0)"));
  auto r = run_migrations_staged(db, migrations);
  ASSERT_FALSE(r);
  // Spelled out here and not taken from the constant, so that a change of the stage's text is
  // noticed.
  EXPECT_EQ(r.error().stage, "database.newer_than_app");
  EXPECT_EQ(
      r.error().to_string(),
      "database.newer_than_app: Migration failed: migration 33 was previously applied but is missing in the "
      "resolved migrations");
  // Migration 1 created the table, so the query works; the seed script of 2 would have left two
  // rows in it.
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM things")->value_or(-1), 0);  // 2 not applied
}

TEST(MigrateRunner, AFailingScriptRollsBackAndLeavesNoRow) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  // The second script fails at its last statement, because the table nope does not exist. Its
  // first two statements have succeeded by then and must be undone, and migration 3 must not run
  // at all.
  std::vector<Migration> migrations = {
      fixture()[0],
      Migration::make(
          2, "half",
          "CREATE TABLE half (x); INSERT INTO things (name) VALUES ('x'); INSERT INTO nope VALUES (1);"),
      Migration::make(3, "after", "CREATE TABLE after_fail (x);"),
  };
  auto r = run_migrations_staged(db, migrations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "database.migration");
  EXPECT_EQ(r.error().error.to_string(),
            "Migration failed: while executing migration 2: (code: 1) no such table: nope");
  auto rows = bookkeeping(db);
  // A new database takes its migrations in one commit, yet the failure of 2 must not take 1 away
  // with it.
  ASSERT_EQ(rows.size(), 1u);  // migration 1 stays applied
  EXPECT_EQ(rows[0].version, 1);
  EXPECT_EQ(
      db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('half', 'after_fail')")
          ->value_or(-1),
      0);
  // Migration 1 leaves things empty, so 0 shows that the row 'x' inserted by the failed script is
  // gone.
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM things")->value_or(-1), 0);

  // Fixed, the next start applies 2 and 3.
  migrations[1] = Migration::make(2, "half", "CREATE TABLE half (x);");
  // The changed script is accepted under the same version number because the failed run left no
  // row, and so no stored checksum to compare it with.
  ASSERT_TRUE(run_migrations_staged(db, migrations));
  EXPECT_EQ(bookkeeping(db).size(), 3u);
}

// The commits in the write-ahead log of `database`: the frames that end one
// (their header carries the database's size).
std::size_t wal_commits(const fs::path& database) {
  // A log that does not exist reads as an empty string and counts as no commits.
  std::ifstream in(database.string() + "-wal", std::ios::binary);
  const std::string wal{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reads a number from the log's header fields, which are stored with the highest byte first: the
  // bytes 00 00 10 00 give 4096.
  const auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    // The cast is needed where char is signed: a byte from 0x80 up would otherwise widen to a
    // negative number and set all the higher bits.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(wal[at + i]);
    return value;
  };
  // The log starts with a header of 32 bytes; without a whole one there is no page size to read.
  if (wal.size() < 32) return 0;
  // The page size is at offset 8 of the log header, and each frame is a header of 24 bytes
  // followed by one page: 24 + 4096 = 4120 bytes for pages of 4096.
  const std::size_t frame = 24 + be32(8);
  std::size_t commits = 0;
  // Bytes 4 to 7 of a frame header are 0 except in the frame that ends a commit. A last frame that
  // is cut short is left out. The difference of two counts is right only while no checkpoint makes
  // the log start over between them.
  for (std::size_t at = 32; at + frame <= wal.size(); at += frame) commits += be32(at + 4) != 0 ? 1 : 0;
  return commits;
}

// A new database takes all its migrations in one commit (beside the one of
// the bookkeeping table); one that has some applied takes each further
// migration in commits of its own. Either way every row is recorded.
TEST(MigrateRunner, ANewDatabaseTakesItsMigrationsInOneCommit) {
  TempDir dir;
  const fs::path path = dir.path / "m.db";
  auto db = open_db(path);
  auto migrations = fixture();
  // Taken after opening, so that commits made by the opening itself do not enter the difference.
  const auto before = wal_commits(path);
  ASSERT_TRUE(run_migrations_staged(db, migrations));
  // One commit creates the bookkeeping table and one carries all three migrations with their rows.
  EXPECT_EQ(wal_commits(path) - before, 2u);
  ASSERT_EQ(bookkeeping(db).size(), 3u);
  for (const auto& row : bookkeeping(db)) EXPECT_GE(row.execution_time, 0) << row.version;

  migrations.push_back(Migration::make(4, "more", "INSERT INTO things (name) VALUES ('c');"));
  migrations.push_back(Migration::make(5, "still more", "INSERT INTO things (name) VALUES ('d');"));
  const auto applied = wal_commits(path);
  ASSERT_TRUE(run_migrations_staged(db, migrations));
  // Two migrations with two commits each. The bookkeeping table is already there and adds none.
  EXPECT_EQ(wal_commits(path) - applied, 4u);  // each: its own, and its running time
  EXPECT_EQ(bookkeeping(db).size(), 5u);
  // Two rows from the seed script, then one from migration 4 and one from migration 5.
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM things")->value_or(-1), 4);

  // A database an older program left with tables and no bookkeeping takes
  // its migrations one commit (and one of its running time) at a time.
  const fs::path legacy = dir.path / "legacy.db";
  auto old = open_db(legacy);
  // A single table of any other kind is enough for the file not to count as new.
  ASSERT_TRUE(old.execute("CREATE TABLE kept (x)"));
  const auto made = wal_commits(legacy);
  ASSERT_TRUE(run_migrations_staged(old, fixture()));
  // One commit for the bookkeeping table, then two for each of the three migrations: 7 in all.
  EXPECT_EQ(wal_commits(legacy) - made, 1u + 2u * 3u);
  EXPECT_EQ(bookkeeping(old).size(), 3u);
}

TEST(MigrateRunner, MigrationsRunWithForeignKeysOffSoRebuildsDoNotCascade) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  // With foreign keys on, SQLite's DROP TABLE first deletes the rows of parent, and ON DELETE
  // CASCADE would take child row 10 with them. Migration 2 replaces parent in the usual way, by
  // copy, drop and rename, so it shows whether enforcement was off.
  std::vector<Migration> migrations = {
      Migration::make(
          1, "parent child",
          "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
          "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) ON DELETE "
          "CASCADE);"
          "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (10, 1);"),
      Migration::make(2, "rebuild parent",
                      "CREATE TABLE parent_new (id INTEGER PRIMARY KEY, extra TEXT);"
                      "INSERT INTO parent_new (id) SELECT id FROM parent;"
                      "DROP TABLE parent;"
                      "ALTER TABLE parent_new RENAME TO parent;"),
  };
  ASSERT_TRUE(run_migrations_staged(db, migrations));
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM child")->value_or(-1), 1);
  // The declaration of child must still name parent, the table that the rename has put in place of
  // the dropped one.
  auto child_sql = db.query_scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'child'");
  ASSERT_TRUE(child_sql && child_sql->has_value());
  EXPECT_NE((*child_sql)->find("REFERENCES parent(id)"), std::string::npos);
  // Enforcement is back on afterwards.
  EXPECT_FALSE(db.execute("INSERT INTO child VALUES (11, 99)"));
}

TEST(MigrateRunner, UniqueConflictOnTheBookkeepingTableIsRetriedOnce) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  LogCapture log;
  // The script records its own version, as a concurrent migrator would have:
  // the runner's insert then fails on the version's UNIQUE constraint.
  std::vector<Migration> migrations = {
      fixture()[0],
      Migration::make(
          2, "raced",
          "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
          "VALUES (2, 'raced', TRUE, x'00', 0);"),
  };
  auto r = run_migrations_staged(db, migrations);
  ASSERT_FALSE(r);
  // The conflict occurs twice, in the first run and in the extra one, but is logged as a retry
  // once. A second line would mean a third run.
  EXPECT_EQ(log.count("Concurrent migrator detected (UNIQUE conflict on _sqlx_migrations); retrying"), 1);
  // The script's own row is rolled back with the failed transaction, so the
  // extra run meets the same conflict; its outcome is final.
  EXPECT_EQ(r.error().stage, "database.migration");
  EXPECT_NE(r.error().error.to_string().find("UNIQUE constraint failed: _sqlx_migrations.version"),
            std::string::npos);
  // The function must recognise the error the runner really returned, and below it must refuse an
  // error of another kind that names the same version.
  EXPECT_TRUE(is_migrations_table_unique_conflict(*r.error().error.migrate_error()));
  EXPECT_FALSE(is_migrations_table_unique_conflict(MigrateError{MigrateError::Kind::VersionMismatch, 2, {}}));
}

// ---- MCP server reconcile (migration 7) ----

constexpr const char* kMigration7 =
    "ALTER TABLE mcp_servers ADD COLUMN deleted_at INTEGER;"
    "ALTER TABLE mcp_servers RENAME COLUMN status TO last_test_status;"
    "CREATE INDEX IF NOT EXISTS idx_mcp_servers_deleted_at ON mcp_servers(deleted_at);";

// Versions may leave gaps, here from 1 to 7. IF NOT EXISTS lets migration 1 pass over a table that
// is already there, but the ALTER statements of 7 would fail on one that already has deleted_at or
// has no status. That is what the reconcile has to sort out before the runner.
std::vector<Migration> mcp_list() {
  return {
      Migration::make(1, "mcp",
                      "CREATE TABLE IF NOT EXISTS mcp_servers (id TEXT PRIMARY KEY, name TEXT, status TEXT "
                      "NOT NULL DEFAULT "
                      "'disconnected');"),
      Migration::make(7, "mcp soft delete", kMigration7),
  };
}

// Names in table order, so a test can tell a rename from an addition: a renamed column keeps its
// place and an added one goes to the end.
std::vector<std::string> mcp_columns(const Database& db) {
  std::vector<std::string> cols;
  EXPECT_TRUE(db.with_connection([&](Connection& c) {
    return c.for_each("SELECT name FROM pragma_table_info('mcp_servers') ORDER BY cid",
                      [&](const Row& r) { cols.push_back(*r.get<std::string>("name")); });
  }));
  return cols;
}

TEST(MigrateReconcile, McpServerTableStates) {
  struct Case {
    const char* name;
    const char* table;  // the table as an older program left it
    std::vector<std::string> columns_after;
    std::int64_t row7_execution_time;  // 0 = recorded by the reconcile, -2 = applied by the runner
    // Each line must be logged once. Lines that are not listed here are not forbidden.
    std::vector<const char*> logs;
  };
  // A table with status alone is what migration 7 was written for, so its script runs. In the
  // other four the script would fail, so the reconcile makes the missing changes and records 7
  // itself. With status and deleted_at, for example, only the rename is left to do. Where status
  // and last_test_status are both present, neither is renamed or dropped, and deleted_at is added
  // at the end.
  const Case cases[] = {
      {"status only",
       "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, status TEXT NOT NULL DEFAULT "
       "'disconnected')",
       {"id", "name", "last_test_status", "deleted_at"},
       -2,
       {}},
      {"status and deleted_at",
       "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, status TEXT NOT NULL DEFAULT "
       "'disconnected', "
       "deleted_at INTEGER)",
       {"id", "name", "last_test_status", "deleted_at"},
       0,
       {"Renamed mcp_servers.status to last_test_status", "Recorded reconciled MCP schema migration 7"}},
      {"none of the three",
       "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT)",
       {"id", "name", "last_test_status", "deleted_at"},
       0,
       {"Added missing column mcp_servers.last_test_status", "Added missing column mcp_servers.deleted_at"}},
      {"final form",
       "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, last_test_status TEXT, deleted_at "
       "INTEGER)",
       {"id", "name", "last_test_status", "deleted_at"},
       0,
       {"Recorded reconciled MCP schema migration 7"}},
      {"status and last_test_status",
       "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, status TEXT, last_test_status TEXT)",
       {"id", "name", "status", "last_test_status", "deleted_at"},
       0,
       {"Added missing column mcp_servers.deleted_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_db(dir.path / "m.db");
    LogCapture log;
    ASSERT_TRUE(db.execute(c.table));
    // Names only the columns that all the cases have, so the row takes the default of any status
    // column.
    ASSERT_TRUE(db.execute("INSERT INTO mcp_servers (id, name) VALUES ('s1', 'one')"));
    auto r = run_migrations_staged(db, mcp_list());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(mcp_columns(db), c.columns_after);
    auto rows = bookkeeping(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].version, 7);
    if (c.row7_execution_time == 0) {
      EXPECT_EQ(rows[1].execution_time, 0);
    } else {
      // A script that was run has a measured time above 0, which sets it apart from the fixed 0 of
      // a recorded row.
      EXPECT_GT(rows[1].execution_time, 0);
    }
    EXPECT_EQ(rows[1].description, "mcp soft delete");
    for (const char* line : c.logs) EXPECT_EQ(log.count(line), 1) << line;
    // The index must exist in every case, though the script that creates it runs in just one of
    // them, so the reconcile has to create it too.
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                            "name = 'idx_mcp_servers_deleted_at'")
                  ->value_or(0),
              1);
    // Existing rows read "disconnected" where the column was added with its default.
    if (std::string(c.name) == "none of the three") {
      // The row s1 was inserted before the column existed, so its value can only come from the
      // default given to the added column.
      EXPECT_EQ(db.query_scalar<std::string>("SELECT last_test_status FROM mcp_servers")->value_or(""),
                "disconnected");
    }
    // A second start changes nothing.
    LogCapture second;
    ASSERT_TRUE(run_migrations_staged(db, mcp_list()));
    // The repairs in these cases log what they do, so an empty log shows that none of them ran
    // again.
    EXPECT_EQ(second.text(), "");
  }
}

TEST(MigrateReconcile, ChecksumDriftOfMigration7IsAlignedOnlyForTheFinalForm) {
  for (bool final_form : {true, false}) {
    SCOPED_TRACE(final_form ? "final form" : "status still present");
    TempDir dir;
    auto db = open_db(dir.path / "m.db");
    LogCapture log;
    ASSERT_TRUE(run_migrations_staged(db, mcp_list()));
    // Two bytes cannot equal a digest of 48, so the next run finds that the stored checksum
    // differs.
    ASSERT_TRUE(db.execute("UPDATE _sqlx_migrations SET checksum = x'0102' WHERE version = 7"));
    if (!final_form) {
      // Migration 7 renamed status to last_test_status. Adding status again leaves both columns,
      // which no longer counts as the final form, so the mismatch must stand.
      ASSERT_TRUE(db.execute("ALTER TABLE mcp_servers ADD COLUMN status TEXT"));
    }
    auto r = run_migrations_staged(db, mcp_list());
    if (final_form) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(log.count("Aligned checksum for reconciled MCP migration 7; retrying"), 1);
      auto rows = bookkeeping(db);
      // The stored value was two bytes long, so a length of 48 shows that it was replaced by a
      // full digest.
      EXPECT_EQ(rows[1].checksum.size(), 48u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().stage, "database.migration");
      EXPECT_EQ(r.error().error.to_string(),
                "Migration failed: migration 7 was previously applied but has been modified");
      // Searches for the start of the line, so no aligning may be logged for any migration.
      EXPECT_EQ(log.count("Aligned checksum"), 0);
    }
  }
}

TEST(MigrateReconcile, OtherChecksumMismatchFailsAtOnce) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  ASSERT_TRUE(run_migrations_staged(db, mcp_list()));
  // The table is in its final form here, but that excuses a changed checksum for migration 7
  // alone, not for 1.
  ASSERT_TRUE(db.execute("UPDATE _sqlx_migrations SET checksum = x'0102' WHERE version = 1"));
  auto r = run_migrations_staged(db, mcp_list());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.to_string(),
            "Migration failed: migration 1 was previously applied but has been modified");
}

TEST(MigrateReconcile, HalfAppliedRow7MakesTheReconcileInsertFail) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  // Already in the final form, so the reconcile has no column to add and gets as far as recording
  // migration 7.
  ASSERT_TRUE(db.execute(
      "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, last_test_status TEXT, deleted_at INTEGER)"));
  const auto list = mcp_list();
  // Creates the bookkeeping table and records migration 1. No row for 7 is there yet, so the next
  // statement can insert one by hand.
  ASSERT_TRUE(run_migrations_staged(db, std::span(list).first(1)));
  // With success FALSE the row does not count as applied, so the reconcile still inserts its own
  // row for 7 and meets the UNIQUE constraint on the version.
  ASSERT_TRUE(
      db.execute("INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
                 "VALUES (7, 'x', FALSE, "
                 "x'00', 0)"));
  auto r = run_migrations_staged(db, mcp_list());
  ASSERT_FALSE(r);
  // The reconcile's own insert fails here, so the result is a plain query error under the repair
  // stage, unlike the conflict met by the runner's insert, which is a migration error.
  EXPECT_EQ(r.error().stage, "database.schema_repair");
  EXPECT_TRUE(r.error().error.is_query());
  EXPECT_NE(r.error().error.to_string().find("UNIQUE constraint failed: _sqlx_migrations.version"),
            std::string::npos);
}

TEST(MigrateReconcile, MissingColumnsAreAddedBeforeTheMigrations) {
  TempDir dir;
  auto db = open_db(dir.path / "m.db");
  LogCapture log;
  // Has description but not skill_content, so one column must be added and the other left alone.
  // The table conversations lacks both pinned and pinned_at.
  ASSERT_TRUE(db.execute("CREATE TABLE cron_jobs (id TEXT PRIMARY KEY, description TEXT)"));
  ASSERT_TRUE(db.execute("CREATE TABLE conversations (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO conversations (id) VALUES ('c1')"));
  // The migration reads the repaired columns; it would fail without the repair.
  std::vector<Migration> migrations = {
      Migration::make(1, "reads repaired columns",
                      "CREATE TABLE IF NOT EXISTS cron_jobs (id TEXT PRIMARY KEY);"
                      "UPDATE cron_jobs SET skill_content = NULL; UPDATE conversations SET pinned = pinned, "
                      "pinned_at = NULL;")};
  auto r = run_migrations_staged(db, migrations);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(log.count("Added missing column cron_jobs.skill_content"), 1);
  EXPECT_EQ(log.count("Added missing column cron_jobs.description"), 0);
  // The line end in the search text keeps this from also matching the line for pinned_at, which
  // would make the count 2.
  EXPECT_EQ(log.count("Added missing column conversations.pinned\n"), 1);
  EXPECT_EQ(log.count("Added missing column conversations.pinned_at"), 1);
  EXPECT_EQ(log.count("teams"), 0);  // a missing table is not created
  // Row c1 is older than the column and the script sets pinned to itself, so the 0 is the default
  // of the added column.
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT pinned FROM conversations")->value_or(-1), 0);
  EXPECT_EQ(
      db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'teams'")->value_or(-1),
      0);
  // Like teams, this table is not in the file, and the repair must not create it.
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mcp_servers'")
                ->value_or(-1),
            0);
}

// ---- migrate lock ----

TEST(MigrateLock, PathIsTheDatabaseNameWithSuffix) {
  struct Case {
    fs::path db;
    fs::path lock;
  };
  // A path without a file name, or with one that is not valid UTF-8, gets a fixed lock name in the
  // same folder; a valid name with a two-byte character is kept. Of the last three, ED A0 80 would
  // be U+D800, E0 80 AF is a three-byte form of U+002F, and F4 90 80 80 would be U+110000.
  const Case cases[] = {
      {"/data/mirbex-backend.db", "/data/mirbex-backend.db.migrate.lock"},
      {"mirbex-backend.db", "mirbex-backend.db.migrate.lock"},
      {"/data/dir/", "/data/dir/zaredo.migrate.lock"},
      {fs::path("/data/\xff\xfe.db"), "/data/zaredo.migrate.lock"},
      {fs::path("/data/caf\xc3\xa9.db"), fs::path("/data/caf\xc3\xa9.db.migrate.lock")},
      // A surrogate, an overlong form and a value above U+10FFFF are no UTF-8 either.
      {fs::path("/data/a\xed\xa0\x80.db"), "/data/zaredo.migrate.lock"},
      {fs::path("/data/a\xe0\x80\xaf.db"), "/data/zaredo.migrate.lock"},
      {fs::path("/data/a\xf4\x90\x80\x80.db"), "/data/zaredo.migrate.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(migrate_lock_path(c.db), c.lock) << c.db;
}

TEST(MigrateLock, CreatesFoldersAndASecondHolderWaits) {
  TempDir dir;
  // Neither a nor b exists yet, so acquire() in the child has to create both folders before it can
  // create the lock file.
  const auto lock = migrate_lock_path(dir.path / "a" / "b" / "x.db");
  // One pipe carries the child's report that it has the lock, the other the parent's word to let
  // it go. The order of the steps thus rests on reads that block and not on sleeping.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // Forked before the test starts its second thread, since a child process gets a copy of the
  // calling thread alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Kept in a variable so that the lock is held while the child waits. The child leaves through
    // _exit, which runs no destructors and none of the test program's exit handlers; the system
    // drops the lock when it closes the child's files.
    auto guard = MigrateLockGuard::acquire(lock);
    char c = guard ? 'L' : 'E';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until told to let go
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so the checks below do not start before the lock is
  // taken.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  EXPECT_TRUE(fs::exists(lock));
  // While the child holds it, the lock cannot be taken.
  int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the call fail at once where it would otherwise wait for the child.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // acquire() waits and proceeds once the holder has gone.
  auto waiter = std::async(std::launch::async, [&] { return MigrateLockGuard::acquire(lock).has_value(); });
  // A wait of zero just asks whether the waiter has finished. It cannot have while the child holds
  // the lock, so a slow machine does not upset this check.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (void)!::write(to_child[1], "x", 1);
  // Blocks until acquire() returns in the other thread. The guard is a temporary there, so the
  // lock is let go again straight away.
  EXPECT_TRUE(waiter.get());
  // waitpid collects the child so that it does not stay behind as a zombie; the exit status itself
  // is not checked.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(fs::exists(lock));  // the file stays
  for (int f : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(f);
}

}  // namespace
}  // namespace mirbex::db
