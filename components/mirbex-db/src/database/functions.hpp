#pragma once
// SQL functions registered on every connection: the forms that Debian's
// SQLite 3.40 lacks but the stored schema and migrations use.
//
// - json_valid(X, FLAGS): FLAGS is a bitmask, 1 = RFC-8259 JSON text, 2 = JSON5
//   text, 4 = looks like a JSONB blob, 8 = strictly valid JSONB; true when X
//   satisfies any of the selected forms, NULL for a NULL X, an error for FLAGS
//   outside 1..15. The one-argument json_valid stays SQLite's own.
// - unixepoch(TIME, MODIFIERS...): SQLite's unixepoch, plus the "subsec" (or
//   "subsecond") modifier, which makes the result a REAL with millisecond
//   precision; "subsec" in place of the time value means now. Every other
//   time value and modifier is handled by SQLite's own julianday().

#include <string_view>

struct sqlite3;

namespace mirbex::db::detail {

// Registers the functions on `db`; returns a SQLite result code.
int register_functions(sqlite3* db);

// The validators behind json_valid(X, FLAGS), exposed for tests.
bool is_json_text(std::string_view text, bool json5);
bool is_jsonb(std::string_view blob, bool strict);

}  // namespace mirbex::db::detail
