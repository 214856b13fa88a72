#pragma once
// The lengths of the names and short texts a request or an agent may set.
// Each is far past any real use; a value past its limit, or holding a NUL
// character, is refused whole (never cut), with a text that names the field
// and its limit.
//
//   what                                       limit   counted in
//   team, agent and MCP server names           256     characters (Unicode code points)
//   an MCP server's command                    4096    bytes
//   a session's permission mode                64      characters
//
// A character is one Unicode code point; an ill-formed part of the UTF-8
// text (a stray byte, a cut sequence: at most three bytes) counts as one.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/error.hpp"

namespace mirbex::common::bounds {

inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxCommandBytes = 4096;
inline constexpr std::size_t kMaxModeChars = 64;

enum class Unit { Characters, Bytes };

// The length of `value` in `unit`.
std::size_t length_in(std::string_view value, Unit unit);

// What is wrong with `value` as the field `field` of at most `limit` units:
// "name must not contain a NUL character", "name is 300 characters; the
// limit is 256 characters"; none when it may be taken.
std::optional<std::string> text_fault(std::string_view field, std::string_view value, std::size_t limit,
                                      Unit unit);

// The same as a refusal of the request: 400 naming the field.
std::expected<void, ApiError> check_text(std::string_view field, std::string_view value, std::size_t limit,
                                         Unit unit);

// The common cases.
inline std::optional<std::string> name_fault(std::string_view field, std::string_view value) {
  return text_fault(field, value, kMaxNameChars, Unit::Characters);
}
inline std::expected<void, ApiError> check_name(std::string_view field, std::string_view value) {
  return check_text(field, value, kMaxNameChars, Unit::Characters);
}

}  // namespace mirbex::common::bounds
