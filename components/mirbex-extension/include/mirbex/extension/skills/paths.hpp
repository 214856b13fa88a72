#pragma once
// The skill folders of the data folder and the rules every skill name
// passes before it becomes part of a path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/extension/error.hpp"

namespace mirbex::extension::skills {

// Every skill-related folder, resolved once at start-up and then copied to
// whoever needs it. A skill is a folder (or a link to one) holding
// "SKILL.md". Nothing is created when the record is built.
struct SkillPaths {
  std::filesystem::path data_dir;
  std::filesystem::path user_skills_dir;       // <data>/skills
  std::filesystem::path cron_skills_dir;       // <data>/cron/skills
  std::filesystem::path builtin_skills_dir;    // MIRBEX_BUILTIN_SKILLS_PATH, else <data>/builtin-skills
  std::filesystem::path builtin_rules_dir;     // <executable folder>/builtin-rules
  std::filesystem::path assistant_rules_dir;   // <data>/assistant-rules
  std::filesystem::path assistant_skills_dir;  // <data>/assistant-skills

  // <builtin>/auto-inject: built-in skills every conversation gets.
  std::filesystem::path auto_inject_dir() const { return builtin_skills_dir / "auto-inject"; }

  bool operator==(const SkillPaths&) const = default;
};

// Reads MIRBEX_BUILTIN_SKILLS_PATH now: a non-empty value is the built-in
// skills folder exactly as written. Never fails.
SkillPaths resolve_skill_paths(const std::filesystem::path& executable_dir,
                               const std::filesystem::path& data_dir);

// The user skills folder and the built-in skills folder as text (bytes that
// are not UTF-8 become U+FFFD), in that order.
std::pair<std::string, std::string> get_skill_paths(const SkillPaths& paths);

// One skill resolved for an agent: the name asked for (accepted by
// validate_filename) and the folder it was found in.
struct ResolvedAgentSkill {
  std::string name;
  std::filesystem::path path;

  bool operator==(const ResolvedAgentSkill&) const = default;
};

// Accepts one safe file-name component; refuses the empty name and names
// holding "/", "\", ".." or a NUL (which would cut the path short) anywhere
// with the path-traversal error carrying the name.
std::expected<void, ExtensionError> validate_filename(std::string_view name);

// Accepts a relative path below a built-in skill folder ("mermaid/SKILL.md");
// refuses the empty text, a backslash, "..", a leading "/" and empty segments with
// the path-traversal error carrying the path.
std::expected<void, ExtensionError> validate_builtin_skill_path(std::string_view path);

// Whether <builtin>/<name> or <builtin>/auto-inject/<name> is a folder
// (links followed); false on any file-system error.
bool builtin_skill_exists(const SkillPaths& paths, std::string_view name);

// An existing regular file named exactly "SKILL.md" becomes its folder (the
// invalid-skill-path error when it has none); any other path is returned
// unchanged.
std::expected<std::filesystem::path, ExtensionError> normalize_import_source_path(
    const std::filesystem::path& path);

// "en", "zh-CN", "zh-Hant-TW", "de-1996": a first part of 2 or 3 ASCII
// letters, further parts of 2 to 8 ASCII letters or digits.
bool is_locale_tag(std::string_view text);

// The modification time of the entry itself (a link's own time) in
// nanoseconds since the epoch; 0 when it cannot be read.
std::int64_t skill_modified_time(const std::filesystem::path& path);

// The first existing folder (links followed) of: <builtin>/<name>,
// <builtin>/auto-inject/<name>, <user skills>/<name>, <cron skills>/<name>;
// none when there is none (a file-system error counts as no folder).
std::optional<std::filesystem::path> resolve_skill_source_path(const SkillPaths& paths,
                                                               std::string_view name);

}  // namespace mirbex::extension::skills
