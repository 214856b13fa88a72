#pragma once
// The JSON value model of the package and catalog formats, its strict reader
// and its canonical (RFC 8785) writer.
//
// The model has no null and no floating point: booleans, integers within
// plus or minus 2^53 - 1 when read, strings, arrays and objects. An object is
// the list of its members in document order (keys unique when read); lookups
// scan it and the writer sorts it.
//
// `parse_strict` refuses, as a whole and without a reason, every document
// outside that subset: a byte order mark, invalid UTF-8, null, fractions and
// exponents, -0 and leading zeros, integers beyond 2^53 - 1, a key given twice
// in one object (also when one spelling is escaped), raw control characters
// in strings, unpaired surrogate escapes, containers deeper than the caller's
// limit, and anything after the value but white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirbex::package {

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<std::pair<std::string, Json>>;

struct Json {
  std::variant<bool, std::int64_t, std::string, JsonArray, JsonObject> value;

  Json() : value(false) {}
  Json(bool b) : value(b) {}
  Json(std::int64_t i) : value(i) {}
  Json(int i) : value(static_cast<std::int64_t>(i)) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(JsonArray a) : value(std::move(a)) {}
  Json(JsonObject o) : value(std::move(o)) {}

  const bool* as_bool() const { return std::get_if<bool>(&value); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&value); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&value); }

  friend bool operator==(const Json&, const Json&) = default;
};

// The first member of `object` with that key (the only one in a read object).
const Json* find_member(const JsonObject& object, std::string_view key);

// The largest magnitude the reader admits: 2^53 - 1.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Containers nest at most `max_depth` deep (the top-level value is depth 1);
// scalars are not counted.
std::optional<Json> parse_strict(std::string_view bytes, std::size_t max_depth);

// RFC 8785: no white space, members sorted by their keys' UTF-16 code units,
// strings with the short escapes and \u00xx for the other controls only.
std::string to_jcs(const Json& value);
void write_value(const Json& value, std::string& out);
void write_string(std::string_view text, std::string& out);

}  // namespace mirbex::package
