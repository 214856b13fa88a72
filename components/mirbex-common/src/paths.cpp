#include "mirbex/common/paths.hpp"

namespace mirbex::common {

std::filesystem::path remote_skill_links_root(const std::filesystem::path& base) {
  return base / "conversations" / ".remote-skill-links";
}

std::filesystem::path remote_skill_link_dir(const std::filesystem::path& base,
                                            std::string_view conversation_id) {
  return remote_skill_links_root(base) / conversation_id;
}

}  // namespace mirbex::common
