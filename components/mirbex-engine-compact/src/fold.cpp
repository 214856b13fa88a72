#include "mirbex/common/text.hpp"
#include "mirbex/engine_compact/compact.hpp"
#include "text_scan.hpp"

namespace mirbex::engine_compact {

namespace {

// Whether the lines agree from the start on at least half of the shorter one.
bool similar_lines(const std::u32string& a, const std::u32string& b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  if (shorter == 0) return true;
  std::size_t same = 0;
  while (same < shorter && a[same] == b[same]) ++same;
  return static_cast<double>(same) / static_cast<double>(shorter) >= 0.5;
}

}  // namespace

std::string fold_repeated_lines(std::string_view text) {
  if (text.empty()) return {};
  const auto lines = scan::split_line_feeds(text);
  std::vector<std::u32string> points;
  points.reserve(lines.size());
  for (const auto line : lines) points.push_back(common::text::utf8_code_points(line));

  std::string out;
  out.reserve(text.size());
  auto keep = [&out](std::string_view line) {
    out.append(line);
    out.push_back('\n');
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t j = i + 1;
    if (!lines[i].empty()) {
      while (j < lines.size() && !lines[j].empty() && similar_lines(points[i], points[j])) ++j;
    }
    const std::size_t n = j - i;
    if (n < 3) {
      for (std::size_t k = i; k < j; ++k) keep(lines[k]);
    } else {
      bool identical = true;
      for (std::size_t k = i + 1; k < j && identical; ++k) identical = lines[k] == lines[i];
      keep(lines[i]);
      keep("[... " + std::to_string(n - 2) + (identical ? " identical lines]" : " similar lines]"));
      keep(lines[j - 1]);
    }
    i = j;
  }
  out.pop_back();  // the line feed after the last kept line
  return out;
}

}  // namespace mirbex::engine_compact
