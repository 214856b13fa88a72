/*
 * Recognises Unicode white space in UTF-8 text and trims it by decoding one character at a time.
 * Bytes that fail to decode count as content, so they stop a trim and make a text non-blank. The
 * trimmed results are views into the caller's text and must not outlive it.
 */
#include "mirbex/common/white_space.hpp"

#include <cstddef>

#include "mirbex/common/text.hpp"

namespace mirbex::common {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty text is blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto step = text::decode_utf8(s, i);
    if (!step.ok || !is_white_space(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

std::string_view trim_end_white_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The last byte may be the tail of a longer character, such as the three-byte U+3000, so
    // decoding has to begin at that character's start.
    const std::size_t start = text::utf8_floor(s, end - 1);
    const auto step = text::decode_utf8(s, start);
    if (!step.ok || !is_white_space(step.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto step = text::decode_utf8(s, begin);
    if (!step.ok || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  return trim_end_white_space(s.substr(begin));
}

}  // namespace mirbex::common
