#pragma once
// For tests: what the outbox holds in a database file, read beside the
// server (or after it ended) through a connection of its own.
//
//   outbox_text(db_file)     // "[]", or the held rows as a JSON list
//   outbox_rows(db_file)     // how many rows are held (-1: unreadable)
//   snapshot_outbox(db_file, copy)   // a consistent copy, as a crash leaves it

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "mirbex/common/json.hpp"

namespace mirbex::channel::testing {

// The rows of `channel_outbox` in `db_file`, oldest first, each as an object
// of its non-empty columns ("undelivered", "moved", "image": true when set);
// "[]" when there are none or the table cannot be read.
inline std::string outbox_text(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  Json all = Json::array();
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM channel_outbox ORDER BY seq", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        Json row = Json::object();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const std::string name = sqlite3_column_name(st, i);
          if (name == "seq" || name == "held_at") continue;
          if (sqlite3_column_type(st, i) == SQLITE_INTEGER) {
            if (sqlite3_column_int64(st, i) != 0) row[name] = true;
          } else if (const auto* text = sqlite3_column_text(st, i); text != nullptr && *text != '\0') {
            row[name] = reinterpret_cast<const char*>(text);
          }
        }
        all.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  std::string out;
  common::json::write(out, all);
  return out;
}

inline long outbox_rows(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  long out = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM channel_outbox", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = static_cast<long>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A consistent copy of the database (what a kill leaves: every commit so
// far), for a "next run" to read while this one goes on; false when it
// could not be made.
inline bool snapshot_outbox(const std::filesystem::path& db_file, const std::filesystem::path& copy) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

}  // namespace mirbex::channel::testing
