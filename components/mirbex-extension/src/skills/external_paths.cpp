/*
 * Keeps the user's own list of skill folders in memory and in a JSON file, and looks for skills in
 * those folders and in a few known ones below the home folder. The list is loaded once, when the
 * manager is created; after that it is read from memory, and a change updates memory first and
 * then writes the whole list out. One mutex guards the list and a second one, taken first, keeps
 * changes and their writes in order. The detecting functions share no state with the manager and
 * get the custom list as an argument.
 */
#include "mirbex/extension/skills/external_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "../file_read.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The largest list file read.
constexpr std::size_t kMaxExternalPathsFileBytes = std::size_t{4} * 1024 * 1024;

// One folder to look for: the title shown, its path relative to the home folder, and the tag that
// marks where its skills came from.
struct KnownFolder {
  const char* display;
  const char* folder;
  const char* source;
};
// The order here is the order in which the folders appear in the results.
constexpr KnownFolder kKnownFolders[] = {
    {"Claude Skills", ".claude/skills", "claude"},
    {"Gemini Skills", ".gemini/skills", "gemini"},
    {"Agents", ".agents", "agents"},
};

// Metadata readable, links followed: any kind of entry counts.
bool metadata_readable(const fs::path& path) {
  // A link whose target is gone doesn't count, because stat looks at the target; a plain file of
  // that name does count.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// File names may hold bytes that are not UTF-8. These are replaced, so the text is fit for display
// and JSON but may no longer name the same file.
std::string lossy(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

// One element: {"name","path"} (other keys ignored, each exactly once) or
// [name, path].
std::optional<NamedPath> entry_from_json(const Json& value) {
  // ["Work", "/srv/skills"] is taken as a name and a path; an array of one or three elements, or
  // one holding a number, is refused.
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return NamedPath{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  const auto name = value.find("name");
  const auto path = value.find("path");
  if (name == value.end() || path == value.end() || !name->is_string() || !path->is_string())
    return std::nullopt;
  return NamedPath{name->get<std::string>(), path->get<std::string>()};
}

void warn_fresh(const char* message, const fs::path& file, const std::string& error) {
  common::log_event(*external_paths_logger(), spdlog::level::warn, message,
                    {{"path", lossy(file)}, {"error", error}});
}

}  // namespace

// Gives an empty list for a file that can't be used, instead of an error. A missing file is the
// normal first start and stays silent; other failures are logged. The entries are taken all or
// none: one malformed element discards the whole list.
std::vector<NamedPath> load_from_file(const fs::path& file) {
  bool missing = false;
  auto text = extension::detail::read_file_capped(file, kMaxExternalPathsFileBytes, &missing);
  if (!text) {
    if (!missing)
      warn_fresh("failed to read custom skill paths file, starting fresh", file, text.error().display());
    return {};
  }
  if (!common::text::is_valid_utf8(*text)) {
    warn_fresh("failed to read custom skill paths file, starting fresh", file,
               "stream did not contain valid UTF-8");
    return {};
  }
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->is_array()) {
    // The parser's error may be read only when parsing failed. Valid JSON of another kind, such as
    // {}, therefore needs its own text.
    warn_fresh("failed to parse custom skill paths file, starting fresh", file,
               parsed ? "expected an array" : parsed.error());
    return {};
  }
  std::vector<NamedPath> entries;
  for (const auto& element : *parsed) {
    auto entry = entry_from_json(element);
    if (!entry) {
      warn_fresh("failed to parse custom skill paths file, starting fresh", file,
                 "an entry lacks a string name or path");
      return {};
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Writes the layout by hand, indented by two spaces, with the name ahead of the path in each
// entry. No entries give "[]" on one line, and there is no newline at the end.
std::string serialize_external_paths(const std::vector<NamedPath>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "  {\n    \"name\": ";
    // Dumping the string as a JSON value adds the quotes and escapes what needs it, so a path
    // holding a quote or a backslash reads back unchanged.
    out += Json(entries[i].name).dump();
    out += ",\n    \"path\": ";
    out += Json(entries[i].path).dump();
    out += "\n  }";
    // JSON allows no comma after the last element: with two entries, only the first gets one.
    if (i + 1 < entries.size()) out += ",";
    out += "\n";
  }
  out += "]";
  return out;
}

// Replaces the file as a whole. The text is built before the list file or its temporary sibling is
// touched, so a list that can't be serialised leaves the old file as it was.
std::expected<void, ExtensionError> save_to_file(const fs::path& file,
                                                 const std::vector<NamedPath>& entries) {
  if (file.has_parent_path()) {
    if (auto failed = detail::make_private_dirs(file.parent_path()))
      return std::unexpected(ExtensionError::io(failed));
  }
  std::string text;
  try {
    text = serialize_external_paths(entries);
  } catch (const std::exception& e) {
    return std::unexpected(ExtensionError::json(e.what()));
  }
  // Written aside and renamed over the list, so a crash never leaves half a list.
  const fs::path aside = file.parent_path() / ("." + file.filename().native() + ".tmp");
  std::error_code failure = detail::write_private_file(aside, text);
  // Both names lie in the same folder, so the rename stays on one file system and swaps the list
  // in a single step. It is tried only when the write succeeded.
  if (!failure && ::rename(aside.c_str(), file.c_str()) != 0)
    failure = std::error_code(errno, std::system_category());
  if (failure) {
    ::unlink(aside.c_str());
    return std::unexpected(ExtensionError::io(failure));
  }
  return {};
}

// Loads on the blocking pool and doesn't fail over a bad file: if the task itself throws, the
// manager starts with no entries.
asio::awaitable<std::shared_ptr<ExternalPathsManager>> ExternalPathsManager::create(fs::path data_dir) {
  fs::path file = data_dir / "custom-skill-paths.json";
  auto load = [&file] { return load_from_file(file); };
  std::vector<NamedPath> entries;
  try {
    entries = co_await common::async::run_blocking(load);
  } catch (...) {
    warn_fresh("failed to read custom skill paths file, starting fresh", file, "background task failed");
  }
  co_return std::make_shared<ExternalPathsManager>(std::move(file), std::move(entries));
}

// Hands out a copy made under the lock, so the caller can walk it while others change the list.
std::vector<NamedPath> ExternalPathsManager::get_custom_external_paths() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

asio::awaitable<std::expected<void, ExtensionError>> ExternalPathsManager::add_custom_external_path(
    std::string name, std::string path) {
  auto change = [this, &name, &path]() -> std::expected<void, ExtensionError> {
    // Held until the file is written, so the saves happen in the order of the changes and an older
    // copy can't land on top of a newer one. It also keeps two saves of this manager from sharing
    // the temporary file. It is taken before mutex_.
    std::lock_guard saving(save_);
    std::vector<NamedPath> copy;
    {
      std::lock_guard lock(mutex_);
      // The path identifies an entry. Adding "B" with /s when "A" with /s is listed renames that
      // entry and adds none.
      auto found = std::find_if(entries_.begin(), entries_.end(),
                                [&path](const NamedPath& e) { return e.path == path; });
      if (found != entries_.end()) {
        found->name = name;
      } else {
        entries_.push_back({name, path});
      }
      // The write works on this copy, so mutex_ is free during disk access and readers of the list
      // don't wait for it.
      copy = entries_;
    }
    return save_to_file(file_, copy);
  };
  auto saved = co_await detail::on_blocking_pool(change);
  if (saved) {
    common::log_event(*external_paths_logger(), spdlog::level::debug, "added custom external path",
                      {{"name", name}, {"path", path}});
  }
  co_return saved;
}

asio::awaitable<std::expected<void, ExtensionError>> ExternalPathsManager::remove_custom_external_path(
    std::string path) {
  // Set on the blocking pool and read here only after the await, when the task has ended.
  bool removed = false;
  auto change = [this, &path, &removed]() -> std::expected<void, ExtensionError> {
    std::lock_guard saving(save_);
    std::vector<NamedPath> copy;
    {
      std::lock_guard lock(mutex_);
      const auto before = entries_.size();
      // Takes out each entry with this path, since a loaded file may list the same path more than
      // once.
      std::erase_if(entries_, [&path](const NamedPath& e) { return e.path == path; });
      removed = entries_.size() != before;
      // An unknown path counts as success, but the file isn't written and nothing is logged.
      if (!removed) return {};
      copy = entries_;
    }
    return save_to_file(file_, copy);
  };
  auto saved = co_await detail::on_blocking_pool(change);
  if (saved && removed) {
    common::log_event(*external_paths_logger(), spdlog::level::debug, "removed custom external path",
                      {{"path", path}});
  }
  co_return saved;
}

// Only checks that the folders are there; nothing in them is read. Without a home folder the
// result is empty.
std::vector<NamedPath> detect_known_paths(const std::optional<fs::path>& home) {
  std::vector<NamedPath> found;
  if (!home) return found;
  for (const auto& known : kKnownFolders) {
    const fs::path candidate = *home / known.folder;
    if (!metadata_readable(candidate)) continue;
    found.push_back({known.display, lossy(candidate)});
  }
  return found;
}

asio::awaitable<std::vector<ExternalSkillSource>> detect_and_count_external_skills(
    std::optional<fs::path> home, std::vector<NamedPath> custom) {
  std::vector<ExternalSkillSource> sources;
  // Without a home folder nothing is scanned, the custom folders included.
  if (!home) co_return sources;
  for (const auto& known : kKnownFolders) {
    const fs::path candidate = *home / known.folder;
    if (!metadata_readable(candidate)) continue;
    auto skills = co_await scan_skill_dirs(candidate);
    // A folder that can't be scanned is left out, and the others are still reported.
    if (!skills) continue;
    // Taken before the list is moved into the entry, after which its size could no longer be
    // relied on.
    const auto count = skills->size();
    sources.push_back({known.display, lossy(candidate), known.source, std::move(*skills), count});
  }
  for (auto& entry : custom) {
    auto skills = co_await scan_skill_dirs(fs::path(entry.path));
    if (!skills) continue;
    const auto count = skills->size();
    // Built before the path is moved away in the next statement. The path makes the tag distinct:
    // /srv/skills gives "custom-/srv/skills".
    std::string source = "custom-" + entry.path;
    sources.push_back(
        {std::move(entry.name), std::move(entry.path), std::move(source), std::move(*skills), count});
  }
  co_return sources;
}

}  // namespace mirbex::extension::skills
