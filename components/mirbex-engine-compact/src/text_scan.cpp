#include "text_scan.hpp"

namespace mirbex::engine_compact::scan {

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

}  // namespace mirbex::engine_compact::scan
