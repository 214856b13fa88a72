#include "mirbex/tunnel/remote/limits.hpp"

#include "mirbex/common/text.hpp"

namespace mirbex::tunnel::remote::limits {

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nul = text.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    out.append(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string t = clean(text);
  if (common::text::utf8_length(t) <= n) return t;
  std::string out(common::text::utf8_first_chars(t, n == 0 ? 0 : n - 1));
  out += kEllipsis;
  return out;
}

std::string truncate_chars_start(std::string_view text, std::size_t n) {
  std::string t = clean(text);
  if (common::text::utf8_length(t) <= n) return t;
  std::string out(kEllipsis);
  out += common::text::utf8_last_chars(t, n == 0 ? 0 : n - 1);
  return out;
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t n) {
  return common::text::utf8_prefix(text, n);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace mirbex::tunnel::remote::limits
