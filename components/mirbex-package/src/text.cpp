/*
 * Checks the form of versions, locale names, item ids and text meant for display. The first three
 * work on ASCII bytes with the small character tests at the top, while the text checks decode
 * UTF-8 through one shared walker that hands code points to a visitor. No function keeps state, so
 * they can be called in any order. The display check and the invisible-character test use
 * different sets: U+200D passes the first and is counted by the second, so one does not replace
 * the other.
 */
#include "mirbex/package/text.hpp"

#include <array>

#include "mirbex/common/text.hpp"

namespace mirbex::package {
namespace {

// Plain ranges do not depend on the C locale and, unlike std::isdigit, accept negative char
// values.
constexpr bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool ascii_lower_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_upper_letter(char c) noexcept { return c >= 'A' && c <= 'Z'; }

// One to five digits without a leading zero, so 0 to 99999: "0" passes, "01" and "" do not.
bool is_version_part(std::string_view part) noexcept {
  if (part.empty() || part.size() > 5) return false;
  for (char c : part) {
    if (!ascii_digit(c)) return false;
  }
  return part.size() == 1 || part[0] != '0';
}

bool is_region_subtag(std::string_view part) noexcept {
  return part.size() == 2 && ascii_upper_letter(part[0]) && ascii_upper_letter(part[1]);
}

bool is_script_subtag(std::string_view part) noexcept {
  return part.size() == 4 && ascii_upper_letter(part[0]) && ascii_lower_letter(part[1]) &&
         ascii_lower_letter(part[2]) && ascii_lower_letter(part[3]);
}

// The white space of `is_blank` and of "visible" in `is_display_text`.
constexpr bool is_text_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Walks the characters of valid UTF-8; an ill-formed part (which callers
// never pass) is taken as one U+FFFD.
template <typename Visit>
bool each_char(std::string_view text, Visit&& visit) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = common::text::decode_utf8(text, pos);
    // A false from the visitor ends the walk and becomes the result. Empty text gives true without
    // a visit.
    if (!visit(step.code_point)) return false;
    // A step of length zero still advances by one byte; otherwise the loop would never end.
    pos += step.length == 0 ? 1 : step.length;
  }
  return true;
}

}  // namespace

bool is_version(std::string_view text) noexcept {
  std::size_t parts = 0;
  while (true) {
    const auto dot = text.find('.');
    if (!is_version_part(text.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool is_locale_name(std::string_view text) noexcept {
  std::array<std::string_view, 4> parts{};
  std::size_t count = 0;
  while (true) {
    // Stops a fifth part before it is written past the array. Four parts fit but are refused by
    // the default case below.
    if (count == parts.size()) return false;
    const auto dash = text.find('-');
    parts[count++] = text.substr(0, dash);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  const auto language = parts[0];
  if (language.size() != 2 || !ascii_lower_letter(language[0]) || !ascii_lower_letter(language[1]))
    return false;
  // Case and order matter: "zh-Hant-TW" passes, "zh-TW-Hant" and "en-us" do not.
  switch (count) {
    case 1:
      return true;
    case 2:
      return is_region_subtag(parts[1]) || is_script_subtag(parts[1]);
    case 3:
      return is_script_subtag(parts[1]) && is_region_subtag(parts[2]);
    default:
      return false;
  }
}

// Hyphens may stand next to each other inside, so "a--b" passes. Device names such as "con" have
// this shape too and need is_reserved_device_name.
bool is_item_id_shape(std::string_view text) noexcept {
  if (text.empty() || text.size() > 48) return false;
  const auto alnum = [](char c) { return ascii_lower_letter(c) || ascii_digit(c); };
  if (!alnum(text.front()) || !alnum(text.back())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// Compares lower case only, which suits text that passed is_item_id_shape. com0 to com9 match,
// com10 does not.
bool is_reserved_device_name(std::string_view text) noexcept {
  if (text == "con" || text == "prn" || text == "aux" || text == "nul") return true;
  return text.size() == 4 && (text.starts_with("com") || text.starts_with("lpt")) && ascii_digit(text[3]);
}

bool is_invisible_or_format(char32_t c) noexcept {
  if (c <= 0x1F) return c != 0x09 && c != 0x0A && c != 0x0D;
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case 0x00AD:
    case 0x034F:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x180E:
    case 0x2800:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
      return true;
    default:
      break;
  }
  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // The last test matches the final two code points of every plane: 0x1FFFE and 0x1FFFF both give
  // 0xFFFE under the mask.
  return in(0x200B, 0x200F) || in(0x2028, 0x202E) || in(0x2060, 0x2064) || in(0x2066, 0x2069) ||
         in(0x206A, 0x206F) || in(0xFE00, 0xFE0F) || in(0xFFF9, 0xFFFB) || in(0x1D173, 0x1D17A) ||
         in(0xE0000, 0xE007F) || in(0xE0100, 0xE01EF) || in(0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

std::size_t count_invisible(std::string_view text) noexcept {
  std::size_t count = 0;
  each_char(text, [&](char32_t c) {
    if (is_invisible_or_format(c)) ++count;
    // Goes on after a hit so that the whole text is counted.
    return true;
  });
  return count;
}

bool is_display_text(std::string_view text, std::size_t max_chars, bool allow_tab_lf) noexcept {
  if (text.empty()) return false;
  std::size_t chars = 0;
  bool visible = false;
  const bool clean = each_char(text, [&](char32_t c) {
    ++chars;
    // Must come before the control character test, which would refuse both. Returning here also
    // keeps them from counting as visible, so text of tabs and line feeds alone fails even when
    // they are allowed. A carriage return is refused either way.
    if (c == 0x09 || c == 0x0A) return allow_tab_lf;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return false;
    }
    if (!is_text_white_space(c)) visible = true;
    return true;
  });
  // The limit counts code points, not bytes: a two-byte "é" is one.
  return clean && visible && chars <= max_chars;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) noexcept {
  return each_char(text, [](char32_t c) { return is_text_white_space(c); });
}

}  // namespace mirbex::package
