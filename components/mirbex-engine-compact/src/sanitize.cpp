#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_compact/compact.hpp"
#include "text_scan.hpp"

namespace mirbex::engine_compact {

std::string sanitize(std::string_view text) {
  return merge_blank_lines(trim_trailing_whitespace(collapse_cr_lines(strip_ansi(text))));
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) break;
    std::size_t j = esc + 1;
    if (j < text.size() && text[j] == '[') {
      ++j;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        out.append(text.substr(i, esc - i));
        i = j + 1;
        continue;
      }
    }
    out.append(text.substr(i, esc + 1 - i));
    i = esc + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string collapse_cr_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : scan::split_line_feeds(text)) {
    if (!out.empty()) out.push_back('\n');
    // A carriage return that ends the line is its line end (CRLF text), not
    // a return to the start of an empty rest.
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    const auto cr = piece.rfind('\r');
    out.append(cr == std::string_view::npos ? piece : piece.substr(cr + 1));
  }
  return out;
}

std::string trim_trailing_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return out;
  bool first = true;
  for (std::string_view line : scan::split_line_feeds(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    out.append(common::trim_end_white_space(line));
  }
  return out;
}

std::string merge_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_blank = false;
  for (const std::string_view piece : scan::split_line_feeds(text)) {
    if (common::is_blank(piece)) {
      if (previous_blank) continue;
      if (!out.empty()) out.push_back('\n');
      out.push_back('\n');
      previous_blank = true;
      continue;
    }
    if (!out.empty() && !(previous_blank && out.ends_with('\n'))) out.push_back('\n');
    out.append(common::trim_end_white_space(piece));
    previous_blank = false;
  }
  return out;
}

}  // namespace mirbex::engine_compact
