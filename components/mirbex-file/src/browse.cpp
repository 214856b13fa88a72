/*
 * Answers a request to browse the server's folders by turning the text a user sent into a
 * canonical folder and listing its entries. `browse` runs the steps in order:
 * `resolve_browse_path` expands and canonicalises the text and checks it against the roots and the
 * hidden folders, then `list_directory` reads the folder it is handed. The listing step does not
 * check its folder against the roots itself, so the resolving step has to come first.
 * `BrowseRoots` supplies a root list computed once and kept.
 */
#include "mirbex/file/browse.hpp"

#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/file/path_safety.hpp"
#include "os_error.hpp"

namespace mirbex::file {

namespace fs = std::filesystem;
namespace api = api_types::file;

namespace {

// A root that does not resolve is dropped, so it admits nothing.
std::vector<fs::path> resolved(const Paths& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    if (auto r = try_canonical(root)) out.push_back(std::move(*r));
  }
  return out;
}

// `path` must already be canonical: the roots are resolved here on each call, and a path still
// holding links or ".." would be compared by its spelling, not its place.
bool inside_any(const fs::path& path, const Paths& roots) {
  const auto all = resolved(roots);
  return std::any_of(all.begin(), all.end(), [&](const fs::path& root) { return lies_under(path, root); });
}

}  // namespace

Paths default_browse_roots() {
  Paths roots;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) roots.push_back(cwd);
  if (auto home = common::user_dirs::home()) roots.push_back(*home);
  roots.emplace_back("/");
  for (auto& root : roots) {
    if (auto r = try_canonical(root)) root = std::move(*r);
  }
  // Sorting after the links are resolved puts equal roots side by side for `unique`, so a working
  // directory that is also the home folder appears once.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

BrowseRoots::BrowseRoots() : BrowseRoots(default_browse_roots) {}

BrowseRoots::BrowseRoots(std::function<Paths()> provider)
    : cell_(std::make_shared<Cell>()),
      provider_(std::make_shared<std::function<Paths()>>(std::move(provider))) {}

Paths BrowseRoots::get() const {
  // The provider runs at the first `get`, not at construction; if it throws, the flag stays unset
  // and the next call tries again.
  std::call_once(cell_->once, [&] { cell_->roots = (*provider_)(); });
  return cell_->roots;
}

FileResult<fs::path> resolve_browse_path(std::string_view input, const Paths& roots, const Paths& hidden) {
  // System calls end a path at its first null byte, so the path opened would be shorter than the
  // text given.
  if (input.find('\0') != std::string_view::npos)
    return std::unexpected(FileError::bad_request("path contains null byte"));
  const std::string_view text = common::trim_white_space(input);
  fs::path path{std::string(text)};
  if (text.starts_with('~')) {
    if (auto home = common::user_dirs::home()) {
      // Leading separators go because joining an absolute path would replace the home folder:
      // "~//docs" leaves "docs" and gives home/docs. "~bob" likewise means home/bob, not another
      // user's home.
      std::string_view rest = text.substr(1);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      path = rest.empty() ? *home : *home / std::string(rest);
    }
  }
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return std::unexpected(
          FileError::not_found(fmt::format("path not found: {}", common::text::quoted_start(text))));
    return std::unexpected(FileError::bad_request(
        fmt::format("cannot resolve path '{}': {}", common::text::quoted_start(text), os_error_text(ec))));
  }
  // Outside the roots and inside a hidden folder get the same answer, so the reply does not tell
  // which it was.
  if (inside_any(canonical, roots) && !within_folders(canonical, hidden)) return canonical;
  return std::unexpected(FileError::outside_sandbox(
      fmt::format("path '{}' is outside the allowed sandbox", common::text::quoted_start(text)), "directory",
      "browse"));
}

FileResult<api::BrowseDirectoryResponse> list_directory(const fs::path& folder, bool show_files,
                                                        const Paths& roots, const Paths& hidden) {
  const auto left_out = hidden_folders(hidden);
  const auto left_out_ids = folder_identities(hidden);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(FileError::not_found(
        fmt::format("cannot access directory: {}", os_error_text(detail::last_error()))));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FileError::bad_request("path is not a directory"));
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(folder.c_str()));
  if (!d)
    return std::unexpected(
        FileError::internal(fmt::format("readdir failed: {}", os_error_text(detail::last_error()))));
  std::vector<api::BrowseEntry> items;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = common::text::utf8_lossy(e->d_name);
    if (name.starts_with('.')) continue;
    // Built from the raw bytes, since the lossy `name` may no longer name the entry on disk.
    const fs::path entry = folder / e->d_name;
    if (lies_in_any(entry, left_out)) continue;
    struct stat es {};
    // Follows links: a link to a folder is listed as a folder, and a dangling one is skipped.
    if (::stat(entry.c_str(), &es) != 0) continue;
    // Catches a hidden folder reached under another path, such as through a link.
    if (is_one_of(es, left_out_ids)) continue;
    const bool is_dir = S_ISDIR(es.st_mode);
    if (!is_dir && !show_files) continue;
    api::BrowseEntry item;
    item.name = name;
    item.path = path_text(entry);
    item.is_directory = is_dir;
    item.is_file = S_ISREG(es.st_mode);
    item.size = static_cast<std::uint64_t>(es.st_size);
    const std::int64_t ms =
        static_cast<std::int64_t>(es.st_mtim.tv_sec) * 1000 + es.st_mtim.tv_nsec / 1'000'000;
    if (es.st_mtim.tv_sec >= 0) item.modified = ms;
    items.push_back(std::move(item));
  }
  // Folders first, then names in byte order, so "Zed" precedes "abc". Sorting before the cut below
  // makes the entries kept independent of the order `readdir` gives.
  std::stable_sort(items.begin(), items.end(), [](const api::BrowseEntry& a, const api::BrowseEntry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;
  });
  api::BrowseDirectoryResponse out;
  out.truncated = items.size() > kMaxBrowseItems;
  if (out.truncated) items.resize(kMaxBrowseItems);
  out.items = std::move(items);
  const fs::path parent = folder.parent_path();
  // The parent of "/" is "/" itself, so the top has no parent to offer.
  if (!parent.empty() && parent != folder) {
    out.parent_path = path_text(parent);
    out.can_go_up = inside_any(parent, roots);
  }
  out.current_path = path_text(folder);
  return out;
}

FileResult<api::BrowseDirectoryResponse> browse(const std::optional<std::string>& path, bool show_files,
                                                const Paths& roots, const Paths& hidden) {
  std::string input;
  if (path && !common::is_blank(*path)) {
    input = std::string(common::trim_white_space(*path));
  } else {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec)
      return std::unexpected(FileError::internal(fmt::format("cannot read cwd: {}", os_error_text(ec))));
    input = common::text::utf8_lossy(cwd.native());
  }
  auto folder = resolve_browse_path(input, roots, hidden);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return list_directory(*folder, show_files, roots, hidden);
}

}  // namespace mirbex::file
