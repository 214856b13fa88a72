/*
 * Turns skill folders on disk into parsed skill records. A scan runs as one job: the subfolders
 * holding a "SKILL.md" are collected, their text is read and checked as UTF-8, the block between
 * two "---" marks gives name and description, and the result is sorted by name. Reading a single
 * skill or a plain text file goes through the same capped reader. Failures are handled by caller:
 * a scan drops a bad skill and goes on, while a single read returns an error.
 */
#include "mirbex/extension/skills/scan.hpp"

#include <algorithm>
#include <system_error>

#include "../file_read.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The offset comes from pointer arithmetic, so the trimmed view has to point into `text`: "  ab "
// gives offset 2 and the result "ab ", with its end kept. All-white input returns before its
// pointer is used.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Removes one matching pair of quotes and handles no escapes: 'a' in quotes becomes a, while a
// lone quote character or a value with unequal ends stays as it is.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

struct Candidate {
  fs::path folder;
  std::string name;  // the entry's own name as text
};

// Lists `folder`: its entries that are folders (links followed) holding a
// "SKILL.md". A missing folder gives nothing; an error while stepping ends
// the listing with what was found.
std::expected<std::vector<Candidate>, ExtensionError> list_candidates(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Candidate>{};
    return std::unexpected(ExtensionError::path_io(ec, common::text::utf8_lossy(folder.native())));
  }
  std::vector<Candidate> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // With its own error code and the non-throwing calls, a dangling link or an entry that cannot
    // be examined counts as "no" and is skipped, and the listing goes on.
    std::error_code probe;
    if (!fs::is_directory(path, probe)) continue;
    if (!fs::exists(path / "SKILL.md", probe)) continue;
    found.push_back({path, common::text::utf8_lossy(path.filename().native())});
  }
  return found;
}

// A "SKILL.md" or other text file: UTF-8, at most `cap` bytes (`missing`
// set when it does not exist).
std::expected<std::string, ExtensionError> read_utf8_file(const fs::path& file, std::size_t cap,
                                                          bool* missing = nullptr) {
  auto text = extension::detail::read_file_capped(file, cap, missing);
  if (text && !common::text::is_valid_utf8(*text)) {
    return std::unexpected(ExtensionError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace

// Gives nothing when a mark is missing or the description is empty. An empty name is accepted; the
// callers here fill it from the last component of the path. If a key is repeated, the later line
// wins.
std::optional<FrontmatterFields> parse_frontmatter_fields(std::string_view text) {
  text = trim_start(text);
  if (!text.starts_with("---")) return std::nullopt;
  const std::string_view rest = text.substr(3);
  const auto close = rest.find("---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = rest.substr(0, close);

  FrontmatterFields fields;
  while (!block.empty()) {
    const auto end = block.find('\n');
    // On the last line `end` is npos, so substr takes all that remains and the block becomes
    // empty, which ends the loop.
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_white_space(line);
    if (line.starts_with("name:")) {
      fields.name = unquote(common::trim_white_space(line.substr(5)));
    } else if (line.starts_with("description:")) {
      fields.description = unquote(common::trim_white_space(line.substr(12)));
    }
  }
  if (fields.description.empty()) return std::nullopt;
  return fields;
}

asio::awaitable<std::expected<std::vector<ScannedSkill>, ExtensionError>> scan_skill_dirs(fs::path folder) {
  // One trip to the blocking pool for the whole folder: listing, reading
  // and parsing (a large folder would otherwise cost a hop per skill).
  auto scan = [&folder]() -> std::expected<std::vector<ScannedSkill>, ExtensionError> {
    auto listed = list_candidates(folder);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<ScannedSkill> skills;
    for (auto& candidate : *listed) {
      const fs::path file = candidate.folder / "SKILL.md";
      auto text = read_utf8_file(file, kMaxSkillFileBytes);
      // One unreadable, oversized or non-UTF-8 file costs its own skill and a warning, not the
      // whole scan.
      if (!text) {
        const std::string shown = common::text::utf8_lossy(file.native());
        const std::string error = text.error().display();
        common::log_event(*skill_logger(), spdlog::level::warn, "failed to read SKILL.md",
                          {{"path", shown}, {"error", error}});
        continue;
      }
      auto fields = parse_frontmatter_fields(*text);
      if (!fields) continue;
      skills.push_back(
          ScannedSkill{fields->name.empty() ? std::move(candidate.name) : std::move(fields->name),
                       std::move(fields->description), common::text::utf8_lossy(candidate.folder.native())});
    }
    // Directory order is unspecified, so sorting makes the result predictable; equal names keep
    // the order in which they were listed.
    std::stable_sort(skills.begin(), skills.end(),
                     [](const ScannedSkill& a, const ScannedSkill& b) { return a.name < b.name; });
    return skills;
  };
  co_return co_await detail::on_blocking_pool(scan);
}

asio::awaitable<std::expected<FrontmatterFields, ExtensionError>> read_skill_info(fs::path path) {
  std::error_code ec;
  const fs::path file = fs::is_directory(path, ec) ? path / "SKILL.md" : path;
  auto read = [&file] { return read_utf8_file(file, kMaxSkillFileBytes); };
  auto text = co_await detail::on_blocking_pool(read);
  // Any failed read ends up as "not found", also for a file over the cap or not in UTF-8.
  if (!text)
    co_return std::unexpected(ExtensionError::skill_not_found(common::text::utf8_lossy(path.native())));
  auto fields = parse_frontmatter_fields(*text);
  if (!fields) {
    co_return std::unexpected(ExtensionError::invalid_skill_path("No valid frontmatter in " +
                                                                 common::text::utf8_lossy(file.native())));
  }
  if (fields->name.empty()) fields->name = common::text::utf8_lossy(path.filename().native());
  co_return std::move(*fields);
}

asio::awaitable<std::expected<std::string, ExtensionError>> read_file_or_empty(fs::path file,
                                                                               std::size_t cap) {
  auto read = [&file, cap]() -> std::expected<std::string, ExtensionError> {
    bool missing = false;
    auto text = read_utf8_file(file, cap, &missing);
    // Absence alone becomes an empty string; other read errors still reach the caller.
    if (!text && missing) return std::string{};
    return text;
  };
  co_return co_await detail::on_blocking_pool(read);
}

}  // namespace mirbex::extension::skills
