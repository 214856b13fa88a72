#include "mirbex/extension/skills/paths.hpp"

#include <sys/stat.h>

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
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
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

namespace mirbex::extension::skills {

std::pair<std::string, std::string> get_skill_paths(const SkillPaths& paths) {
  return {common::text::utf8_lossy(paths.user_skills_dir.native()),
          common::text::utf8_lossy(paths.builtin_skills_dir.native())};
}

std::expected<void, ExtensionError> validate_builtin_skill_path(std::string_view path) {
  bool refused = path.empty() || path.find('\\') != std::string_view::npos ||
                 path.find('\0') != std::string_view::npos || path.find("..") != std::string_view::npos ||
                 path.front() == '/';
  if (!refused) {
    std::size_t start = 0;
    while (true) {
      const auto slash = path.find('/', start);
      const auto segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (segment.empty()) {
        refused = true;
        break;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (refused) return std::unexpected(ExtensionError::path_traversal(std::string(path)));
  return {};
}

bool builtin_skill_exists(const SkillPaths& paths, std::string_view name) {
  std::error_code ec;
  if (fs::is_directory(paths.builtin_skills_dir / name, ec)) return true;
  return fs::is_directory(paths.auto_inject_dir() / name, ec);
}

std::expected<fs::path, ExtensionError> normalize_import_source_path(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && path.filename() == "SKILL.md") {
    if (!path.has_parent_path()) {
      return std::unexpected(ExtensionError::invalid_skill_path(common::text::utf8_lossy(path.native())));
    }
    return path.parent_path();
  }
  return path;
}

bool is_locale_tag(std::string_view text) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto dash = text.find('-', start);
    const auto part = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (first) {
      if (part.size() < 2 || part.size() > 3) return false;
      for (char c : part)
        if (!is_letter(c)) return false;
    } else {
      if (part.size() < 2 || part.size() > 8) return false;
      for (char c : part)
        if (!is_letter(c) && !is_digit(c)) return false;
    }
    first = false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

std::int64_t skill_modified_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace mirbex::extension::skills
