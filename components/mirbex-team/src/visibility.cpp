#include "mirbex/common/white_space.hpp"
#include "mirbex/team/message_projection.hpp"

namespace mirbex::team::visibility {

std::string strip_system_notes(std::string_view text) {
  constexpr std::string_view kMarker = "[SYSTEM NOTE:";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto marker = text.find(kMarker, pos);
    if (marker == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, marker - pos));
    const auto close = text.find(']', marker);
    if (close == std::string_view::npos) {
      out.append(text.substr(marker));
      break;
    }
    pos = close + 1;
    if (!out.empty() && out.back() == '\n' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return std::string(common::trim_white_space(out));
}

}  // namespace mirbex::team::visibility
