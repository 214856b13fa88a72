#pragma once
// Small UTF-8 helpers of the engine configuration.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirbex::engine_config::text {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* code_point = nullptr);

bool valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace mirbex::engine_config::text
