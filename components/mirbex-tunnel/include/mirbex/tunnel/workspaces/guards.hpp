#pragma once
// The folders never handed to paired phones: the home folder itself, the
// file-system root, the application's own folders (its data folder, the
// root of temporary conversation workspaces, the user's data, configuration,
// state and cache folders) with everything inside and above them, and every
// folder with a component that begins with "." (~/.ssh, ~/.gnupg, and the
// like: hidden folders hold keys and settings, not workspaces).
//
//   auto guards = WorkspaceGuards::make(*home, data_dir, temp_root, app_data_of(*home));  // blocking
//   if (guards.unselectable(real_path)) refuse("workspace_unselectable");
//
// Paths compare by their comparison form (mirbex/tunnel/workspaces.hpp):
// separators and "." components do not count, ".." is never resolved, and
// letter case matters.

#include <filesystem>
#include <optional>
#include <vector>

namespace mirbex::tunnel {

// The application-data folders of the user whose home folder is `home`:
// the XDG data, configuration, state and cache folders, in that order (each
// its variable when that holds an absolute path, else its default below
// `home`).
std::vector<std::filesystem::path> app_data_of(const std::filesystem::path& home);

// The real path of the directory `path` names; else, for a non-empty path,
// its absolute form (the current folder in front of a relative path, "."
// components dropped, nothing resolved); else `path` as given. Blocking.
std::filesystem::path real_or_given(const std::filesystem::path& path);

struct WorkspaceGuards {
  // The home folder: its real path, else its absolute form, else as given.
  std::filesystem::path home;
  // Neither chosen nor inside or above a chosen directory: the data folder,
  // the temporary-workspaces root and each further folder, in that order.
  std::vector<std::filesystem::path> guarded;
  // The real path of the folder temporary conversation workspaces are made in.
  std::filesystem::path temp_root;
  // The home folder's real path, when it could be resolved.
  std::optional<std::filesystem::path> home_real;

  // Blocking (resolves the folders); once at start-up. `temp_root` is a
  // real path already and kept as it is.
  static WorkspaceGuards make(const std::filesystem::path& home, const std::filesystem::path& data_dir,
                              std::filesystem::path temp_root,
                              const std::vector<std::filesystem::path>& more);

  // Whether a directory at `path` (a real path) may not be offered: the
  // root, the home folder itself, a guarded folder, a folder inside or
  // above one, or a folder with a component beginning with ".".
  bool unselectable(const std::filesystem::path& path) const;
};

}  // namespace mirbex::tunnel
