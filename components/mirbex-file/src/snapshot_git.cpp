// The snapshot helpers' part of the git library: the failure texts, HEAD's
// commit and blobs, the index and the status list.

#include "snapshot_git.hpp"

#include <fmt/core.h>

namespace mirbex::file::snapshot {

using detail::git_error_text;
using detail::libgit2;

// Wraps calls into the git library so that each returns either an owned handle or a FileError
// carrying the library's text. A raw pointer goes into its handle right after the call that filled
// it succeeds, so later failures leak nothing. Error texts are built straight after the failing
// call, before another library call can replace the stored error.
FileError git_failure(std::string what) {
  return FileError::internal(fmt::format("{}: {}", what, git_error_text()));
}

FileError scan_failure(std::string what) {
  // The error class decides who is at fault: GIT_ERROR_OS and GIT_ERROR_FILESYSTEM give a bad
  // request, while a class such as GIT_ERROR_INDEX stays internal.
  const int kind = detail::git_error_class();
  if (kind != GIT_ERROR_OS && kind != GIT_ERROR_FILESYSTEM) return git_failure(std::move(what));
  return FileError::bad_request(fmt::format("{}: {}", what, git_error_text()));
}

FileError os_failure(std::string what, const std::error_code& ec) {
  return FileError::internal(fmt::format("{}: {}", what, os_error_text(ec)));
}

FileResult<Index> repository_index(git_repository* repo) {
  git_index* index = nullptr;
  if (libgit2().repository_index(&index, repo) < 0)
    return std::unexpected(git_failure("Failed to get index"));
  return Index(index);
}

// A repository with no commit yet fails here with `head_error`, whereas head_blob treats the same
// state as nothing found.
FileResult<Object> head_commit(git_repository* repo, const char* head_error, const char* peel_error) {
  const auto& git = libgit2();
  git_reference* head_raw = nullptr;
  if (git.repository_head(&head_raw, repo) < 0) return std::unexpected(git_failure(head_error));
  const Reference head(head_raw);
  git_object* commit = nullptr;
  if (git.reference_peel(&commit, head.get(), GIT_OBJECT_COMMIT) < 0)
    return std::unexpected(git_failure(peel_error));
  return Object(commit);
}

// The text belongs to the status list, so it must not be used after that list is freed. The result
// is null when the entry has neither side.
const char* status_path(const git_status_entry& entry) {
  if (entry.head_to_index != nullptr) return entry.head_to_index->old_file.path;
  if (entry.index_to_workdir != nullptr) return entry.index_to_workdir->old_file.path;
  return nullptr;
}

FileResult<StatusList> status_list(git_repository* repo, unsigned int flags, const char* what) {
  const auto& git = libgit2();
  git_status_options options;
  git.status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  // Set after the init call, which would otherwise overwrite it. Flags of 0 leave untracked files
  // out.
  options.flags = flags;
  git_status_list* list = nullptr;
  if (git.status_list_new(&list, repo, &options) < 0) return std::unexpected(scan_failure(what));
  return StatusList(list);
}

FileResult<std::optional<HeadBlob>> head_blob(git_repository* repo, const std::string& file_path) {
  const auto& git = libgit2();
  git_reference* head_raw = nullptr;
  // Whatever the reason HEAD cannot be resolved, the answer is "nothing", not an error; the path
  // lookup below does the same.
  if (git.repository_head(&head_raw, repo) < 0) return std::optional<HeadBlob>();
  const Reference head(head_raw);
  git_object* commit_raw = nullptr;
  if (git.reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) < 0)
    return std::unexpected(git_failure("Failed to peel HEAD to commit"));
  const Object commit(commit_raw);
  git_tree* tree_raw = nullptr;
  // The cast holds because the peel above asked for GIT_OBJECT_COMMIT.
  if (git.commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit.get())) < 0)
    return std::unexpected(git_failure("Failed to get commit tree"));
  const Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git.tree_entry_bypath(&entry_raw, tree.get(), file_path.c_str()) < 0) return std::optional<HeadBlob>();
  const TreeEntry entry(entry_raw);
  // The id is copied out by value, since the entry and its tree are freed on return.
  return std::optional<HeadBlob>(
      HeadBlob{*git.tree_entry_id(entry.get()), git.tree_entry_filemode(entry.get())});
}

}  // namespace mirbex::file::snapshot
