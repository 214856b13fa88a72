#pragma once
// The in-memory JSON value of the system and its compact text writer.
//
// `Json` objects keep their members in ascending byte order of the keys and
// numbers keep their unsigned, signed or double form. Text is written compactly
// (no blanks between tokens); doubles in shortest round-trip form ("1e16",
// "0.00001", "1.0"), which differs from nlohmann's own dump.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex {

using Json = nlohmann::json;

namespace common::json {

// Parses JSON text into a value: one value with only white space around it,
// at most 127 levels of arrays and objects, strings checked as UTF-8. A key
// repeated in an object keeps its last value. Errors end with
// " at line L column C".
std::expected<Json, std::string> parse(std::string_view text);

// What parse_first_wins met that a strict reader may hold against the text.
struct FirstWinsNotes {
  // A key given twice in one object (the first value kept).
  bool repeated_key = false;
  // A lone surrogate escape (read as U+FFFD).
  bool lone_surrogate = false;
  // An escape of the NUL character, in a key or a string.
  bool nul = false;
  // A number beyond the range of a double (1e400, an integer of 400
  // digits), read as null.
  bool out_of_range = false;
  // The keys of the top-level object given more than once, each named once.
  std::vector<std::string> repeated_at_top;

  bool any() const { return repeated_key || lone_surrogate || nul || out_of_range; }
};

// Parses JSON text as parse() does (the same grammar, numbers, nesting limit
// and errors), in one pass, for readers of outside text with rules of their
// own: a key repeated in an object keeps its first value (the later ones are
// still read, and fail the text as any value would), a lone surrogate
// escape is read as U+FFFD and a number beyond a double's range as null
// instead of failing; each is noted in `notes`, as is an escaped NUL, so
// that the reader can refuse the text for itself and still know what it
// held (the id of a request).
std::expected<Json, std::string> parse_first_wins(std::string_view text, FirstWinsNotes& notes);

// Appends the compact text of `value` to `out`.
void write(std::string& out, const Json& value);
// The compact text of `value`.
std::string to_text(const Json& value);

// Lays out compact JSON text with line breaks: each member or element on its
// own line, indented by two spaces per level, ": " after keys; empty arrays
// and objects stay "[]" and "{}"; no line break at the end.
std::string indent_compact(std::string_view compact);

// Appends `text` as a JSON string literal (quotes included).
void write_string(std::string& out, std::string_view text);
// The length of the leading part of `text` that write_string copies as it
// is (no control character, quote or backslash): all of it for most text.
std::size_t plain_prefix(std::string_view text);
// Appends a double in shortest round-trip form; NaN and infinities as null.
void write_double(std::string& out, double value);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);

// Compares two values the way the system compares JSON: number kinds count
// (1 is not 1.0, an unsigned 1 equals a signed 1), objects member by member.
bool same_value(const Json& a, const Json& b);

}  // namespace common::json
}  // namespace mirbex
