/*
 * Splits text into lines and classifies single UTF-8 characters. The lines are views into the
 * caller's buffer, so that buffer must outlive them. Both character tests set `length` even when
 * they answer false.
 */
#include "skill_text.hpp"

#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"

namespace mirbex::engine_skills::text {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto nl = s.find('\n', start);
    std::string_view line =
        s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a carriage return directly before a line feed goes: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool is_word_char_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto step = common::text::decode_utf8(s, pos);
  length = step.length;
  if (!step.ok) return false;
  const char32_t c = step.code_point;
  // ASCII is settled here by plain comparison; the Unicode property lookups below run for code
  // points from 0x80 up.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (common::unicode::has_binary_property(c, UCHAR_ALPHABETIC) ||
      common::unicode::has_binary_property(c, UCHAR_JOIN_CONTROL))
    return true;
  const auto mask = common::unicode::category_mask(c);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_decimal_digit_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto step = common::text::decode_utf8(s, pos);
  length = step.length;
  return step.ok && common::unicode::char_type(step.code_point) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace mirbex::engine_skills::text
