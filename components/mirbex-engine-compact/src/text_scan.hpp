#pragma once
// Splitting text into lines for the compaction passes.

#include <string_view>
#include <vector>

namespace mirbex::engine_compact::scan {

// The pieces between line feeds; a final line feed gives a final empty piece.
std::vector<std::string_view> split_line_feeds(std::string_view text);

}  // namespace mirbex::engine_compact::scan
