#pragma once
// The file path of a request that acts on a workspace file: checked, and
// its folder opened from the workspace without following a link. Run on the
// blocking pool only.

#include <filesystem>
#include <string>

#include "mirbex/common/private_files.hpp"
#include "mirbex/file/error.hpp"
#include "mirbex/file/snapshot_service.hpp"

namespace mirbex::file::snapshot {

// BadRequest "file path '{}' must be relative to the workspace and stay
// inside it".
FileError outside_workspace(const std::string& file_path);

// BadRequest "a file of the data folder is not snapshotted: {}": a work-tree
// name of one of the excluded folders' guarded files.
FileError data_folder_file(const std::string& file_path);

bool in_excluded(const WorkspaceState& state, const std::filesystem::path& path);

// A file path of a request that acts on the work tree, checked lexically:
// relative, without a ".." component, outside the excluded folders.
FileResult<std::filesystem::path> relative_file(const WorkspaceState& state, const std::string& file_path);

// The folder of a request's file opened from the workspace without
// following a link, and the file's own name; `dir` unset when the folder
// is missing.
struct WorkTreeEntry {
  common::UniqueFd dir;
  std::string name;
};
FileResult<WorkTreeEntry> inside_workspace(const WorkspaceState& state, const std::string& file_path);

// Whether the work-tree file of `entry` is one of the excluded folders'
// files under another name (is_excluded_file).
bool is_excluded_work_file(const WorkspaceState& state, const WorkTreeEntry& entry);

}  // namespace mirbex::file::snapshot
