#include "mirbex/engine_types/tool.hpp"

#include <algorithm>

namespace mirbex::engine_types {

std::string truncate_deferred_description(std::string_view description) {
  constexpr std::size_t kLimit = 200;
  const std::size_t blank = description.find("\n\n");
  const std::size_t end = blank == std::string_view::npos ? description.size() : blank;
  std::size_t cut = std::min(end, kLimit);
  if (cut >= description.size()) return std::string(description);
  // Keep the whole character that starts before the cut.
  while (cut > 0 && cut < description.size() &&
         (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) {
    ++cut;
  }
  std::string out(description.substr(0, cut));
  out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace mirbex::engine_types
