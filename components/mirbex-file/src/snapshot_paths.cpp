// A workspace file's path as a request names it: refused outside the
// workspace or in the data folder, its folder opened without a link.

#include "snapshot_paths.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "snapshot_git.hpp"

namespace mirbex::file::snapshot {

namespace fs = std::filesystem;

FileError outside_workspace(const std::string& file_path) {
  return FileError::bad_request(
      fmt::format("file path '{}' must be relative to the workspace and stay inside it",
                  common::text::quoted_start(file_path)));
}

FileError data_folder_file(const std::string& file_path) {
  return FileError::bad_request(
      fmt::format("a file of the data folder is not snapshotted: {}", common::text::quoted_start(file_path)));
}

bool in_excluded(const WorkspaceState& state, const fs::path& path) {
  return within_folders(path, state.excluded);
}

// Works on the text of the path alone and returns it still relative, so the caller has to open it
// from the workspace; inside_workspace does that.
FileResult<fs::path> relative_file(const WorkspaceState& state, const std::string& file_path) {
  const fs::path relative(file_path);
  // An embedded NUL would end the name early in a system call, so a different file could be
  // reached than the one checked here.
  if (file_path.empty() || relative.is_absolute() || file_path.find('\0') != std::string::npos)
    return std::unexpected(outside_workspace(file_path));
  // Whole components are compared: "a..b" passes, while "a/../b" is refused although it would stay
  // inside.
  for (const auto& part : relative)
    if (part == "..") return std::unexpected(outside_workspace(file_path));
  if (in_excluded(state, state.workspace / relative)) return std::unexpected(outside_workspace(file_path));
  return relative;
}

FileResult<WorkTreeEntry> inside_workspace(const WorkspaceState& state, const std::string& file_path) {
  auto relative = relative_file(state, file_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto root = common::open_root(state.workspace);
  if (!root)
    return std::unexpected(os_failure("Failed to open workspace", {root.error(), std::system_category()}));
  // For "src/a.txt" the name is "a.txt" and the folder opened below is "src"; the last component
  // itself is not opened, so it may be missing or a link.
  WorkTreeEntry entry{{}, path_text(relative->filename())};
  auto dir = common::open_beneath(root->get(), relative->parent_path(), O_RDONLY | O_DIRECTORY);
  if (dir) {
    entry.dir = std::move(*dir);
  } else if (dir.error() != ENOENT) {
    // A missing folder is no error and leaves `dir` unset, which callers must test before using
    // it; any other failure to open it is refused.
    return std::unexpected(outside_workspace(file_path));
  }
  return entry;
}

bool is_excluded_work_file(const WorkspaceState& state, const WorkTreeEntry& entry) {
  struct stat st {};
  if (!entry.dir || ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  // Only the stat data is passed on, not the name, so a file is judged by what it is.
  Roots roots;
  roots.excluded = state.excluded;
  return is_excluded_file(st, roots);
}

}  // namespace mirbex::file::snapshot
