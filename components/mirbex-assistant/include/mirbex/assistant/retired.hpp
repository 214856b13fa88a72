#pragma once
// Built-in assistants that are no longer shipped.

#include <string_view>

namespace mirbex::assistant {

// True exactly for the ids of built-in assistants that were shipped once and
// are retired (compared byte for byte). Such an id is refused to user
// assistants, imports and installs, and legacy rows with it are not carried
// over.
bool is_retired_builtin_id(std::string_view id);

}  // namespace mirbex::assistant
