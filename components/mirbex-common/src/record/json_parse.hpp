#pragma once
// The JSON text parser shared by the DOM reader and the record reader.

#include <cstddef>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::common::json_detail {

// Parses `text` into a located tree. Containers that would open level 128
// become TooDeep nodes (checked for syntax, not kept). On failure sets
// `error` and `pos` and returns false.
bool parse_node(std::string_view text, record::detail::Node& out, std::string& error, std::size_t& pos);

// `message` followed by " at line L column C" for the offset `pos` of `text`.
std::string with_position(std::string message, std::string_view text, std::size_t pos);

}  // namespace mirbex::common::json_detail
