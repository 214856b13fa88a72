#pragma once
// YAML documents read by the YAML 1.2 core schema, with duplicate keys
// refused. yaml-cpp parses the text; this layer resolves each plain scalar to
// null, boolean, integer, float or string as the core schema does (quoted
// and block scalars are strings; "no", "yes", "on" and "off" are strings),
// honours the explicit core tags (!!str, !!int, ...), refuses a mapping that
// holds one key twice, and bounds the size and depth of the tree, so that a
// few aliases cannot expand into millions of nodes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"

namespace mirbex::engine_skills::yaml {

struct Entry;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string text;  // a scalar as written (a string's value)
  bool boolean = false;
  // Int: the value; `int_fits_signed` tells whether it fits 64 signed bits,
  // else it is `unsigned_value`.
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  bool int_fits_signed = true;
  double float_value = 0;
  std::vector<Value> items;                      // Sequence
  std::vector<Entry> entries;  // Mapping, in document order
};

// A mapping's key and its value. (A struct, not std::pair<Value, Value>: a
// pair cannot be made of the type being defined, which clang refuses.)
struct Entry {
  Value key;
  Value value;
};

// "sequence", "map", "string \"x\"", "integer `5`", ... for type errors.
std::string describe(const Value& value);

// Reads the first document of `text`; an empty text is Null.
std::expected<Value, std::string> read_core(std::string_view text);

// The JSON form of a value (mapping keys must be scalars); none when it has
// no JSON form.
std::optional<mirbex::Json> to_json(const Value& value);

}  // namespace mirbex::engine_skills::yaml
