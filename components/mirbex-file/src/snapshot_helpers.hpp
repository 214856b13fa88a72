#pragma once
// The blocking git and disk work of the snapshot service, one function per
// step. Each works on an open repository or on paths and returns its result
// or a FileError (Internal with the library's or the system's text unless
// said otherwise). Run them on the blocking pool only.

#include <git2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git_library.hpp"
#include "mirbex/file/snapshot_service.hpp"

namespace mirbex::file::snapshot {

struct RepositoryCloser {
  void operator()(git_repository* repo) const { detail::libgit2().repository_free(repo); }
};
using Repository = std::unique_ptr<git_repository, RepositoryCloser>;

// Internal "git library unavailable: {}" when libgit2 cannot be loaded.
FileResult<void> git_ready();

// The canonical workspace: NotFound "Workspace not found: {}" when its
// metadata cannot be read.
FileResult<std::filesystem::path> resolve_workspace(const std::string& workspace);

// Whether the canonical workspace has its own repository: a `.git` folder
// (not a link, not a file that points at a repository elsewhere).
bool has_own_repository(const std::filesystem::path& workspace);

// A fresh snapshot repository in `folder` (any earlier one deleted first),
// its work tree `workspace`, with the exclude list and one commit "Initial
// snapshot" of every file left in. A folder there that is a link, or not
// this user's, is refused and left alone.
// The state's excluded folders under the workspace are excluded as well.
FileResult<void> init_snapshot_repo(const WorkspaceState& state, const std::string& workspace_text);

// Opens the state's repository with the workspace as its work tree, whatever
// the repository's own settings say (core.worktree, core.bare): the `.git`
// folder of the repository folder, never a `.git` file or link, and only
// when everything the library reads or writes through it lies inside it (a
// folder of this user without `commondir`, without
// `objects/info/alternates` and without a link anywhere in it; checked
// again on the opened repository). `what` leads the error ("Failed to open
// git repo at {}" or "Failed to open repo after init").
FileResult<Repository> open_repo(const WorkspaceState& state, const std::string& what);
FileResult<Repository> open_repo(const WorkspaceState& state);

// HEAD's short name in git-repo mode when it resolves and is UTF-8.
SnapshotInfo build_info(SnapshotMode mode, git_repository* repo);

// Entries in an excluded folder are left out.
FileResult<CompareResult> parse_statuses(git_repository* repo, const WorkspaceState& state);

// A path in an excluded folder is refused as the file paths below are.
FileResult<std::optional<std::string>> read_baseline(git_repository* repo, const WorkspaceState& state,
                                                     const std::string& file_path);

// The file paths of the calls below are relative, without a ".." component,
// and reach their file from the workspace without a link on the way (its
// folders opened from the workspace, never following one), outside every
// excluded folder, else BadRequest "file path '{}' must be relative to the
// workspace and stay inside it".
//
// `file_path` added to the index, or removed from it when the work tree no
// longer has it.
FileResult<void> stage_single_file(git_repository* repo, const WorkspaceState& state,
                                   const std::string& file_path);
// Each of `paths` (relative to the work tree, as the library lists them)
// into the index from one open of it, never following a link: a regular
// file's bytes as read from that descriptor (through the repository's
// filters of line endings where its attributes ask for them), a link's
// target text, another repository's HEAD; the mode and stat data from the
// same descriptor. One of the excluded folders' files (the identity rule,
// judged on the descriptor) leaves its entry as it was; a path gone, or
// holding nothing the index can hold, is removed. `what` leads a failure:
// BadRequest for a file that changed while it was read or cannot be read,
// Internal for a failure of the repository.
FileResult<void> add_listed_files(git_repository* repo, git_index* index, const WorkspaceState& state,
                                  const std::vector<std::string>& paths, const std::string& what);
FileResult<void> stage_all_with_deletions(git_repository* repo, const WorkspaceState& state);
FileResult<void> unstage_single_file(git_repository* repo, const std::string& file_path);
FileResult<void> unstage_all_files(git_repository* repo);
// Create: the entry removed (a link is removed itself). Modify or delete:
// the file written anew from HEAD through its folder's descriptor (a private
// file renamed over the name, so a link there is replaced, never followed)
// and its index entry reset to HEAD's.
FileResult<void> discard_single_file(git_repository* repo, const WorkspaceState& state,
                                     const std::string& file_path, FileChangeOperation operation);
FileResult<std::vector<std::string>> list_branches(git_repository* repo);

// Deletes the snapshot folder (a missing one is fine); a link or a folder of
// another user is refused and left alone.
FileResult<void> remove_snapshot_folder(const std::filesystem::path& folder);

// The fourteen lines of the snapshot repository's exclude file.
extern const std::string_view kExcludeRules;

}  // namespace mirbex::file::snapshot
