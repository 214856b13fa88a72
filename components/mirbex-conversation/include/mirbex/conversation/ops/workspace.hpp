#pragma once
// The path rules of the workspace listing (ConversationService::browse_workspace).

#include <cstddef>
#include <string>
#include <string_view>

namespace mirbex::conversation::ops {

inline constexpr std::size_t kWorkspaceMaxDepth = 10;

// The components of a path relative to the workspace: a slash separates
// them, empty ones are not counted, a "." is dropped unless it comes first,
// and ".." always counts ("a//b/" and "./a" have 2).
struct RelativePathShape {
  std::size_t components = 0;
  bool has_parent = false;  // a ".." component
};
RelativePathShape relative_path_shape(std::string_view relative);

// The name as the listing compares and sorts it: lower-cased (full Unicode
// case folding to lower case; ASCII without a library call).
std::string fold_name(std::string_view name);

}  // namespace mirbex::conversation::ops
