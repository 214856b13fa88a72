// The fresh schema a new database gets in one step, held against what the
// embedded migrations make of an empty database: the schema table, every
// table's columns, indexes and foreign keys, the triggers, every row (the
// built-in agents' among them) and the bookkeeping rows; and the file
// itself against what the migrations make, so that a migration added
// without making the file again fails here, with the file to take.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {

namespace fs = std::filesystem;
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

void make(Made& made, NewDatabase how, std::optional<std::size_t> first = std::nullopt) {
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

TEST(FreshSchema, StandsForTheEmbeddedMigrations) {
  EXPECT_TRUE(fresh_schema_stands_for(embedded_migrations()))
      << "the fresh schema is not the embedded migrations': FreshSchema.FileIsWhatTheMigrationsMake writes "
         "the one "
         "to take";
  // Another list (a migration more, or one changed) is not the one it
  // stands for.
  std::vector<Migration> more(embedded_migrations().begin(), embedded_migrations().end());
  more.push_back(Migration::make(more.back().version + 1, "one more", "CREATE TABLE one_more (x INTEGER);"));
  EXPECT_FALSE(fresh_schema_stands_for(more));
  more.pop_back();
  more.back() = Migration::make(more.back().version, more.back().description, more.back().sql + "\n");
  EXPECT_FALSE(fresh_schema_stands_for(more));
  more.pop_back();
  EXPECT_FALSE(fresh_schema_stands_for(more));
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

// A new database made from the fresh schema is the one the migrations make:
// its schema, columns, indexes, foreign keys, triggers, rows and
// bookkeeping rows (the same versions, descriptions and checksums).
TEST(FreshSchema, ANewDatabaseIsTheOneTheMigrationsMake) {
  ASSERT_TRUE(fresh_schema_stands_for(embedded_migrations()));
  Made by_migrations;
  make(by_migrations, NewDatabase::EachMigration);
  Made fresh;
  make(fresh, NewDatabase::FreshSchema);
  const auto expected = contents(by_migrations);
  expect_same(expected, contents(fresh));
  EXPECT_FALSE(expected.at("rows of agent_metadata").empty());
  EXPECT_EQ(expected.at("migrations").size(), embedded_migrations().size());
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

}  // namespace
}  // namespace mirbex::db
