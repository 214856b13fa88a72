/*
 * Cleans device names for display: clean_name() drops control and invisible code points and trims
 * the ends, and sanitize_device_name() puts a fallback in place of a name with nothing left.
 */
#include "mirbex/tunnel/devices/names.hpp"

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::tunnel {

namespace {

bool is_hidden_in_names(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD:
    case 0x034F:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x2028:
    case 0x2029:
    case 0x2800:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
    case 0xE0001:
      return true;
    default:
      break;
  }
  return (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

}  // namespace

std::optional<std::string> clean_name(std::string_view text) {
  const std::u32string chars = common::text::utf8_code_points(text);
  // The limit counts code points before the hidden ones are dropped, so a name padded with
  // invisible characters can be refused although its visible part is short.
  if (chars.size() > kMaxNameChars) return std::nullopt;
  std::string kept;
  kept.reserve(text.size());
  for (char32_t c : chars) {
    if (!is_hidden_in_names(c)) common::text::append_utf8(kept, c);
  }
  // Trimming comes last because dropping a hidden character can bare a space: U+200B, space, "A"
  // becomes "A".
  return std::string(common::trim_white_space(kept));
}

std::optional<std::string> sanitize_device_name(std::string_view name, std::string_view fallback) {
  auto cleaned = clean_name(name);
  if (!cleaned) return std::nullopt;
  // The fallback is returned as given, without cleaning. No value at all means the name was too
  // long.
  if (cleaned->empty()) return std::string(fallback);
  return cleaned;
}

}  // namespace mirbex::tunnel
