// What changed in a workspace, and the baseline text of its files.

#include <fmt/core.h>

#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "snapshot_git.hpp"
#include "snapshot_helpers.hpp"
#include "snapshot_paths.hpp"

namespace mirbex::file::snapshot {

namespace fs = std::filesystem;
using detail::libgit2;

namespace {

// Turns the library's status bits into lists of staged and unstaged changes, and fetches a file's
// text as HEAD holds it. For each status entry, parse_statuses drops paths it must not show, then
// asks the two mappers separately, one for the index side and one for the work tree, so one file
// can land in both lists. read_baseline checks the name first, then finds the blob through
// head_blob, checks its size and loads it. Both functions hold library objects in owning handles,
// so early returns free them.
std::optional<FileChangeOperation> index_change(unsigned int status) {
  if (status & GIT_STATUS_INDEX_NEW) return FileChangeOperation::Create;
  if (status & GIT_STATUS_INDEX_MODIFIED) return FileChangeOperation::Modify;
  if (status & GIT_STATUS_INDEX_DELETED) return FileChangeOperation::Delete;
  return std::nullopt;
}

std::optional<FileChangeOperation> work_tree_change(unsigned int status) {
  // Tested before the work-tree bits, so a path in conflict is not listed as unstaged even when
  // such a bit is set too.
  if (status & GIT_STATUS_CONFLICTED) return std::nullopt;
  if (status & GIT_STATUS_WT_NEW) return FileChangeOperation::Create;
  if (status & GIT_STATUS_WT_MODIFIED) return FileChangeOperation::Modify;
  if (status & GIT_STATUS_WT_DELETED) return FileChangeOperation::Delete;
  return std::nullopt;
}

}  // namespace

FileResult<CompareResult> parse_statuses(git_repository* repo, const WorkspaceState& state) {
  const fs::path& workspace = state.workspace;
  // Without the recursion flag a new folder would come back as one entry instead of one for each
  // file in it.
  auto list = status_list(repo, GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS,
                          "Failed to get git status");
  if (!list) return std::unexpected(std::move(list.error()));
  const auto& git = libgit2();
  // Trailing slashes go so that the join below gives exactly one: "/work/app/" and "src/a.c" make
  // "/work/app/src/a.c", and the root "/" becomes empty and makes "/src/a.c".
  std::string base = path_text(workspace);
  while (!base.empty() && base.back() == '/') base.pop_back();
  CompareResult result;
  const std::size_t count = git.status_list_entrycount(list->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git.status_byindex(list->get(), i);
    const char* path = entry == nullptr ? nullptr : status_path(*entry);
    if (path == nullptr || !common::text::is_valid_utf8(path)) continue;
    if (in_excluded(state, workspace / path)) continue;
    const auto status = static_cast<unsigned int>(entry->status);
    // Modify is only a placeholder: the operation is set before either push.
    FileChangeInfo change{base + "/" + path, path, FileChangeOperation::Modify};
    if (auto staged = index_change(status)) {
      change.operation = *staged;
      // Copied, not moved, because the unstaged half below reuses the same change.
      result.staged.push_back(change);
    }
    // A work-tree name of one of the excluded folders' guarded files (a hard
    // link of the data key) is no change: it can never be staged.
    auto unstaged = work_tree_change(status);
    // A deleted file has nothing left on disk to compare, so its entry stays. When
    // inside_workspace fails, the change is kept as well.
    if (unstaged && *unstaged != FileChangeOperation::Delete) {
      auto at = inside_workspace(state, path);
      if (at && is_excluded_work_file(state, *at)) unstaged.reset();
    }
    if (unstaged) {
      change.operation = *unstaged;
      result.unstaged.push_back(std::move(change));
    }
  }
  return result;
}

// An empty optional means there is no text to show: a NUL in the name, no HEAD or entry, or bytes
// that are not UTF-8. Errors are kept for refused names, oversized blobs and library failures.
FileResult<std::optional<std::string>> read_baseline(git_repository* repo, const WorkspaceState& state,
                                                     const std::string& file_path) {
  // Normalised first, so "src/../data/x" is judged as "data/x".
  if (!file_path.empty() && file_path.find('\0') == std::string::npos &&
      in_excluded(state, state.workspace / fs::path(file_path).lexically_normal()))
    return std::unexpected(outside_workspace(file_path));
  if (file_path.find('\0') != std::string::npos) return std::optional<std::string>();
  // The baseline of a name that is now one of the excluded folders' files
  // is refused as that file would be.
  if (auto entry = inside_workspace(state, file_path); entry && is_excluded_work_file(state, *entry))
    return std::unexpected(data_folder_file(file_path));
  const auto& git = libgit2();
  auto at = head_blob(repo, file_path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!*at) return std::optional<std::string>();
  // Points into `at`, which must therefore outlive each use of the id below.
  const git_oid* id = &(*at)->id;
  // The size first, from the object's header: a blob over the limit is never
  // loaded.
  git_odb* odb_raw = nullptr;
  // Failing to open the store or read the header is not reported here; the lookup below then
  // decides the outcome.
  if (git.repository_odb(&odb_raw, repo) == 0) {
    const Odb odb(odb_raw);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git.odb_read_header(&size, &type, odb.get(), id) == 0 && type == GIT_OBJECT_BLOB &&
        size > kMaxBaselineBytes)
      return std::unexpected(FileError::bad_request(fmt::format(
          "baseline of '{}' exceeds 256 MB limit ({} bytes)", common::text::quoted_start(file_path), size)));
  }
  git_blob* blob_raw = nullptr;
  if (git.blob_lookup(&blob_raw, repo, id) < 0) return std::unexpected(git_failure("Failed to read blob"));
  const Blob blob(blob_raw);
  // A view into memory the blob handle owns, hence the copy into a string on return.
  const std::string_view bytes(static_cast<const char*>(git.blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git.blob_rawsize(blob.get())));
  if (!common::text::is_valid_utf8(bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(bytes));
}

}  // namespace mirbex::file::snapshot
