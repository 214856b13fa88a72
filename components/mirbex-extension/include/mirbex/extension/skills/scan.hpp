#pragma once
// The front matter of "SKILL.md" files and the listing of the skill folders
// directly inside one folder.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/extension/error.hpp"

namespace mirbex::extension::skills {

// The largest "SKILL.md" read; a larger file counts as unreadable.
inline constexpr std::size_t kMaxSkillFileBytes = std::size_t{1024} * 1024;

struct FrontmatterFields {
  std::string name;         // may be empty
  std::string description;  // never empty

  bool operator==(const FrontmatterFields&) const = default;
};

// The block between an opening "---" (after leading white space) and the
// next "---" anywhere after it; of it only the lines "name:" and
// "description:" (after trimming each line), their values trimmed and one
// pair of matching quotes removed, the later line winning. None without a
// block or without a non-empty description.
std::optional<FrontmatterFields> parse_frontmatter_fields(std::string_view text);

struct ScannedSkill {
  std::string name;         // the front matter's name, else the folder's name
  std::string description;  // never empty
  std::string path;         // the skill folder (not the file)

  bool operator==(const ScannedSkill&) const = default;
};

// The skill folders directly inside `folder` (links to folders count) whose
// "SKILL.md" has front matter, sorted by name (byte order, stable). A
// missing folder gives an empty list, another listing failure the Io error;
// an unreadable "SKILL.md" is logged ("failed to read SKILL.md") and passed
// over. File reads run on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<ScannedSkill>, ExtensionError>> scan_skill_dirs(
    std::filesystem::path folder);

// Name and description of one skill: `path` is a skill folder (its
// "SKILL.md" is read) or the skill file itself. An unreadable file is
// SkillNotFound naming `path`; no front matter is InvalidSkillPath "No valid
// frontmatter in <file>". An empty name becomes the last component of `path`.
boost::asio::awaitable<std::expected<FrontmatterFields, ExtensionError>> read_skill_info(
    std::filesystem::path path);

// The whole text of a file (UTF-8, at most `cap` bytes); the empty text when
// it does not exist; the Io error for any other failure.
boost::asio::awaitable<std::expected<std::string, ExtensionError>> read_file_or_empty(
    std::filesystem::path file, std::size_t cap = kMaxSkillFileBytes);

}  // namespace mirbex::extension::skills
