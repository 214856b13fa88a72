#include "text_scan.hpp"

#include "mirbex/common/white_space.hpp"

namespace mirbex::engine_compact::scan {

namespace {

// The code point that starts at `i` and its length (an invalid byte: itself, 1).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1};
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::vector<std::string_view> split_line_feeds(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
      --start;
    const auto [cp, len] = decode_at(text, start);
    if (start + len != text.size()) {
      // not a whole character at the end: an invalid byte, never white space
      return text;
    }
    if (!common::is_white_space(cp)) return text;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_end_white_space(text);
  while (!text.empty()) {
    const auto [cp, len] = decode_at(text, 0);
    if (!common::is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_at(text, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace mirbex::engine_compact::scan
