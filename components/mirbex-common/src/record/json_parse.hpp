#pragma once
// The JSON text parser shared by the DOM reader and the record reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::common::json_detail {

// Parses `text` into a located tree. Containers that would open level 128
// become TooDeep nodes (checked for syntax, not kept). On failure sets
// `error` and `pos` and returns false.
bool parse_node(std::string_view text, record::detail::Node& out, std::string& error, std::size_t& pos);

// A number token [first, last) that matched the JSON grammar, typed as the
// parsers type it: UInt or Int when it is an integer that fits 64 bits (other
// than "-0"), else Double. False when it overflows a double.
struct NumberToken {
  record::detail::Kind kind = record::detail::Kind::Double;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
};
bool read_number_token(const char* first, const char* last, bool is_float, bool negative, NumberToken& out);

// Parses `text` into a plain value as if its value stood inside `depth`
// containers (the nesting limit counts them). On failure sets `error` and
// `pos` (an offset of `text`) and returns false.
bool parse_json_at_depth(std::string_view text, int depth, Json& out, std::string& error, std::size_t& pos);

// Whether parse_node accepts `text`, checked without building anything; the
// memory used grows only with the nesting depth.
bool is_valid_json(std::string_view text);

// `message` followed by " at line L column C" for the offset `pos` of `text`.
std::string with_position(std::string message, std::string_view text, std::size_t pos);

}  // namespace mirbex::common::json_detail
