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

namespace mirbex {

using Json = nlohmann::json;

namespace common::json {

// Parses JSON text into a value: one value with only white space around it,
// at most 127 levels of arrays and objects, strings checked as UTF-8. A key
// repeated in an object keeps its last value. Errors end with
// " at line L column C".
std::expected<Json, std::string> parse(std::string_view text);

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
// Appends a double in shortest round-trip form; NaN and infinities as null.
void write_double(std::string& out, double value);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);

// Compares two values the way the system compares JSON: number kinds count
// (1 is not 1.0, an unsigned 1 equals a signed 1), objects member by member.
bool same_value(const Json& a, const Json& b);

}  // namespace common::json
}  // namespace mirbex
