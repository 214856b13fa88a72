#pragma once
// The named external skill folders (the custom external paths) with their
// list file "custom-skill-paths.json" in the data folder, and the skill
// folders of other agent tools in the home folder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/extension/error.hpp"
#include "mirbex/extension/skills/scan.hpp"

namespace mirbex::extension::skills {

struct NamedPath {
  std::string name;
  std::string path;

  bool operator==(const NamedPath&) const = default;
};

// One place external skills were found: a known folder of another tool
// (source "claude", "gemini", "agents") or a custom entry ("custom-<path>").
struct ExternalSkillSource {
  std::string name;
  std::string path;
  std::string source;
  std::vector<ScannedSkill> skills;
  std::uint64_t skill_count = 0;
};

// The list of named folders, identified by path (names may repeat), saved
// whole after every change. Shared by the skill routes and the market.
class ExternalPathsManager {
 public:
  // Loads <data>/custom-skill-paths.json: missing is empty without a log; an
  // unreadable or unparsable file is empty with a warning and stays on disk
  // until the next save.
  static boost::asio::awaitable<std::shared_ptr<ExternalPathsManager>> create(std::filesystem::path data_dir);

  std::vector<NamedPath> get_custom_external_paths() const;
  // Renames the entry with this exact path (keeping its place), else
  // appends one; then saves. A failed save keeps the change in memory.
  boost::asio::awaitable<std::expected<void, ExtensionError>> add_custom_external_path(std::string name,
                                                                                       std::string path);
  // Removes every entry with this exact path; saves only when one was there.
  boost::asio::awaitable<std::expected<void, ExtensionError>> remove_custom_external_path(std::string path);

  const std::filesystem::path& file() const { return file_; }

  explicit ExternalPathsManager(std::filesystem::path file, std::vector<NamedPath> entries = {})
      : file_(std::move(file)), entries_(std::move(entries)) {}

 private:
  std::filesystem::path file_;
  // `save_` serialises the changes with their writes (held on the blocking
  // pool only); `entries_` is read and changed under `mutex_`.
  mutable std::mutex save_;
  mutable std::mutex mutex_;
  std::vector<NamedPath> entries_;
};

// The list as read from the file: entries in file order; none when missing
// (nothing logged), unreadable or unparsable (a warning).
std::vector<NamedPath> load_from_file(const std::filesystem::path& file);
// The list file's text: "[]" or two-space indented objects {"name","path"},
// without a final line feed.
std::string serialize_external_paths(const std::vector<NamedPath>& entries);
std::expected<void, ExtensionError> save_to_file(const std::filesystem::path& file,
                                                 const std::vector<NamedPath>& entries);

// The known folders of other tools present below `home` (any kind of entry).
std::vector<NamedPath> detect_known_paths(const std::optional<std::filesystem::path>& home);

// The known folders present below `home` with their skills, then every
// custom entry (a missing path with no skills, one that cannot be scanned
// left out). Nothing at all without a home folder.
boost::asio::awaitable<std::vector<ExternalSkillSource>> detect_and_count_external_skills(
    std::optional<std::filesystem::path> home, std::vector<NamedPath> custom);

}  // namespace mirbex::extension::skills
