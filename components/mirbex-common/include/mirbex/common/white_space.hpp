#pragma once
// Unicode White_Space tests for UTF-8 text.

#include <string_view>

namespace mirbex::common {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when `text` is empty or consists of Unicode white space only. Bytes
// that are not well-formed UTF-8 count as other characters.
bool is_blank(std::string_view text);

// The text without Unicode white space at either end, or at its end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

}  // namespace mirbex::common
