// Makes the fresh database image at build time (run by the component's
// CMake): runs the bookkeeping table's definition and the fresh schema's
// definitions (every statement of schema.sql before its first row) in a new
// database, with the SQLite the program links and in write-ahead-log mode as
// a start leaves a new file, marks it pending (its application_id and
// user_version), and writes
// its packed form (src/database/fresh_image_format.hpp) with the rest of the
// schema's statements, which a start runs.
//
//   make_fresh_image <schema.sql> <output>

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "database/fresh_image_format.hpp"
#include "database/migrations_table.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::db::detail::fresh_image_pending_marker;
using mirbex::db::detail::kCreateMigrationsTableSql;
using mirbex::db::detail::kFreshImageDigestSize;
using mirbex::db::detail::kFreshImagePendingId;
using mirbex::db::detail::pack_fresh_image;

int fail(const std::string& why) {
  std::fprintf(stderr, "make_fresh_image: %s\n", why.c_str());
  return 1;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the statement that starts at `at` has its first word: past white
// space and comments.
std::size_t first_word(std::string_view sql, std::size_t at) {
  while (at < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[at])) != 0) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      const auto end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      const auto end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return at;
}

bool starts_with_word(std::string_view sql, std::size_t at, std::string_view word) {
  if (sql.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[at + i])) != word[i]) return false;
  }
  return at + word.size() == sql.size() ||
         std::isalnum(static_cast<unsigned char>(sql[at + word.size()])) == 0;
}

bool defines(std::string_view sql, std::size_t at) {
  return starts_with_word(sql, at, "CREATE") || starts_with_word(sql, at, "DROP") ||
         starts_with_word(sql, at, "ALTER");
}

bool run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: make_fresh_image <schema.sql> <output>");
  const fs::path schema_path = argv[1];
  const fs::path output = argv[2];
  const std::string schema = read_all(schema_path);
  if (schema.empty()) return fail("cannot read " + schema_path.string());

  // The digest line the runtime reads the fresh schema's by.
  constexpr std::string_view kStamp = "SHA-384 of their versions and checksums: ";
  const auto stamp = schema.find(kStamp);
  if (stamp == std::string::npos) return fail(schema_path.string() + " names no digest of its migrations");
  const std::string digest = schema.substr(stamp + kStamp.size(), kFreshImageDigestSize);

  const fs::path file = output.string() + ".db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return fail("cannot create " + file.string());
  const auto failed = [&](const std::string& why) {
    const std::string text = why + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return fail(text);
  };
  // The connection's first statement, as on every connection of the program.
  if (!run(db, "PRAGMA journal_mode = WAL") || !run(db, "BEGIN IMMEDIATE") ||
      !run(db, std::string(kCreateMigrationsTableSql).c_str()))
    return failed("the bookkeeping table");

  // The definitions, in their order; the first statement that is not one
  // begins the rows.
  std::size_t at = 0;
  std::size_t rows_at = schema.size();
  while (at < schema.size()) {
    const std::size_t word = first_word(schema, at);
    if (word == schema.size()) break;
    if (!defines(schema, word)) {
      rows_at = word;
      break;
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, schema.data() + word, static_cast<int>(schema.size() - word), &st, &tail) !=
        SQLITE_OK)
      return failed("a definition of " + schema_path.string());
    const int stepped = sqlite3_step(st);
    sqlite3_finalize(st);
    if (stepped != SQLITE_DONE) return failed("a definition of " + schema_path.string());
    at = static_cast<std::size_t>(tail - schema.data());
  }
  // The rows, which a start runs, are rows only: every statement after them
  // compiles against the definitions and defines nothing.
  for (at = rows_at; at < schema.size();) {
    const std::size_t word = first_word(schema, at);
    if (word == schema.size()) break;
    if (defines(schema, word))
      return failed(schema_path.string() + " defines something after its first row, at byte " +
                    std::to_string(word));
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, schema.data() + word, static_cast<int>(schema.size() - word), &st, &tail) !=
        SQLITE_OK)
      return failed("a row statement of " + schema_path.string());
    sqlite3_finalize(st);
    at = static_cast<std::size_t>(tail - schema.data());
  }
  const std::string marks = "PRAGMA application_id = " + std::to_string(kFreshImagePendingId) +
                            "; PRAGMA user_version = " + std::to_string(fresh_image_pending_marker(digest));
  if (!run(db, marks.c_str()) || !run(db, "COMMIT")) return failed("the commit");
  // Closing the last connection moves the log into the file and removes it.
  if (sqlite3_close(db) != SQLITE_OK) return fail("cannot close " + file.string());
  if (fs::exists(file.string() + "-wal")) return fail("the log of " + file.string() + " was left");

  const std::string bytes = read_all(file);
  const std::size_t page_size =
      bytes.size() >= 18
          ? (static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]))
          : 0;
  const std::size_t whole = page_size == 1 ? 65536 : page_size;
  if (whole == 0 || bytes.size() % whole != 0) return fail(file.string() + " is no whole database");
  const std::string packed = pack_fresh_image(digest, whole, bytes, std::string_view(schema).substr(rows_at));
  if (!mirbex::db::detail::read_fresh_image(packed)) return fail("the packed image does not read back");

  const fs::path part = output.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << packed;
    if (!out.flush()) return fail("cannot write " + part.string());
  }
  fs::rename(part, output);
  fs::remove(file);
  return 0;
}
