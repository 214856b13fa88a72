#include "mirbex/extension/skills/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "mirbex/common/text.hpp"

namespace mirbex::extension::skills {

namespace fs = std::filesystem;

SkillPaths resolve_skill_paths(const fs::path& executable_dir, const fs::path& data_dir) {
  SkillPaths paths;
  paths.data_dir = data_dir;
  paths.user_skills_dir = data_dir / "skills";
  paths.cron_skills_dir = data_dir / "cron/skills";
  const char* builtin = std::getenv("MIRBEX_BUILTIN_SKILLS_PATH");
  if (builtin != nullptr && *builtin != '\0' && common::text::is_valid_utf8(builtin)) {
    paths.builtin_skills_dir = fs::path(builtin);
  } else {
    paths.builtin_skills_dir = data_dir / "builtin-skills";
  }
  paths.builtin_rules_dir = executable_dir / "builtin-rules";
  paths.assistant_rules_dir = data_dir / "assistant-rules";
  paths.assistant_skills_dir = data_dir / "assistant-skills";
  return paths;
}

std::expected<void, ExtensionError> validate_filename(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::unexpected(ExtensionError::path_traversal(std::string(name)));
  }
  return {};
}

std::optional<fs::path> resolve_skill_source_path(const SkillPaths& paths, std::string_view name) {
  const fs::path candidates[] = {paths.builtin_skills_dir / name, paths.auto_inject_dir() / name,
                                 paths.user_skills_dir / name, paths.cron_skills_dir / name};
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace mirbex::extension::skills
