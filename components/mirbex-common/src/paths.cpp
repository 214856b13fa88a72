/*
 * Builds the path of a conversation's link directory, refusing ids that would not stay a single
 * name below the root.
 */
#include "mirbex/common/paths.hpp"

namespace mirbex::common {

std::filesystem::path remote_skill_links_root(const std::filesystem::path& base) {
  return base / "conversations" / ".remote-skill-links";
}

bool is_single_path_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 makes the zero byte one of the characters searched for; a plain literal
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> remote_skill_link_dir(const std::filesystem::path& base,
                                                           std::string_view conversation_id) {
  if (!is_single_path_segment(conversation_id)) return std::nullopt;
  return remote_skill_links_root(base) / conversation_id;
}

}  // namespace mirbex::common
