/*
 * Shortens the description of a deferred tool to its first paragraph or about 200 bytes, whichever
 * ends sooner.
 */
#include "mirbex/engine_types/tool.hpp"

#include <algorithm>

#include "mirbex/common/text.hpp"

namespace mirbex::engine_types {

std::string truncate_deferred_description(std::string_view description) {
  constexpr std::size_t kLimit = 200;
  const std::size_t blank = description.find("\n\n");
  const std::size_t end = blank == std::string_view::npos ? description.size() : blank;
  const std::size_t cut = std::min(end, kLimit);
  // Comparing with the whole size, not the paragraph's, is what marks a dropped blank line as a
  // cut: "one\n\n" has cut 3 and size 5, so it goes on.
  if (cut >= description.size()) return std::string(description);
  // Keep the whole character that starts before the cut.
  std::string out(description.substr(0, common::text::utf8_ceil(description, cut)));
  // The ellipsis takes three bytes beyond the limit.
  out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace mirbex::engine_types
