#pragma once
// Folders below the data folder that hold a conversation's remote skill links.

#include <filesystem>
#include <optional>
#include <string_view>

namespace mirbex::common {

// <base>/conversations/.remote-skill-links
std::filesystem::path remote_skill_links_root(const std::filesystem::path& base);

// True when `name` can stand as one file or folder name as it is: not empty,
// not "." or "..", and without "/", "\\" or NUL. Values a client can set must
// pass this before they become part of a path.
bool is_single_path_segment(std::string_view name);

// <base>/conversations/.remote-skill-links/<conversation_id>, or nothing when
// the identifier is not one path segment (so the result never leaves the root).
std::optional<std::filesystem::path> remote_skill_link_dir(const std::filesystem::path& base,
                                                           std::string_view conversation_id);

}  // namespace mirbex::common
