/*
 * Writes, finds and removes work folders, each marked by a journal file inside it. Writing makes
 * the folder first, then the file, then syncs the two folders above. Listing accepts only folders
 * with that file, and removal takes the whole folder. The two small helpers check what is read
 * from a journal.
 */
#include "service/journal.hpp"

#include <algorithm>
#include <system_error>

#include "mirbex/common/private_files.hpp"

namespace mirbex::assistant::detail {

namespace fs = std::filesystem;

AssistantResult<> write_journal(const fs::path& folder, const Json& journal, std::string_view what) {
  const auto failed = [what](const common::PrivateFileError& error) {
    return std::unexpected(AssistantError::internal(std::string(what) + ": " + error.reason()));
  };
  if (auto made = common::create_private_directories(folder); !made) return failed(made.error());
  // Written whole and synced, its folder with it.
  if (auto written = common::replace_private_file(folder / kJournal, common::json::to_text(journal));
      !written)
    return failed(written.error());
  (void)common::sync_directory(folder.parent_path());
  (void)common::sync_directory(folder.parent_path().parent_path());
  return {};
}

std::vector<fs::path> journal_folders(const fs::path& staging) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error ends the walk with what was found so far; a missing staging folder gives an empty
  // list.
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec) && fs::exists(it->path() / kJournal, ec))
      out.push_back(it->path());
  }
  // Sorting through reverse iterators puts the greatest path first, which is the latest for
  // time-ordered names.
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::error_code remove_staging(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  // The staging folder too, when that was the last thing in it.
  std::error_code ignored;
  // This removes only an empty folder, so it fails harmlessly while other work is there.
  fs::remove(folder.parent_path(), ignored);
  return ec;
}

std::optional<std::string> journal_text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_own_file_name(std::string_view name, std::string_view id) {
  // For the id "a1", "a1.md" passes, "a1." is too short, and "a10.md" has no dot after the id.
  return name.size() > id.size() + 1 && name.starts_with(id) && name[id.size()] == '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace mirbex::assistant::detail
