#pragma once
// Building an SqlError from a SQLite result code.

#include <sqlite3.h>

#include "mirbex/db/error.hpp"

namespace mirbex::db::detail {

// The error for result code `rc` of a call on `db` (which may be null), with
// the connection's extended code and message when they belong to `rc`.
inline SqlError sql_error(sqlite3* db, int rc) {
  int ext = rc;
  if (db != nullptr && (rc & 0xff) == rc) {
    int x = sqlite3_extended_errcode(db);
    if ((x & 0xff) == rc) ext = x;
  }
  SqlError e;
  e.extended_code = ext;
  e.code = ext & 0xff;
  if (e.code == 0) e.code = SQLITE_ERROR;  // never report a failure with code 0
  const char* msg = nullptr;
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) msg = sqlite3_errmsg(db);
  if (msg == nullptr) msg = sqlite3_errstr(rc);
  e.message = msg != nullptr ? msg : "unknown error";
  return e;
}

}  // namespace mirbex::db::detail
