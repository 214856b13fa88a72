// Staging, unstaging and discarding the changes of a workspace.

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "snapshot_git.hpp"
#include "snapshot_helpers.hpp"
#include "snapshot_paths.hpp"
#include "snapshot_work_files.hpp"

namespace mirbex::file::snapshot {

namespace fs = std::filesystem;
using detail::last_error;
using detail::libgit2;

// Brings one path's index entry in line with the work tree, whether the file was changed, added or
// deleted. The changes stay in memory until `index_write`, so an earlier return leaves the index
// on disk as it was.
FileResult<void> stage_single_file(git_repository* repo, const WorkspaceState& state,
                                   const std::string& file_path) {
  auto entry = inside_workspace(state, file_path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto& git = libgit2();
  // Null for a bare repository, which has no work tree to stage from.
  const char* workdir = git.repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected(FileError::internal("Repository has no workdir"));
  auto opened = repository_index(repo);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Index index = std::move(*opened);
  if (is_excluded_work_file(state, *entry)) return std::unexpected(data_folder_file(file_path));
  // Judged again, and read, from one open of the file.
  WorkFiles files(repo, index.get(), state);
  const std::string what = "Failed to stage file " + file_path;
  // A value here means failure. `take` depends on the root folder and object store that `open`
  // sets up.
  if (auto failed = files.open()) return std::unexpected(failed->error(what));
  auto taken = files.take(file_path);
  if (!taken) return std::unexpected(taken.error().error(what));
  // `add_listed_files` passes over such a file in silence; a file asked for by name gets an error
  // instead.
  if (*taken == WorkFiles::Taken::LeftOut) return std::unexpected(data_folder_file(file_path));
  // A deleted file is staged by dropping its entry: `take` finds no such name, answers Gone, and
  // the path leaves the index. After Added the entry is already in place.
  if (*taken == WorkFiles::Taken::Gone && git.index_remove_bypath(index.get(), file_path.c_str()) < 0)
    return std::unexpected(git_failure("Failed to stage deleted file " + file_path));
  if (git.index_write(index.get()) < 0) return std::unexpected(git_failure("Failed to write index"));
  return {};
}

FileResult<void> stage_all_with_deletions(git_repository* repo, const WorkspaceState& state) {
  const auto& git = libgit2();
  auto opened = repository_index(repo);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Index index = std::move(*opened);
  if (auto added = add_all_files(repo, index.get(), state, "Failed to stage all files"); !added) return added;
  // Adding records no file deleted from the work tree.
  auto list = status_list(repo, 0, "Failed to get status");
  if (!list) return std::unexpected(std::move(list.error()));
  const std::size_t count = git.status_list_entrycount(list->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git.status_byindex(list->get(), i);
    // The status is a set of bits, so it is masked and not compared: a file staged as new (1) and
    // then deleted (512) has status 513, which still matches.
    if (entry == nullptr || !(entry->status & GIT_STATUS_WT_DELETED)) continue;
    const char* path = status_path(*entry);
    // Such an entry is passed over without an error, and its deletion stays unstaged.
    if (path == nullptr || !common::text::is_valid_utf8(path)) continue;
    if (git.index_remove_bypath(index.get(), path) < 0)
      return std::unexpected(git_failure(fmt::format("Failed to remove deleted file {} from index", path)));
  }
  if (git.index_write(index.get()) < 0) return std::unexpected(git_failure("Failed to write index"));
  return {};
}

// Sets the path's index entry back to what HEAD holds; a path HEAD lacks leaves the index. The
// work file is not touched. Without a HEAD commit this fails, which `reset_file` tolerates.
FileResult<void> unstage_single_file(git_repository* repo, const std::string& file_path) {
  auto commit = head_commit(repo, "Failed to get HEAD", "Failed to peel HEAD");
  if (!commit) return std::unexpected(std::move(commit.error()));
  // git_strarray wants writable characters, hence a copy, which must live until the call returns.
  std::string pattern = file_path;
  char* patterns[] = {pattern.data()};
  const git_strarray paths{patterns, 1};
  if (libgit2().reset_default(repo, commit->get(), &paths) < 0)
    return std::unexpected(git_failure("Failed to unstage file " + file_path));
  return {};
}

FileResult<void> unstage_all_files(git_repository* repo) {
  auto commit = head_commit(repo, "Failed to get HEAD", "Failed to peel HEAD");
  if (!commit) return std::unexpected(std::move(commit.error()));
  // A mixed reset to HEAD's own commit: the branch stays where it is, the whole index returns to
  // HEAD, and work files keep their content.
  if (libgit2().reset(repo, commit->get(), GIT_RESET_MIXED, nullptr) < 0)
    return std::unexpected(git_failure("Failed to unstage all"));
  return {};
}

// Create deletes the file and leaves the index alone. Any other operation rewrites the file from
// HEAD through a temporary file, then resets its index entry.
FileResult<void> discard_single_file(git_repository* repo, const WorkspaceState& state,
                                     const std::string& file_path, FileChangeOperation operation) {
  auto entry = inside_workspace(state, file_path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const fs::path shown = state.workspace / file_path;
  if (operation == FileChangeOperation::Create) {
    struct stat st {};
    // A file that is not there already counts as discarded. Links are not followed, or a dangling
    // one would look absent and be left behind.
    if (!entry->dir || ::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {};
    // The entry itself: a link is removed, never its target.
    if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0)
      return std::unexpected(os_failure("Failed to delete file " + path_text(shown), last_error()));
    return {};
  }
  const auto& git = libgit2();
  auto blob_at = head_blob(repo, file_path);
  if (!blob_at) return std::unexpected(std::move(blob_at.error()));
  if (!*blob_at) return {};  // nothing in HEAD to restore
  const auto checkout_failed = [&](const std::error_code& ec) {
    return os_failure(fmt::format("Failed to checkout {} from HEAD", file_path), ec);
  };
  if (!entry->dir) {
    // The folder was removed as well: made anew from the workspace, a
    // component at a time, never through a link.
    auto root = common::open_root(state.workspace);
    if (!root) return std::unexpected(checkout_failed({root.error(), std::system_category()}));
    common::UniqueFd dir = std::move(*root);
    // For "a/b/c.txt" this makes and enters "a", then "b" inside it; each step works from the
    // descriptor of the folder before.
    for (const auto& part : fs::path(file_path).parent_path()) {
      if (part.empty() || part == ".") continue;
      // A component that already exists is simply entered. EEXIST is also the answer for a link or
      // a plain file of that name, which the open below then refuses.
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(checkout_failed(last_error()));
      auto next = common::open_beneath(dir.get(), part, O_RDONLY | O_DIRECTORY);
      if (!next) return std::unexpected(outside_workspace(file_path));
      dir = std::move(*next);
    }
    entry->dir = std::move(dir);
  }
  git_blob* blob_raw = nullptr;
  if (git.blob_lookup(&blob_raw, repo, &(*blob_at)->id) < 0)
    return std::unexpected(git_failure("Failed to read blob"));
  // Owns the memory that `bytes` looks into, so it has to live until the content is written.
  const Blob blob(blob_raw);
  const std::string_view bytes(static_cast<const char*>(git.blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git.blob_rawsize(blob.get())));
  const int dir = entry->dir.get();
  // Created in the target's own folder because a rename cannot cross file systems.
  const std::string temp = ".mirbex-restore." + common::generate_id() + ".tmp";
  // A link's blob holds its target path. The string copy adds the terminating zero that
  // `symlinkat` needs.
  if ((*blob_at)->mode == GIT_FILEMODE_LINK) {
    if (::symlinkat(std::string(bytes).c_str(), dir, temp.c_str()) != 0)
      return std::unexpected(checkout_failed(last_error()));
  } else {
    // The umask narrows these: with 022 an executable gets 0755, any other file 0644.
    const mode_t mode = (*blob_at)->mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    common::UniqueFd fd(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(checkout_failed(last_error()));
    auto written = common::write_fully(fd.get(), bytes);
    // Synced before the rename, so that after a crash the final name does not stand for content
    // that never reached the disk.
    if (!written || ::fsync(fd.get()) != 0) {
      // Taken before the clean-up, whose own calls may overwrite errno.
      const std::error_code ec =
          written ? last_error() : std::error_code(written.error(), std::system_category());
      fd.reset();
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(checkout_failed(ec));
    }
  }
  // Replaces the old entry in one step, so a reader sees either the old file or the complete new
  // one. A link under that name is itself replaced, not followed.
  if (::renameat(dir, temp.c_str(), dir, entry->name.c_str()) != 0) {
    const auto ec = last_error();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(checkout_failed(ec));
  }
  // The index entry as HEAD has it, as a checkout leaves it.
  auto commit = head_commit(repo, "Failed to get HEAD", "Failed to peel HEAD");
  // The work file is already restored at this point; a failure from here on leaves only the index
  // entry unreset.
  if (!commit) return std::unexpected(std::move(commit.error()));
  std::string pattern = file_path;
  char* patterns[] = {pattern.data()};
  const git_strarray paths{patterns, 1};
  if (git.reset_default(repo, commit->get(), &paths) < 0)
    return std::unexpected(git_failure(fmt::format("Failed to checkout {} from HEAD", file_path)));
  return {};
}

}  // namespace mirbex::file::snapshot
