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

// Whether the canonical workspace has its own `.git` entry (followed when a
// link).
bool has_own_repository(const std::filesystem::path& workspace);

// A fresh snapshot repository in `folder` (any earlier one deleted first),
// its work tree `workspace`, with the exclude list and one commit "Initial
// snapshot" of every file left in. A folder there that is a link, or not
// this user's, is refused and left alone.
FileResult<void> init_snapshot_repo(const std::filesystem::path& workspace, const std::string& workspace_text,
                                    const std::filesystem::path& folder);

// Opens `path` as a repository; `what` leads the error ("Failed to open git
// repo at {}" or "Failed to open repo after init").
FileResult<Repository> open_repo(const std::filesystem::path& path, const std::string& what);
FileResult<Repository> open_repo(const WorkspaceState& state);

// HEAD's short name in git-repo mode when it resolves and is UTF-8.
SnapshotInfo build_info(SnapshotMode mode, git_repository* repo);

FileResult<CompareResult> parse_statuses(git_repository* repo, const std::filesystem::path& workspace);

FileResult<std::optional<std::string>> read_baseline(git_repository* repo, const std::string& file_path);

// `file_path` (relative, no ".." component, its folder resolving inside the
// workspace, else BadRequest) added to the index, or removed from it when
// the work tree no longer has it.
FileResult<void> stage_single_file(git_repository* repo, const std::filesystem::path& workspace,
                                   const std::string& file_path);
FileResult<void> stage_all_with_deletions(git_repository* repo);
FileResult<void> unstage_single_file(git_repository* repo, const std::string& file_path);
FileResult<void> unstage_all_files(git_repository* repo);
FileResult<void> discard_single_file(git_repository* repo, const std::filesystem::path& workspace,
                                     const std::string& file_path, FileChangeOperation operation);
FileResult<std::vector<std::string>> list_branches(git_repository* repo);

// Deletes the snapshot folder (a missing one is fine); a link or a folder of
// another user is refused and left alone.
FileResult<void> remove_snapshot_folder(const std::filesystem::path& folder);

// The fourteen lines of the snapshot repository's exclude file.
extern const std::string_view kExcludeRules;

}  // namespace mirbex::file::snapshot
