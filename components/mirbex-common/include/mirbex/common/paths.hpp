#pragma once
// Folders below the data folder that hold a conversation's remote skill links.

#include <filesystem>
#include <string_view>

namespace mirbex::common {

// <base>/conversations/.remote-skill-links
std::filesystem::path remote_skill_links_root(const std::filesystem::path& base);

// <base>/conversations/.remote-skill-links/<conversation_id>. Plain joining:
// the caller makes sure the identifier is one path segment.
std::filesystem::path remote_skill_link_dir(const std::filesystem::path& base,
                                            std::string_view conversation_id);

}  // namespace mirbex::common
