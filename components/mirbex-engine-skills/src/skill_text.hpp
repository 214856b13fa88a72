#pragma once
// Small text helpers shared by the skill modules.

#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_skills::text {

// The lines of `s`, split at line feeds, a carriage return before a line feed
// left out; a final line feed starts no further line.
std::vector<std::string_view> lines(std::string_view s);
// Whether the character at byte `pos` is a word character by Unicode rules
// (letters, marks, decimal digits, connector punctuation, joiners); sets
// `length` to its byte length.
bool is_word_char_at(std::string_view s, std::size_t pos, std::size_t& length);
// Whether the character at `pos` is a Unicode decimal digit.
bool is_decimal_digit_at(std::string_view s, std::size_t pos, std::size_t& length);

}  // namespace mirbex::engine_skills::text
