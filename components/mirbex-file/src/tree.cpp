// Two-level folder trees.

#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/service.hpp"
#include "os_error.hpp"

namespace mirbex::file {

namespace fs = std::filesystem;

namespace {

// The unique_ptr skips its deleter when it holds null, so a failed opendir never reaches closedir,
// and each early return closes the folder.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Matches exactly "." and "..", so ".git" and "..a" stay in the listing. name[2] is read only once
// name[1] proved to be a dot, so nothing past the terminator is touched.
bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Folders first, then names by their bytes; stable.
void sort_nodes(std::vector<DirOrFile>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const DirOrFile& a, const DirOrFile& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
}

DirOrFile node(const fs::path& path, const fs::path& root, bool is_dir) {
  return {path_text(path.filename()), path_text(path), relative_text(path, root), is_dir, {}};
}

// The second level: what cannot be read is left out, an entry whose kind
// cannot be read counts as a file.
std::vector<DirOrFile> second_level(const fs::path& dir, const fs::path& root,
                                    const std::vector<fs::path>& hidden,
                                    const std::vector<FolderIdentity>& hidden_ids) {
  std::vector<DirOrFile> children;
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return children;
  // A read error ends this loop just as the end of the folder does, and the entries gathered so
  // far are kept.
  while (const dirent* e = ::readdir(d.get())) {
    if (is_dot_entry(e->d_name)) continue;
    const fs::path path = dir / e->d_name;
    if (lies_in_any(path, hidden)) continue;
    struct stat st {};
    // lstat does not follow links, so a link to a folder counts as a file and its target is not
    // listed.
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The path test above misses a hidden folder that shows up under another path, such as a bind
    // mount; its identity still matches.
    if (is_dir && is_one_of(st, hidden_ids)) continue;
    children.push_back(node(path, root, is_dir));
  }
  sort_nodes(children);
  return children;
}

}  // namespace

FileResult<std::vector<DirOrFile>> build_dir_tree_sync(const fs::path& dir, const fs::path& root,
                                                       const std::vector<fs::path>& hidden) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d)
    return std::unexpected(FileError::bad_request(
        fmt::format("cannot read directory '{}': {}", path_text(dir), os_error_text(detail::last_error()))));
  const auto hidden_ids = folder_identities(hidden);
  std::vector<DirOrFile> nodes;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end. Only
    // an errno cleared beforehand tells the two apart, as calls of the previous round may have set
    // it.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0)
        return std::unexpected(FileError::internal(
            fmt::format("error reading directory entry: {}", os_error_text(detail::last_error()))));
      break;
    }
    if (is_dot_entry(e->d_name)) continue;
    const fs::path path = dir / e->d_name;
    if (lies_in_any(path, hidden)) continue;
    struct stat st {};
    // An entry whose metadata cannot be read fails the whole tree here, where second_level would
    // list it as a file.
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(FileError::internal(fmt::format(
          "cannot read metadata for '{}': {}", path_text(path), os_error_text(detail::last_error()))));
    if (is_one_of(st, hidden_ids)) continue;
    DirOrFile entry = node(path, root, S_ISDIR(st.st_mode));
    if (entry.is_dir) entry.children = second_level(path, root, hidden, hidden_ids);
    nodes.push_back(std::move(entry));
  }
  sort_nodes(nodes);
  return nodes;
}

}  // namespace mirbex::file
