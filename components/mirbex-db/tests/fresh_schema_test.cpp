// The fresh schema a new database gets in one step, held against what the
// embedded migrations make of an empty database: the schema table, every
// table's columns, indexes and foreign keys, the triggers, every row (the
// built-in agents' among them) and the bookkeeping rows; and the file
// itself against what the migrations make, so that a migration added
// without making the file again fails here, with the file to take. The
// fresh image (the file the schema's definitions leave, made at build time)
// the same way, with the header fields SQLite keeps, and what a start does
// with one it wrote or finds: completed, written again when torn, taken
// only for the migrations it stands for.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/fresh_image.hpp"
#include "database/fresh_image_format.hpp"
#include "database/pool.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

std::int64_t clock_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A read-only look at a database file through SQLite itself.
class Look {
 public:
  explicit Look(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
  }
  ~Look() { sqlite3_close(db_); }
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  // Each row of `sql` as its columns' texts (NULL as an empty optional).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                            const std::string& bound = {}) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    if (!bound.empty()) sqlite3_bind_text(st, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::vector<std::optional<std::string>>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        row.push_back(text == nullptr ? std::nullopt
                                      : std::optional<std::string>(reinterpret_cast<const char*>(text)));
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first column of each row, joined by " | " with the others.
  std::vector<std::string> lines(const std::string& sql, const std::string& bound = {}) const {
    std::vector<std::string> out;
    for (const auto& row : rows(sql, bound)) {
      std::string line;
      for (const auto& value : row) line += (line.empty() ? "" : " | ") + value.value_or("NULL");
      out.push_back(line);
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string ident(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The tables whose rows and definitions are the schema's own: neither
// SQLite's, nor the bookkeeping table, nor a virtual table's shadow.
std::vector<std::string> own_tables(const Look& look) {
  std::vector<std::string> out;
  for (const auto& row :
       look.rows("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                 "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> '_sqlx_migrations' "
                 "ORDER BY name"))
    out.push_back(*row[0]);
  return out;
}

// A value of a row as SQL writes it, or "now" where it is a time in
// milliseconds (or whole seconds times 1000) of the window the migrations
// ran in: the rows they stamp with the time they run.
std::string value_of(const std::optional<std::string>& type, const std::optional<std::string>& text,
                     std::int64_t from_ms, std::int64_t to_ms, std::string_view now) {
  if (type && *type == "integer" && text) {
    const auto v = std::stoll(*text);
    if (v >= from_ms / 1000 * 1000 && v <= to_ms) return std::string(now);
  }
  return text.value_or("NULL");
}

// Every row of `table` in rowid order (the key's for a table without
// rowids), as the values of its stored columns.
std::vector<std::string> rows_of(const Look& look, const std::string& table, std::int64_t from_ms,
                                 std::int64_t to_ms, std::string_view now) {
  std::vector<std::string> columns;
  for (const auto& row :
       look.rows("SELECT name FROM pragma_table_xinfo(?) WHERE hidden = 0 ORDER BY cid", table))
    columns.push_back(*row[0]);
  const bool rowid = look.rows("SELECT wr FROM pragma_table_list WHERE name = ?", table).at(0).at(0) == "0";
  std::string select;
  for (const auto& c : columns)
    select += fmt::format("{}typeof({}), quote({})", select.empty() ? "" : ", ", ident(c), ident(c));
  std::vector<std::string> out;
  for (const auto& row :
       look.rows(fmt::format("SELECT {} FROM {}{}", select, ident(table), rowid ? " ORDER BY rowid" : ""))) {
    std::string values;
    for (std::size_t i = 0; i < columns.size(); ++i)
      values += (i == 0 ? "" : ", ") + value_of(row[2 * i], row[2 * i + 1], from_ms, to_ms, now);
    out.push_back(values);
  }
  return out;
}

// What the fresh schema's file holds for the migrations that made the
// database `look` reads, run between `from_ms` and `to_ms`: the
// definitions (tables, views, indexes, triggers, each in the order it was
// made), then every row, the times the migrations stamped written as the
// time the file is run.
std::string fresh_schema_text(const Look& look, std::span<const Migration> migrations, std::int64_t from_ms,
                              std::int64_t to_ms) {
  std::string out = fmt::format(
      "-- The tables, indexes, triggers and rows the migrations leave in an empty\n"
      "-- database, which a new database gets in one step instead of running each\n"
      "-- of them (components/mirbex-db/src/database/migrate.cpp). Made from the\n"
      "-- migrations by the test FreshSchema.FileIsWhatTheMigrationsMake, which\n"
      "-- writes the file anew beside the test program when this one differs: a\n"
      "-- new migration is followed by the file it leaves. Never edited by hand.\n"
      "-- migrations: {}, SHA-384 of their versions and checksums: {}\n",
      migrations.size(), migrations_digest(migrations));
  const auto tables = own_tables(look);
  const auto own = [&](const std::string& table) {
    return std::find(tables.begin(), tables.end(), table) != tables.end();
  };
  for (const char* type : {"table", "view", "index", "trigger"}) {
    for (const auto& row :
         look.rows(fmt::format("SELECT tbl_name, sql FROM sqlite_schema WHERE type = '{}' AND sql "
                               "IS NOT NULL ORDER BY rowid",
                               type))) {
      if (std::string_view(type) != "view" && !own(*row[0])) continue;
      out += "\n" + *row[1] + ";\n";
    }
  }
  constexpr std::string_view kNow = "CAST(unixepoch('subsec') * 1000 AS INTEGER)";
  for (const auto& table : tables) {
    const auto rows = rows_of(look, table, from_ms, to_ms, kNow);
    if (rows.empty()) continue;
    std::string columns;
    for (const auto& row :
         look.rows("SELECT name FROM pragma_table_xinfo(?) WHERE hidden = 0 ORDER BY cid", table))
      columns += (columns.empty() ? "" : ", ") + ident(*row[0]);
    out += fmt::format("\nINSERT INTO {} ({}) VALUES\n", ident(table), columns);
    for (std::size_t i = 0; i < rows.size(); ++i)
      out += fmt::format("    ({}){}\n", rows[i], i + 1 == rows.size() ? ";" : ",");
  }
  const bool sequenced = look.rows("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'").size() == 1;
  const auto sequences = sequenced
                             ? look.rows("SELECT quote(name), quote(seq) FROM sqlite_sequence ORDER BY rowid")
                             : decltype(look.rows("")){};
  if (!sequences.empty()) {
    out += "\nDELETE FROM sqlite_sequence;\n";
    for (const auto& row : sequences)
      out += fmt::format("INSERT INTO sqlite_sequence (name, seq) VALUES ({}, {});\n", *row[0], *row[1]);
  }
  return out;
}

// A new database brought to the embedded migrations' schema, `how`, and the
// window its migrations ran in.
struct Made {
  TempDir dir{"mirbex-fresh-schema"};
  fs::path file = dir.path / "mirbex-backend.db";
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// Writes the fresh image of the embedded migrations as the file `file`, as
// a start does before it completes it.
void write_image(const fs::path& file) {
  auto fd = common::open_private_file(file, O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(fd.has_value()) << fd.error().to_string();
  auto written = write_fresh_image_file(fd->get(), embedded_migrations());
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(*written);
}

// The size of the image's file.
std::uintmax_t image_size() {
  TempDir dir("mirbex-fresh-image-size");
  write_image(dir.path / "image.db");
  return fs::file_size(dir.path / "image.db");
}

// `from_image`: the file is the fresh image (as a start writes it), which
// the runner completes.
void make(Made& made, NewDatabase how, std::optional<std::size_t> first = std::nullopt,
          bool from_image = false) {
  if (from_image) write_image(made.file);
  auto db = Database::open(made.file);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const auto all = embedded_migrations();
  made.from_ms = clock_now_ms();
  if (first) {
    auto r = run_migrations_staged(*db, all.first(*first), NewDatabase::EachMigration);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  auto r = run_migrations_staged(*db, all, how);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  made.to_ms = clock_now_ms();
  // Everything in the main file, for the look.
  auto conn = detail::acquire(*db);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->execute_script("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  conn = std::unexpected(DbError::query(""));
  db->close();
}

// Everything a database's schema and contents are, each part named, with
// the definitions' white space made one space and the times the
// migrations stamped made "now".
std::map<std::string, std::vector<std::string>> contents(const Made& made) {
  Look look(made.file);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row :
       look.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name")) {
    std::string sql = row[3].value_or("NULL");
    std::string squeezed;
    for (char c : sql) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (space && (squeezed.empty() || squeezed.back() == ' ')) continue;
      squeezed += space ? ' ' : c;
    }
    out["schema"].push_back(fmt::format("{} {} on {}: {}", *row[0], *row[1], *row[2], squeezed));
  }
  for (const auto& table :
       look.rows("SELECT name FROM pragma_table_list WHERE schema = 'main' ORDER BY name")) {
    const auto& name = *table[0];
    out["columns of " + name] = look.lines(
        "SELECT cid, name, type, \"notnull\", quote(dflt_value), pk, hidden FROM pragma_table_xinfo(?) ORDER "
        "BY cid",
        name);
    out["foreign keys of " + name] = look.lines(
        "SELECT id, seq, \"table\", \"from\", quote(\"to\"), on_update, on_delete, \"match\" FROM "
        "pragma_foreign_key_list(?) ORDER BY id, seq",
        name);
    for (const auto& index : look.rows(
             "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name", name)) {
      out["indexes of " + name].push_back(
          fmt::format("{} unique={} origin={} partial={}", *index[0], *index[1], *index[2], *index[3]));
      out["index " + *index[0]] = look.lines(
          "SELECT seqno, cid, quote(name), \"desc\", coll, key FROM pragma_index_xinfo(?) ORDER BY seqno",
          *index[0]);
    }
    // (The schema table's rows are above, without the pages each
    // definition's b-tree happens to start at.)
    if (name != "_sqlx_migrations" && name != "sqlite_schema" && name != "sqlite_temp_schema")
      out["rows of " + name] = rows_of(look, name, made.from_ms, made.to_ms, "now");
  }
  out["migrations"] = look.lines(
      "SELECT version, description, success, hex(checksum) FROM _sqlx_migrations ORDER BY version");
  out["pragmas"] =
      look.lines("SELECT user_version, application_id FROM pragma_user_version, pragma_application_id");
  return out;
}

void expect_same(const std::map<std::string, std::vector<std::string>>& expected,
                 const std::map<std::string, std::vector<std::string>>& got) {
  for (const auto& [part, lines] : expected) {
    const auto found = got.find(part);
    if (found == got.end()) {
      ADD_FAILURE() << "missing: " << part;
      continue;
    }
    EXPECT_EQ(lines, found->second) << part;
  }
  for (const auto& [part, lines] : got) EXPECT_TRUE(expected.contains(part)) << "more: " << part;
}

// The embedded migrations with one more.
std::vector<Migration> one_migration_more() {
  std::vector<Migration> more(embedded_migrations().begin(), embedded_migrations().end());
  more.push_back(Migration::make(more.back().version + 1, "one more", "CREATE TABLE one_more (x INTEGER);"));
  return more;
}

TEST(FreshSchema, StandsForTheEmbeddedMigrations) {
  EXPECT_TRUE(fresh_schema_stands_for(embedded_migrations()))
      << "the fresh schema is not the embedded migrations': FreshSchema.FileIsWhatTheMigrationsMake writes "
         "the one "
         "to take";
  EXPECT_TRUE(fresh_image_stands_for(embedded_migrations()));
  // Another list (a migration more, or one changed) is not the one either
  // stands for.
  auto more = one_migration_more();
  EXPECT_FALSE(fresh_schema_stands_for(more));
  EXPECT_FALSE(fresh_image_stands_for(more));
  more.pop_back();
  more.back() = Migration::make(more.back().version, more.back().description, more.back().sql + "\n");
  EXPECT_FALSE(fresh_schema_stands_for(more));
  EXPECT_FALSE(fresh_image_stands_for(more));
  more.pop_back();
  EXPECT_FALSE(fresh_schema_stands_for(more));
  EXPECT_FALSE(fresh_image_stands_for(more));
}

// The file is what the migrations make of an empty database (a new
// migration without the file it leaves fails here, which writes the file to
// take beside the test program).
TEST(FreshSchema, FileIsWhatTheMigrationsMake) {
  Made made;
  make(made, NewDatabase::EachMigration);
  const auto text = fresh_schema_text(Look(made.file), embedded_migrations(), made.from_ms, made.to_ms);
  if (text != fresh_schema().sql) {
    const auto written = fs::read_symlink("/proc/self/exe").parent_path() / "fresh_schema.sql";
    std::ofstream(written, std::ios::binary) << text;
    ADD_FAILURE() << "components/mirbex-db/fresh/schema.sql is not what the migrations make: take "
                  << written.string();
  }
}

// The header fields SQLite keeps of a database file, each named, as hex
// (not those a write changes: the change counter, the schema cookie, the
// page count, the free list, the version the counter is valid for).
std::map<std::string, std::string> header_fields(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string header(100, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  const struct {
    const char* name;
    std::size_t at;
    std::size_t size;
  } fields[] = {
      {"magic", 0, 16},          {"page size", 16, 2},          {"write version", 18, 1},
      {"read version", 19, 1},   {"reserved bytes", 20, 1},     {"payload fractions", 21, 3},
      {"schema format", 44, 4},  {"default cache size", 48, 4}, {"largest root page", 52, 4},
      {"text encoding", 56, 4},  {"user version", 60, 4},       {"incremental vacuum", 64, 4},
      {"application id", 68, 4}, {"expansion", 72, 20},         {"SQLite version", 96, 4},
  };
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    std::string hex;
    for (std::size_t i = 0; i < f.size; ++i)
      hex += fmt::format("{:02x}", static_cast<unsigned char>(header[f.at + i]));
    out[f.name] = hex;
  }
  return out;
}

// A new database made from the fresh schema, and one written from the fresh
// image and completed, are the one the migrations make: its schema, columns,
// indexes, foreign keys, triggers, rows and bookkeeping rows (the same
// versions, descriptions and checksums), and the file's header fields.
TEST(FreshSchema, ANewDatabaseIsTheOneTheMigrationsMake) {
  ASSERT_TRUE(fresh_schema_stands_for(embedded_migrations()));
  ASSERT_TRUE(fresh_image_stands_for(embedded_migrations()));
  Made by_migrations;
  make(by_migrations, NewDatabase::EachMigration);
  const auto expected = contents(by_migrations);
  EXPECT_FALSE(expected.at("rows of agent_metadata").empty());
  EXPECT_EQ(expected.at("migrations").size(), embedded_migrations().size());
  for (const bool from_image : {false, true}) {
    SCOPED_TRACE(from_image ? "from the image" : "from the fresh schema");
    Made fresh;
    make(fresh, NewDatabase::FreshSchema, std::nullopt, from_image);
    expect_same(expected, contents(fresh));
    EXPECT_EQ(header_fields(by_migrations.file), header_fields(fresh.file));
    Look look(fresh.file);
    EXPECT_EQ(look.lines("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(look.lines("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// A database of an earlier version still runs the migrations it lacks, one
// by one, and ends where a new one starts.
TEST(FreshSchema, AnEarlierVersionsDatabaseMigratesToTheSame) {
  for (const std::size_t first : {std::size_t{1}, std::size_t{20}, embedded_migrations().size() - 1}) {
    SCOPED_TRACE(first);
    Made earlier;
    make(earlier, NewDatabase::FreshSchema, first);
    Made fresh;
    make(fresh, NewDatabase::FreshSchema);
    expect_same(contents(fresh), contents(earlier));
  }
}

// The start of a new data folder takes the fresh schema (it parses no
// migration), and a second start migrates nothing more.
TEST(FreshSchema, AStartOnANewFolderTakesIt) {
  TempDir dir("mirbex-fresh-start");
  const auto file = dir.path / "mirbex-backend.db";
  {
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db->close();
  }
  {
    Look look(file);
    EXPECT_EQ(look.lines("SELECT count(*), sum(execution_time) FROM _sqlx_migrations WHERE success = 1"),
              std::vector<std::string>{fmt::format("{} | 0", embedded_migrations().size())});
  }
  auto again = init_database(file);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  again->close();
  Look look(file);
  EXPECT_EQ(look.lines("SELECT count(*) FROM _sqlx_migrations"),
            std::vector<std::string>{std::to_string(embedded_migrations().size())});
}

// The start's new database file: in write-ahead-log mode without a
// rollback journal ever made, its system user written with the schema.
TEST(FreshSchema, ANewFileIsLoggedAheadAndHoldsTheSystemUser) {
  TempDir dir("mirbex-fresh-file");
  const auto file = dir.path / "mirbex-backend.db";
  auto db = init_database(file);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_FALSE(fs::exists(fs::path(file.string() + "-journal")));
  EXPECT_EQ(db->query_scalar<std::string>("PRAGMA journal_mode").value_or(std::nullopt), "wal");
  EXPECT_EQ(db->query_scalar<std::string>("SELECT username FROM users WHERE id = ?", kSystemUserId)
                .value_or(std::nullopt),
            std::string(kSystemUsername));
  db->close();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What an earlier start may have left before it could fill the database (an
// empty file, or only an empty bookkeeping table) takes the fresh schema.
TEST(FreshSchema, WhatAnEarlierStartLeftEmptyTakesIt) {
  for (const bool bookkeeping : {false, true}) {
    SCOPED_TRACE(bookkeeping);
    TempDir dir("mirbex-fresh-left");
    const auto file = dir.path / "mirbex-backend.db";
    std::ofstream(file).close();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (bookkeeping) {
      auto db = Database::open(file);
      ASSERT_TRUE(db.has_value());
      auto conn = detail::acquire(*db);
      ASSERT_TRUE(conn.has_value());
      auto migrator = run_migrator(conn->get(), std::span<const Migration>());
      ASSERT_TRUE(migrator.has_value()) << migrator.error().to_string();
      conn = std::unexpected(DbError::query(""));
      db->close();
    }
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT sum(execution_time) FROM _sqlx_migrations")
                  .value_or(std::nullopt),
              0);
    EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT count(*) FROM _sqlx_migrations").value_or(std::nullopt),
              static_cast<std::int64_t>(embedded_migrations().size()));
    db->close();
  }
}

// The one step stands or falls whole: a seed that fails leaves the database
// holding nothing, and the next run takes the fresh schema.
TEST(FreshSchema, AFailedStepLeavesNothing) {
  TempDir dir("mirbex-fresh-failed");
  auto db = Database::open(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value());
  auto conn = detail::acquire(*db);
  ASSERT_TRUE(conn.has_value());
  const FreshSeed failing = [](Connection&) -> std::expected<void, DbError> {
    return std::unexpected(DbError::query("the seed failed"));
  };
  auto failed = run_migrator(conn->get(), embedded_migrations(), NewDatabase::FreshSchema, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("the seed failed"), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(
      conn->get().query_scalar<std::int64_t>("SELECT count(*) FROM sqlite_master").value_or(std::nullopt), 0);
  auto again = run_migrator(conn->get(), embedded_migrations());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(conn->get()
                .query_scalar<std::int64_t>("SELECT sum(execution_time) FROM _sqlx_migrations")
                .value_or(std::nullopt),
            0);
  conn = std::unexpected(DbError::query(""));
  db->close();
}

// What a completed new database holds, checked through SQLite: every
// bookkeeping row (none of them timed), the mark cleared, the system user,
// the built-in agents, a file SQLite finds whole.
void expect_complete(const fs::path& file) {
  Look look(file);
  EXPECT_EQ(look.lines("SELECT count(*), sum(execution_time) FROM _sqlx_migrations WHERE success = 1"),
            std::vector<std::string>{fmt::format("{} | 0", embedded_migrations().size())});
  EXPECT_EQ(look.lines("PRAGMA user_version"), std::vector<std::string>{"0"});
  EXPECT_EQ(look.lines("SELECT username FROM users WHERE id = ?", std::string(kSystemUserId)),
            std::vector<std::string>{std::string(kSystemUsername)});
  EXPECT_NE(look.lines("SELECT count(*) FROM agent_metadata"), std::vector<std::string>{"0"});
  EXPECT_EQ(look.lines("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A start on a new data folder writes the image as its database file (the
// schema's pages are in the file itself, not in the log, while it is open)
// and completes it; nothing else is left beside it.
TEST(FreshSchema, AStartOnANewFolderWritesTheImage) {
  TempDir dir("mirbex-fresh-image-start");
  const auto file = dir.path / "mirbex-backend.db";
  {
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(fs::file_size(file), image_size());
    EXPECT_LT(fs::file_size(fs::path(file.string() + "-wal")), image_size() / 4);
    db->close();
  }
  EXPECT_EQ(names_in(dir.path),
            (std::vector<std::string>{"mirbex-backend.db", "mirbex-backend.db.migrate.lock"}));
  expect_complete(file);
}

// The image's completion commits without a sync of the log (the image is
// synced before it; a crash that loses it leaves the image whole and
// pending); the connection that made it syncs every later commit again, so
// what the server acknowledges afterwards is on the disk before it says so.
TEST(FreshSchema, AStartFromTheImageLeavesEveryCommitAfterItSynced) {
  TempDir dir("mirbex-fresh-image-synced");
  const auto file = dir.path / "mirbex-backend.db";
  StartupOptions options;
  options.pool.max_connections = 1;  // the runner's connection is the one lent next
  auto db = init_database_staged(file, options);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->query_scalar<std::int64_t>("PRAGMA synchronous")->value_or(-1), 2);
  EXPECT_EQ(db->size(), 1u);
  db->close();
  expect_complete(file);
}

// What a start writes beside the image (the data key) is written once the
// image is the database's file and before its completing commit, which a
// failed write leaves undone (the image pending, completed by the next
// start); a start that is no image's writes nothing beside it.
TEST(FreshSchema, WhatIsWrittenBesideTheImageComesBeforeItsCompletion) {
  TempDir dir("mirbex-fresh-image-beside");
  const auto file = dir.path / "mirbex-backend.db";
  const auto beside = dir.path / "beside";
  StartupOptions options;
  bool fail = true;
  int written = 0;
  options.beside_fresh_image = [&]() -> std::expected<void, DbError> {
    ++written;
    EXPECT_TRUE(fs::exists(file)) << "the image has its name";
    EXPECT_FALSE(fs::exists(fs::path(file.string() + "-wal")) && fs::file_size(file.string() + "-wal") > 0)
        << "the log holds nothing yet";
    if (fail) return std::unexpected(DbError::init("could not write beside the image"));
    std::ofstream(beside) << "key";
    return {};
  };
  auto failed = init_database_staged(file, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("could not write beside the image"), std::string::npos)
      << failed.error().to_string();
  {
    Look look(file);
    EXPECT_EQ(look.lines("SELECT count(*) FROM _sqlx_migrations"), std::vector<std::string>{"0"});
  }
  fail = false;
  {
    auto db = init_database_staged(file, options);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db->close();
  }
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(fs::exists(beside));
  expect_complete(file);
  // A used database is no image: nothing more is written beside it.
  auto again = init_database_staged(file, options);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  again->close();
  EXPECT_EQ(written, 2);
}

// The image is taken only for the migrations it stands for: a start that
// runs others makes its database as before, and the image is not written.
TEST(FreshSchema, TheImageIsTakenOnlyForTheMigrationsItStandsFor) {
  const auto more = one_migration_more();
  TempDir dir("mirbex-fresh-image-other");
  {
    auto fd = common::open_private_file(dir.path / "other.db", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(fd.has_value());
    auto written = write_fresh_image_file(fd->get(), more);
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(*written);
    EXPECT_EQ(fs::file_size(dir.path / "other.db"), 0U);
  }
  const auto file = dir.path / "mirbex-backend.db";
  StartupOptions options;
  options.migrations = std::span<const Migration>(more);
  {
    auto db = init_database_staged(file, options);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_LT(fs::file_size(file), image_size());
    db->close();
  }
  Look look(file);
  EXPECT_EQ(look.lines("SELECT count(*) FROM _sqlx_migrations WHERE success = 1"),
            std::vector<std::string>{std::to_string(more.size())});
  EXPECT_EQ(look.lines("SELECT count(*) FROM sqlite_schema WHERE name = 'one_more'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(look.lines("PRAGMA user_version"), std::vector<std::string>{"0"});
}

// An image a start wrote and could not complete (ended before its commit)
// is completed by the next start into what a start on a new folder makes.
TEST(FreshSchema, AnImageAStartLeftIsCompletedByTheNext) {
  Made left;
  Made started;
  left.from_ms = started.from_ms = clock_now_ms();
  write_image(left.file);
  for (const auto* made : {&left, &started}) {
    auto db = init_database(made->file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db->close();
  }
  left.to_ms = started.to_ms = clock_now_ms();
  expect_complete(left.file);
  expect_same(contents(started), contents(left));
}

// A completion that fails (here its seed) leaves the image pending, as it
// was, and the next start completes it.
TEST(FreshSchema, AFailedCompletionLeavesTheImagePending) {
  TempDir dir("mirbex-fresh-image-failed");
  const auto file = dir.path / "mirbex-backend.db";
  write_image(file);
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db.has_value());
    const FreshSeed failing = [](Connection&) -> std::expected<void, DbError> {
      return std::unexpected(DbError::query("the seed failed"));
    };
    auto failed = run_migrations_staged(*db, embedded_migrations(), NewDatabase::FreshSchema, failing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("the seed failed"), std::string::npos)
        << failed.error().to_string();
    db->close();
  }
  {
    Look look(file);
    EXPECT_NE(look.lines("PRAGMA user_version"), std::vector<std::string>{"0"});
    EXPECT_EQ(look.lines("SELECT count(*) FROM _sqlx_migrations"), std::vector<std::string>{"0"});
    EXPECT_EQ(look.lines("SELECT count(*) FROM agent_metadata"), std::vector<std::string>{"0"});
  }
  auto db = init_database(file);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  db->close();
  expect_complete(file);
}

// An image that did not reach the disk whole (a start cut short by a crash
// before its sync), or that another build wrote and could not complete, is
// written again by the next start, whatever of it is lost; one whose first
// page is lost too is no image to it, and is moved aside as any file that is
// no database.
TEST(FreshSchema, ATornImageIsWrittenAgain) {
  const auto page = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string header(18, '\0');
    in.read(header.data(), 18);
    return static_cast<std::size_t>(static_cast<unsigned char>(header[16]) << 8 |
                                    static_cast<unsigned char>(header[17]));
  };
  const auto overwrite = [](const fs::path& file, std::size_t at, const std::string& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> tear;
    bool moved_aside;
  } cases[] = {
      {"its second half lost", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, false},
      {"its last page lost", [&](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - page(f)); },
       false},
      {"a page of zeros", [&](const fs::path& f) { overwrite(f, 40 * page(f), std::string(page(f), '\0')); },
       false},
      {"one byte of its last page", [&](const fs::path& f) { overwrite(f, fs::file_size(f) - 100, "x"); },
       false},
      {"more after it", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "x"; },
       false},
      {"its first page lost", [&](const fs::path& f) { overwrite(f, 0, std::string(page(f), '\0')); }, true},
      // What another build wrote and could not complete: marked pending,
      // of other migrations.
      {"another build's", [&](const fs::path& f) { overwrite(f, 60, std::string("\x01\x02\x03\x04", 4)); },
       false},
      {"another build's, beside a log that holds no commit",
       [&](const fs::path& f) {
         overwrite(f, 60, std::string("\x01\x02\x03\x04", 4));
         std::ofstream(f.string() + "-wal", std::ios::binary) << std::string(32, 'x');
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mirbex-fresh-image-torn");
    const auto file = dir.path / "mirbex-backend.db";
    write_image(file);
    c.tear(file);
    if (fs::exists(file.string() + "-wal"))
      fs::permissions(file.string() + "-wal", fs::perms::owner_read | fs::perms::owner_write);
    LogCapture log;
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(fs::file_size(file), image_size());
    db->close();
    expect_complete(file);
    const auto names = names_in(dir.path);
    const bool backup = std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with("mirbex-backend.db.backup.") && !n.ends_with("-wal") && !n.ends_with("-shm");
    });
    EXPECT_EQ(backup, c.moved_aside);
    EXPECT_EQ(log.contains("writing it again"), !c.moved_aside);
  }
}

// Whether a process other than this one finds the read lock SQLite holds on
// the database file `file` while a connection has it open (the shared lock
// of its locking protocol, 510 bytes after 1 GiB + 2): a child process asks.
bool another_process_finds_the_shared_lock(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;
    lock.l_len = 510;
    const bool found = fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
    ::_exit(found ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A start that writes the image keeps the locks SQLite takes on the file:
// another process opening it must find them (a descriptor of the start's own
// on the file, once closed, drops every lock the process holds on it; a
// connection of another process, closing, then takes itself for the last
// one and checkpoints and removes the log under the server).
TEST(FreshSchema, AStartFromTheImageKeepsItsLocksOnTheFile) {
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "an image a start left" : "a new folder");
    TempDir dir("mirbex-fresh-image-locks");
    const auto file = dir.path / "mirbex-backend.db";
    if (left) write_image(file);
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_TRUE(db->query_scalar<std::int64_t>("SELECT count(*) FROM users").has_value());
    EXPECT_TRUE(another_process_finds_the_shared_lock(file));
    db->close();
  }
}

// An image whose log holds the commit that completed it (the server was
// killed before any checkpoint: the file's own header still carries the
// marks) is the database: kept with what was written after, whichever build
// made it.
TEST(FreshSchema, AnImageWhoseLogHoldsItsCompletionIsKept) {
  for (const bool other_build : {false, true}) {
    SCOPED_TRACE(other_build ? "another build's" : "this build's");
    TempDir started("mirbex-fresh-image-logged");
    TempDir copied("mirbex-fresh-image-logged-copy");
    const auto file = copied.path / "mirbex-backend.db";
    {
      auto db = init_database(started.path / "mirbex-backend.db");
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      ASSERT_TRUE(
          db->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                      "('kept', 'kept', '', 1, 1)")
              .has_value());
      // The files as a kill -9 leaves them.
      for (const char* suffix : {"", "-wal"})
        fs::copy_file(started.path / (std::string("mirbex-backend.db") + suffix), file.string() + suffix);
      db->close();
    }
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0U);
    if (other_build) {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(60);
      out.write("\x01\x02\x03\x04", 4);
    }
    LogCapture log;
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db->close();
    EXPECT_FALSE(log.contains("writing it again"));
    expect_complete(file);
    Look look(file);
    EXPECT_EQ(look.lines("SELECT username FROM users WHERE id = 'kept'"), std::vector<std::string>{"kept"});
  }
}

// A completed database whose last connection (another process's, or one of
// this process still closing) is copying its log into the file while a
// start judges it: the pages copied in first make the file look torn
// (every page but the first is the completed database's, the first still
// the image's, marked pending), and the log is gone by the time the start
// looks for it. Judged by the file as the log left it, it is kept, never
// written again over what it holds.
TEST(FreshSchema, ADatabaseWhoseLogIsCopiedInWhileItIsJudgedIsKept) {
  TempDir dir("mirbex-fresh-image-judged");
  const auto file = dir.path / "mirbex-backend.db";
  {
    auto db = init_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(db->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                            "('kept', 'kept', '', 1, 1)")
                    .has_value());
    db->close();
  }
  ASSERT_FALSE(fs::exists(file.string() + "-wal"));
  const auto first_page = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string page(4096, '\0');
    in.read(page.data(), static_cast<std::streamsize>(page.size()));
    return page;
  };
  const auto put_first_page = [](const fs::path& path, const std::string& page) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
  };
  const std::string completed = first_page(file);
  write_image(dir.path / "image.db");
  // Half copied in: the first page is the image's still.
  put_first_page(file, first_page(dir.path / "image.db"));
  {
    auto fd = common::open_private_file(file, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    const auto read = read_fresh_image_file(fd->get());
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(*read, FreshImageFile::Torn);
  }
  // The rest of the copy lands, and the log goes, between the look at the
  // file and the look for its log.
  EXPECT_FALSE(must_write_image_again(file, [&] { put_first_page(file, completed); }));
  LogCapture log;
  auto again = init_database(file);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  again->close();
  EXPECT_FALSE(log.contains("writing it again"));
  Look look(file);
  EXPECT_EQ(look.lines("SELECT username FROM users WHERE id = 'kept'"), std::vector<std::string>{"kept"});
  // A file torn for good (no log ever, nothing copied in later) is still
  // written again.
  put_first_page(file, first_page(dir.path / "image.db"));
  EXPECT_TRUE(must_write_image_again(file));
}

// A start removes what earlier starts cut short while writing the image
// left beside the database (its private temporary files), and nothing else.
TEST(FreshSchema, AStartRemovesTheImagesEarlierStartsLeftHalfWritten) {
  TempDir dir("mirbex-fresh-image-leftover");
  auto left = common::create_private_temp(dir.path, "mirbex-backend.db");
  ASSERT_TRUE(left.has_value());
  ASSERT_TRUE(common::write_fully(left->fd.get(), "SQLite format 3").has_value());
  left->fd.reset();
  auto other = common::create_private_temp(dir.path, "data-key");
  ASSERT_TRUE(other.has_value());
  other->fd.reset();
  std::ofstream(dir.path / "mirbex-backend.db.notes.tmp") << "mine";
  auto db = init_database(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  db->close();
  EXPECT_FALSE(fs::exists(left->path));
  EXPECT_TRUE(fs::exists(other->path));
  EXPECT_TRUE(fs::exists(dir.path / "mirbex-backend.db.notes.tmp"));
  expect_complete(dir.path / "mirbex-backend.db");
}

// The image's packed form reads back only whole: cut anywhere, or with a
// page count its first page does not give, it is no image.
TEST(FreshImage, ThePackedFormReadsBackOnlyWhole) {
  TempDir dir("mirbex-fresh-image-packed");
  write_image(dir.path / "image.db");
  std::ifstream in(dir.path / "image.db", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string digest(96, 'a');
  const std::size_t page_size = 4096;
  ASSERT_EQ(file.size() % page_size, 0U);
  const auto packed = detail::pack_fresh_image(digest, page_size, file, "INSERT INTO t VALUES (1);");
  const auto read = detail::read_fresh_image(packed);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->digest, digest);
  EXPECT_EQ(read->rows, "INSERT INTO t VALUES (1);");
  EXPECT_EQ(read->pages.size() * page_size, file.size());
  for (const std::size_t cut : {std::size_t{10}, packed.size() / 3, packed.size() - 1})
    EXPECT_FALSE(detail::read_fresh_image(std::string_view(packed).substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(detail::read_fresh_image(packed + "x").has_value());
  // One page fewer than the header's count.
  EXPECT_FALSE(detail::read_fresh_image(
                   detail::pack_fresh_image(digest, page_size,
                                            std::string_view(file).substr(0, file.size() - page_size), ""))
                   .has_value());
}

// The build's maker of the image: the statements of the schema before its
// first row are its definitions, the rest its rows; a schema that defines
// something after a row, or names no digest, makes no image.
TEST(FreshImage, TheMakerSplitsDefinitionsFromRows) {
  const std::string digest(96, 'b');
  const std::string stamp = "-- migrations: 1, SHA-384 of their versions and checksums: " + digest + "\n";
  const struct {
    const char* name;
    std::string schema;
    bool made;
    std::string rows;
  } cases[] = {
      {"definitions, then rows",
       stamp +
           "\nCREATE TABLE t (x INTEGER);\n/* an index */ CREATE INDEX t_x ON t (x);\n\nINSERT INTO t (x) "
           "VALUES (1), (2);\nDELETE FROM t WHERE x = 2;\n",
       true, "INSERT INTO t (x) VALUES (1), (2);\nDELETE FROM t WHERE x = 2;\n"},
      {"definitions only", stamp + "CREATE TABLE t (x INTEGER);\n", true, ""},
      {"a definition after a row",
       stamp + "CREATE TABLE t (x);\nINSERT INTO t VALUES (1);\nCREATE TABLE u (y);\n", false, ""},
      {"no digest", "CREATE TABLE t (x INTEGER);\n", false, ""},
      {"a definition SQLite refuses", stamp + "CREATE TABLE t (x INTEGER;\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mirbex-fresh-image-maker");
    std::ofstream(dir.path / "schema.sql", std::ios::binary) << c.schema;
    const auto output = dir.path / "schema.image";
    const std::string program = MIRBEX_MAKE_FRESH_IMAGE;
    std::vector<std::string> args = {program, (dir.path / "schema.sql").string(), output.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* no_env[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), no_env), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.made);
    EXPECT_EQ(fs::exists(output), c.made);
    if (!c.made) continue;
    std::ifstream in(output, std::ios::binary);
    const std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto image = detail::read_fresh_image(packed);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->digest, digest);
    EXPECT_EQ(image->rows, c.rows);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"schema.image", "schema.sql"}));
  }
}
}  // namespace
}  // namespace mirbex::db
