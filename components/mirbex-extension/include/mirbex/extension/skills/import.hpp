#pragma once
// Bringing skills into the user skills folder (a copy, a link, a zip
// archive) and handing one to another tool as a link. The skill's name is
// its front matter's (else its folder's) and passes validate_filename before
// it becomes a folder name. File work runs on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "mirbex/extension/error.hpp"
#include "mirbex/extension/skills/paths.hpp"

namespace mirbex::extension::skills {

// What a zip import unpacks at most; beyond any of these the archive is
// refused as InvalidSkillPath "Invalid zip archive: ...".
struct ZipLimits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_total_bytes = std::uint64_t{512} * 1024 * 1024;
  // Unpacked bytes per byte of archive, once more than `ratio_floor` bytes
  // are unpacked.
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor = std::uint64_t{1024} * 1024;
};

// Copies the skill at `source` (a folder, or a skill file) to
// <user skills>/<name> and gives the name. An existing skill of that name is
// merged into: files of the source replace theirs, others stay. The copy is
// made whole aside first, so a failure leaves no half-copied skill; links in
// the source are followed, but a folder already on the way down is not
// entered again. A source that already is the target is left as it is.
boost::asio::awaitable<std::expected<std::string, ExtensionError>> import_skill(SkillPaths paths,
                                                                                std::filesystem::path source);

// Places a link <user skills>/<name> -> `source` (stored as given), replacing
// whatever stood there, and gives the name. A real folder that is the source
// or holds it is never replaced.
boost::asio::awaitable<std::expected<std::string, ExtensionError>> import_skill_with_symlink(
    SkillPaths paths, std::filesystem::path source);

// A ".zip" path (any case) is a zip import; a "SKILL.md" file stands for its
// folder; a folder holding "SKILL.md" is linked alone; a folder of skill
// folders has each linked. The names, sorted, without repeats.
boost::asio::awaitable<std::expected<std::vector<std::string>, ExtensionError>> import_skills_with_symlink(
    SkillPaths paths, std::filesystem::path source);

// Places a link <target_dir>/<last component of skill_path> -> skill_path.
// Only an earlier link or a skill folder (holding "SKILL.md") of that name is
// replaced there; anything else, and the skill folder itself, is refused.
boost::asio::awaitable<std::expected<void, ExtensionError>> export_skill_with_symlink(
    std::filesystem::path skill_path, std::filesystem::path target_dir);

// Unpacks the archive into <user skills>/.import-tmp/skills-<pid>-<ns>,
// imports every skill folder found there by copy, then removes the staging
// folder (and ".import-tmp" when empty). The names, sorted, without repeats.
boost::asio::awaitable<std::expected<std::vector<std::string>, ExtensionError>> import_skills_from_zip(
    SkillPaths paths, std::filesystem::path archive, ZipLimits limits = {});

// Unpacks `archive` into `destination` (blocking). Link entries, names with
// a backslash, absolute names, ".." and empty paths are refused with the
// path-traversal error naming the entry; an unreadable archive or one over
// `limits` is InvalidSkillPath "Invalid zip archive: ...". Entries written
// before a refusal stay.
std::expected<void, ExtensionError> extract_zip_archive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination,
                                                        const ZipLimits& limits = {});

// A symbolic link at `link` pointing to `target` (stored as given).
boost::asio::awaitable<std::expected<void, ExtensionError>> create_symlink(std::filesystem::path target,
                                                                           std::filesystem::path link);

}  // namespace mirbex::extension::skills
