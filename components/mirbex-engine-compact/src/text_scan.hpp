#pragma once
// Small UTF-8 helpers of the compaction passes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_compact::scan {

// The pieces between line feeds; a final line feed gives a final empty piece.
std::vector<std::string_view> split_line_feeds(std::string_view text);
// The text without trailing Unicode white space.
std::string_view trim_end_white_space(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// The code points of the text (an invalid byte stands for itself).
std::u32string code_points(std::string_view text);

}  // namespace mirbex::engine_compact::scan
