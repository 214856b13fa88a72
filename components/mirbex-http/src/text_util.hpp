#pragma once
// Small text helpers of the HTTP layer.

#include <optional>
#include <string>
#include <string_view>

namespace mirbex::http::detail {

bool is_valid_utf8(std::string_view text) noexcept;
// Percent-decodes `text`; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);
char ascii_lower(char c) noexcept;
// The value of a hexadecimal digit (either case); -1 for any other character.
int hex_value(char c) noexcept;

}  // namespace mirbex::http::detail
