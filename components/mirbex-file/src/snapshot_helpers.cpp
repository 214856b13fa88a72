#include "snapshot_helpers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/service.hpp"
#include "os_error.hpp"

namespace mirbex::file::snapshot {

namespace fs = std::filesystem;
using detail::git_error_text;
using detail::GitLibrary;
using detail::last_error;
using detail::libgit2;

const std::string_view kExcludeRules =
    "node_modules/\ndist/\nbuild/\ntarget/\n.venv/\n__pycache__/\n.DS_Store\nThumbs.db\n*.pyc\n.env\n"
    ".env.local\n.next/\n.nuxt/\n.output/\n";

namespace {

// A libgit2 object freed by the table's function `Free`.
template <class T, auto GitLibrary::*Free>
struct Freer {
  void operator()(T* object) const { (libgit2().*Free)(object); }
};
template <class T, auto GitLibrary::*Free>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Config = Owned<git_config, &GitLibrary::config_free>;
using Index = Owned<git_index, &GitLibrary::index_free>;
using Tree = Owned<git_tree, &GitLibrary::tree_free>;
using TreeEntry = Owned<git_tree_entry, &GitLibrary::tree_entry_free>;
using Signature = Owned<git_signature, &GitLibrary::signature_free>;
using Object = Owned<git_object, &GitLibrary::object_free>;
using Reference = Owned<git_reference, &GitLibrary::reference_free>;
using Odb = Owned<git_odb, &GitLibrary::odb_free>;
using Blob = Owned<git_blob, &GitLibrary::blob_free>;
using StatusList = Owned<git_status_list, &GitLibrary::status_list_free>;
using BranchIterator = Owned<git_branch_iterator, &GitLibrary::branch_iterator_free>;

// Internal "{what}: {the library's error}", `what` already formatted.
FileError git_failure(std::string what) {
  return FileError::internal(fmt::format("{}: {}", what, git_error_text()));
}

FileError os_failure(std::string what, const std::error_code& ec) {
  return FileError::internal(fmt::format("{}: {}", what, os_error_text(ec)));
}

// Whether `path` has readable metadata (of the link itself unless `follow`).
bool has_metadata(const fs::path& path, bool follow) {
  std::error_code ec;
  const auto status = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Refuses a snapshot folder that is not this user's own plain folder; true
// when there is one, false when nothing is there.
std::expected<bool, std::string> own_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error_text(last_error()));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a directory"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("it is owned by another user"));
  return true;
}

FileResult<Index> repository_index(git_repository* repo) {
  git_index* index = nullptr;
  if (libgit2().repository_index(&index, repo) < 0)
    return std::unexpected(git_failure("Failed to get index"));
  return Index(index);
}

// What a workspace file becomes in the repository, taken from one open of
// it: its bytes, mode and stat data all come from that descriptor, so a
// name switched after the listing (a hard link of the data key renamed
// over a judged file) is judged and read as what was opened, and the
// library never opens a workspace file by name for its content.
class WorkFiles {
 public:
  enum class Taken {
    Added,    // the index entry now holds what was opened
    Gone,     // nothing the index can hold is there (missing, a FIFO, a plain folder)
    LeftOut,  // one of the excluded folders' files: the index is left as it was
  };

  WorkFiles(git_repository* repo, git_index* index, const WorkspaceState& state)
      : repo_(repo), index_(index), state_(state), files_(state.excluded), buffer_(kReadPiece) {}

  // Why the workspace cannot be read at all; nothing when it can.
  std::optional<std::string> open() {
    auto root = common::open_root(state_.workspace);
    if (!root) return os_error_text({root.error(), std::system_category()});
    root_ = std::move(*root);
    git_odb* odb = nullptr;
    if (libgit2().repository_odb(&odb, repo_) < 0) return git_error_text();
    odb_.reset(odb);
    // Looked for once: each look walks the whole index.
    conflicts_ = libgit2().index_has_conflicts(index_) != 0;
    return std::nullopt;
  }

  // `path` (relative to the work tree, as the library lists it) into the
  // index; the error is the reason alone.
  std::expected<Taken, std::string> take(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const fs::path relative(path);
    if (path.empty() || relative.is_absolute()) return Taken::LeftOut;
    for (const auto& part : relative)
      if (part == "..") return Taken::LeftOut;
    auto dir = folder_of(relative.parent_path());
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (*dir < 0) return Taken::Gone;
    const std::string name = relative.filename().string();
    // The one lookup of the name: the entry itself, a link not followed.
    const common::UniqueFd entry(::openat(*dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      if (errno == ENOENT || errno == ENOTDIR) return Taken::Gone;
      return std::unexpected(fmt::format("{}: {}", path, os_error_text(last_error())));
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0)
      return std::unexpected(fmt::format("{}: {}", path, os_error_text(last_error())));
    if (S_ISLNK(st.st_mode)) return take_link(entry.get(), st, path);
    if (S_ISDIR(st.st_mode)) return take_repository(st, path);
    // Nothing else is opened for reading: a FIFO or a device is never
    // waited on or touched.
    if (!S_ISREG(st.st_mode)) return Taken::Gone;
    // Opened for reading through the descriptor, not the name: the same
    // file, whatever the name holds now. Without /proc the name is opened
    // again and must still be that file.
    const struct stat found = st;
    const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
    common::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT)
      fd = common::UniqueFd(
          ::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0)
      return std::unexpected(fmt::format("{}: {}", path, os_error_text(last_error())));
    if (!S_ISREG(st.st_mode) || st.st_dev != found.st_dev || st.st_ino != found.st_ino)
      return std::unexpected(fmt::format("{}: it changed while it was opened", path));
    if (is_excluded_open(st)) return Taken::LeftOut;
    auto id = blob_of(fd.get(), st, path);
    if (!id) return std::unexpected(fmt::format("{}: {}", path, id.error()));
    auto added = put(path, st, file_mode(path, st), *id);
    if (!added) return std::unexpected(std::move(added.error()));
    return Taken::Added;
  }

 private:
  static constexpr std::size_t kReadPiece = 64 * 1024;

  struct OdbStreamFree {
    void operator()(git_odb_stream* stream) const { libgit2().odb_stream_free(stream); }
  };

  // The folder of an entry, opened from the workspace without following a
  // link (the last one kept: the library lists a folder's files together);
  // -1 when it is gone or is no folder any more.
  std::expected<int, std::string> folder_of(const fs::path& parent) {
    if (dir_ && parent == dir_path_) return dir_.get();
    dir_.reset();
    auto opened = common::open_beneath(root_.get(), parent, O_RDONLY | O_DIRECTORY);
    if (!opened) {
      const int error = opened.error();
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return -1;
      return std::unexpected(
          fmt::format("{}: {}", path_text(parent), os_error_text({error, std::system_category()})));
    }
    dir_ = std::move(*opened);
    dir_path_ = parent;
    return dir_.get();
  }

  // The identity rule on the open file. The walk is made once; a file with
  // more names than one that it did not find has it made again, once, for
  // a file the folders gained since.
  bool is_excluded_open(const struct stat& st) {
    if (files_.holds_open(st)) return true;
    if (st.st_nlink < 2 || walked_again_) return false;
    walked_again_ = true;
    files_ = ExcludedFiles(state_.excluded);
    return files_.holds_open(st);
  }

  // A symbolic link: its target text, read from the link itself.
  std::expected<Taken, std::string> take_link(int link, const struct stat& st, const std::string& path) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
      if (n < 0) return std::unexpected(fmt::format("{}: {}", path, os_error_text(last_error())));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    git_oid id;
    if (libgit2().blob_create_from_buffer(&id, repo_, target.data(), target.size()) < 0)
      return std::unexpected(fmt::format("{}: {}", path, git_error_text()));
    auto added = put(path, st, GIT_FILEMODE_LINK, id);
    if (!added) return std::unexpected(std::move(added.error()));
    return Taken::Added;
  }

  // A folder is held only as another repository (its HEAD's commit), as
  // the library adds one; a plain folder is no entry.
  std::expected<Taken, std::string> take_repository(const struct stat& st, const std::string& path) {
    const auto& git = libgit2();
    git_repository* sub_raw = nullptr;
    const fs::path where = state_.workspace / path;
    if (git.repository_open_ext(&sub_raw, where.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
      return Taken::Gone;
    const Repository sub(sub_raw);
    git_oid head;
    if (git.reference_name_to_id(&head, sub.get(), "HEAD") < 0) return Taken::Gone;
    auto added = put(path, st, GIT_FILEMODE_COMMIT, head);
    if (!added) return std::unexpected(std::move(added.error()));
    return Taken::Added;
  }

  // The mode of a regular file as the library gives it: executable or not,
  // or the index's own where the repository trusts no mode bits (or no
  // links) of the file system.
  unsigned int file_mode(const std::string& path, const struct stat& st) const {
    const auto& git = libgit2();
    const unsigned int plain = GIT_FILEMODE_BLOB;
    const unsigned int executable = GIT_FILEMODE_BLOB_EXECUTABLE;
    const unsigned int mode = (st.st_mode & S_IXUSR) != 0 ? executable : plain;
    const int caps = git.index_caps(index_);
    if ((caps & (GIT_INDEX_CAPABILITY_NO_FILEMODE | GIT_INDEX_CAPABILITY_NO_SYMLINKS)) == 0) return mode;
    const git_index_entry* existing = git.index_get_bypath(index_, path.c_str(), 0);
    if ((caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS) != 0 && existing != nullptr && S_ISLNK(existing->mode))
      return existing->mode;
    if ((caps & GIT_INDEX_CAPABILITY_NO_FILEMODE) != 0)
      return existing != nullptr && S_ISREG(existing->mode) ? existing->mode : plain;
    return mode;
  }

  // The blob of the open file's bytes: streamed into the object store as
  // they are read, or, where the repository's attributes filter the file
  // (line endings), through the library's filtering of a stream.
  std::expected<git_oid, std::string> blob_of(int fd, const struct stat& st, const std::string& path) {
    const auto& git = libgit2();
    git_filter_list* filters = nullptr;
    if (git.filter_list_load(&filters, repo_, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) <
        0)
      return std::unexpected(git_error_text());
    if (filters != nullptr) {
      git.filter_list_free(filters);
      return filtered_blob(fd, path);
    }
    const auto size = static_cast<git_object_size_t>(st.st_size);
    git_odb_stream* stream_raw = nullptr;
    if (git.odb_open_wstream(&stream_raw, odb_.get(), size, GIT_OBJECT_BLOB) < 0)
      return std::unexpected(git_error_text());
    const std::unique_ptr<git_odb_stream, OdbStreamFree> stream(stream_raw);
    git_object_size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_text(last_error()));
      if (n == 0) break;
      total += static_cast<git_object_size_t>(n);
      if (total > size) break;
      if (git.odb_stream_write(stream.get(), buffer_.data(), static_cast<std::size_t>(n)) < 0)
        return std::unexpected(git_error_text());
    }
    if (total != size) return std::unexpected(std::string("it changed size while it was read"));
    git_oid id;
    if (git.odb_stream_finalize_write(&id, stream.get()) < 0) return std::unexpected(git_error_text());
    return id;
  }

  std::expected<git_oid, std::string> filtered_blob(int fd, const std::string& path) {
    const auto& git = libgit2();
    git_writestream* stream = nullptr;
    if (git.blob_create_from_stream(&stream, repo_, path.c_str()) < 0)
      return std::unexpected(git_error_text());
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n > 0 && stream->write(stream, buffer_.data(), static_cast<std::size_t>(n)) < 0)) {
        std::string why = n < 0 ? os_error_text(last_error()) : git_error_text();
        stream->free(stream);
        return std::unexpected(std::move(why));
      }
      if (n == 0) break;
    }
    git_oid id;
    // The commit frees the stream, whatever its outcome.
    if (git.blob_create_from_stream_commit(&id, stream) < 0) return std::unexpected(git_error_text());
    return id;
  }

  // The index entry of `path`: `id` with the stat data of the open file,
  // as the library records a file it reads itself; a conflict on the path
  // is resolved by it.
  std::expected<void, std::string> put(const std::string& path, const struct stat& st, unsigned int mode,
                                       const git_oid& id) {
    const auto& git = libgit2();
    git_index_entry entry{};
    entry.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
    entry.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
    entry.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    entry.dev = static_cast<std::uint32_t>(st.st_rdev);  // what the library's own entries hold
    entry.ino = static_cast<std::uint32_t>(st.st_ino);
    entry.mode = mode;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.file_size = static_cast<std::uint32_t>(st.st_size);
    entry.id = id;
    entry.path = path.c_str();
    if (git.index_add(index_, &entry) < 0)
      return std::unexpected(fmt::format("{}: {}", path, git_error_text()));
    if (conflicts_) (void)git.index_conflict_remove(index_, path.c_str());
    return {};
  }

  git_repository* repo_;
  git_index* index_;
  const WorkspaceState& state_;
  ExcludedFiles files_;
  bool walked_again_ = false;
  bool conflicts_ = false;
  common::UniqueFd root_;
  Odb odb_;
  common::UniqueFd dir_;
  fs::path dir_path_;
  std::vector<char> buffer_;
};

// The library's listing of an add collects the paths; it adds none itself.
int list_path(const char* path, const char* /*matched*/, void* payload) {
  try {
    static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
  } catch (...) {
    return -1;
  }
  return 1;
}

// Adds every work-tree file that the ignore rules leave in ("*", default
// options: the files the library would add, and the removal of those
// gone), each from a descriptor of its own, none of the excluded folders'
// files; `what` leads the failure.
FileResult<void> add_all_files(git_repository* repo, git_index* index, const WorkspaceState& state,
                               const std::string& what) {
  char everything[] = "*";
  char* patterns[] = {everything};
  const git_strarray all{patterns, 1};
  std::vector<std::string> listed;
  if (libgit2().index_add_all(index, &all, GIT_INDEX_ADD_DEFAULT, list_path, &listed) != 0)
    return std::unexpected(git_failure(what));
  return add_listed_files(repo, index, state, listed, what);
}

}  // namespace

FileResult<void> add_listed_files(git_repository* repo, git_index* index, const WorkspaceState& state,
                                  const std::vector<std::string>& paths, const std::string& what) {
  WorkFiles files(repo, index, state);
  if (auto failed = files.open())
    return std::unexpected(FileError::internal(fmt::format("{}: {}", what, *failed)));
  for (const auto& path : paths) {
    auto taken = files.take(path);
    if (!taken) return std::unexpected(FileError::internal(fmt::format("{}: {}", what, taken.error())));
    if (*taken == WorkFiles::Taken::Gone && libgit2().index_remove_bypath(index, path.c_str()) < 0)
      return std::unexpected(git_failure(what));
  }
  return {};
}

namespace {

// The HEAD commit, as an object; `head_error` and `peel_error` lead the
// failures.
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

// A path of the status list (no rename detection: both sides name it alike).
const char* status_path(const git_status_entry& entry) {
  if (entry.head_to_index != nullptr) return entry.head_to_index->old_file.path;
  if (entry.index_to_workdir != nullptr) return entry.index_to_workdir->old_file.path;
  return nullptr;
}

FileResult<StatusList> status_list(git_repository* repo, unsigned int flags, const char* what) {
  const auto& git = libgit2();
  git_status_options options;
  git.status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.flags = flags;
  git_status_list* list = nullptr;
  if (git.status_list_new(&list, repo, &options) < 0) return std::unexpected(git_failure(what));
  return StatusList(list);
}

std::optional<FileChangeOperation> index_change(unsigned int status) {
  if (status & GIT_STATUS_INDEX_NEW) return FileChangeOperation::Create;
  if (status & GIT_STATUS_INDEX_MODIFIED) return FileChangeOperation::Modify;
  if (status & GIT_STATUS_INDEX_DELETED) return FileChangeOperation::Delete;
  return std::nullopt;
}

std::optional<FileChangeOperation> work_tree_change(unsigned int status) {
  if (status & GIT_STATUS_CONFLICTED) return std::nullopt;
  if (status & GIT_STATUS_WT_NEW) return FileChangeOperation::Create;
  if (status & GIT_STATUS_WT_MODIFIED) return FileChangeOperation::Modify;
  if (status & GIT_STATUS_WT_DELETED) return FileChangeOperation::Delete;
  return std::nullopt;
}

FileError outside_workspace(const std::string& file_path) {
  return FileError::bad_request(
      fmt::format("file path '{}' must be relative to the workspace and stay inside it", file_path));
}

bool in_excluded(const WorkspaceState& state, const fs::path& path) {
  return within_folders(path, state.excluded);
}

// A file path of a request that acts on the work tree, checked lexically:
// relative, without a ".." component, outside the excluded folders.
FileResult<fs::path> relative_file(const WorkspaceState& state, const std::string& file_path) {
  const fs::path relative(file_path);
  if (file_path.empty() || relative.is_absolute() || file_path.find('\0') != std::string::npos)
    return std::unexpected(outside_workspace(file_path));
  for (const auto& part : relative)
    if (part == "..") return std::unexpected(outside_workspace(file_path));
  if (in_excluded(state, state.workspace / relative)) return std::unexpected(outside_workspace(file_path));
  return relative;
}

// The folder of a request's file opened from the workspace without
// following a link, and the file's own name; `dir` unset when the folder
// is missing.
struct WorkTreeEntry {
  common::UniqueFd dir;
  std::string name;
};
FileResult<WorkTreeEntry> inside_workspace(const WorkspaceState& state, const std::string& file_path) {
  auto relative = relative_file(state, file_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto root = common::open_root(state.workspace);
  if (!root)
    return std::unexpected(os_failure("Failed to open workspace", {root.error(), std::system_category()}));
  WorkTreeEntry entry{{}, path_text(relative->filename())};
  auto dir = common::open_beneath(root->get(), relative->parent_path(), O_RDONLY | O_DIRECTORY);
  if (dir) {
    entry.dir = std::move(*dir);
  } else if (dir.error() != ENOENT) {
    return std::unexpected(outside_workspace(file_path));
  }
  return entry;
}

// Whether the work-tree file of `entry` is one of the excluded folders'
// files under another name (is_excluded_file).
bool is_excluded_work_file(const WorkspaceState& state, const WorkTreeEntry& entry) {
  struct stat st {};
  if (!entry.dir || ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  Roots roots;
  roots.excluded = state.excluded;
  return is_excluded_file(st, roots);
}

}  // namespace

FileResult<void> git_ready() {
  const auto& loaded = detail::load_git();
  if (!loaded) return std::unexpected(FileError::internal("git library unavailable: " + loaded.error()));
  return {};
}

FileResult<fs::path> resolve_workspace(const std::string& workspace) {
  if (workspace.find('\0') != std::string::npos || !has_metadata(workspace, true))
    return std::unexpected(FileError::not_found("Workspace not found: " + workspace));
  std::error_code ec;
  auto canonical = fs::canonical(workspace, ec);
  if (ec)
    return std::unexpected(
        os_failure(fmt::format("Failed to canonicalize workspace path {}", workspace), ec));
  return canonical;
}

bool has_own_repository(const fs::path& workspace) {
  struct stat st {};
  return ::lstat((workspace / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileResult<void> init_snapshot_repo(const WorkspaceState& state, const std::string& workspace_text) {
  const fs::path& workspace = state.workspace;
  const fs::path& folder = state.repo_path;
  const auto& git = libgit2();
  const std::string folder_text = path_text(folder);
  auto existing = own_folder(folder);
  if (!existing)
    return std::unexpected(FileError::internal(
        fmt::format("Failed to clean up existing snapshot dir {}: {}", folder_text, existing.error())));
  std::error_code ec;
  if (*existing) {
    // A link inside is removed, never followed.
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(os_failure("Failed to clean up existing snapshot dir " + folder_text, ec));
  }
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(os_failure("Failed to create snapshot dir " + folder_text, ec));
  if (auto made = ensure_private_dir(folder); !made)
    return std::unexpected(FileError::internal(
        fmt::format("Failed to create snapshot dir {}: {}", folder_text, made.error().text())));

  git_repository* raw = nullptr;
  if (git.repository_init(&raw, folder.c_str(), 0) < 0)
    return std::unexpected(git_failure("Failed to init snapshot repo at " + folder_text));
  const Repository repo(raw);
  if (git.repository_set_workdir(repo.get(), workspace.c_str(), 0) < 0)
    return std::unexpected(git_failure("Failed to set workdir to " + path_text(workspace)));
  {
    git_config* config_raw = nullptr;
    if (git.repository_config(&config_raw, repo.get()) < 0)
      return std::unexpected(git_failure("Failed to open repo config"));
    const Config config(config_raw);
    if (git.config_set_string(config.get(), "core.worktree", workspace_text.c_str()) < 0)
      return std::unexpected(git_failure("Failed to set core.worktree to " + workspace_text));
  }

  const fs::path info = folder / ".git" / "info";
  fs::create_directories(info, ec);
  if (ec) return std::unexpected(os_failure("Failed to create info dir " + path_text(info), ec));
  auto exclude = common::open_private_file(info / "exclude", O_WRONLY | O_CREAT | O_TRUNC);
  if (!exclude)
    return std::unexpected(FileError::internal("Failed to write exclude rules: " + exclude.error().reason()));
  std::string rules(kExcludeRules);
  for (const auto& excluded : state.excluded) {
    auto resolved = try_canonical(excluded);
    const auto rest = resolved ? common::relative_under(*resolved, workspace) : std::nullopt;
    if (rest && !rest->empty()) rules += "/" + rest->generic_string() + "/\n";
  }
  // The same folders (or their files) mounted again below the workspace,
  // each named literally.
  for (const auto& mount : mounts_of(state.excluded, workspace)) {
    const auto rest = common::relative_under(mount, workspace);
    if (!rest || rest->empty()) continue;
    rules += '/';
    for (const char c : rest->generic_string()) {
      if (std::string_view("\\*?[]!# ").find(c) != std::string_view::npos) rules += '\\';
      rules += c;
    }
    rules += '\n';
  }
  if (auto written = common::write_fully(exclude->get(), rules); !written)
    return std::unexpected(
        os_failure("Failed to write exclude rules", {written.error(), std::generic_category()}));
  exclude->reset();

  auto index = repository_index(repo.get());
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto added = add_all_files(repo.get(), index->get(), state, "Failed to add files to index"); !added)
    return added;
  if (git.index_write(index->get()) < 0) return std::unexpected(git_failure("Failed to write index"));
  git_oid tree_id;
  if (git.index_write_tree(&tree_id, index->get()) < 0)
    return std::unexpected(git_failure("Failed to write tree"));
  git_tree* tree_raw = nullptr;
  if (git.tree_lookup(&tree_raw, repo.get(), &tree_id) < 0)
    return std::unexpected(git_failure("Failed to find tree"));
  const Tree tree(tree_raw);

  git_signature* signature_raw = nullptr;
  if (git.signature_now(&signature_raw, "mirbex", "snapshot@mirbex.localhost") < 0)
    return std::unexpected(git_failure("Failed to create signature"));
  const Signature signature(signature_raw);
  git_oid commit_id;
  if (git.commit_create(&commit_id, repo.get(), "HEAD", signature.get(), signature.get(), nullptr,
                        "Initial snapshot", tree.get(), 0, nullptr) < 0)
    return std::unexpected(git_failure("Failed to create initial commit"));
  return {};
}

namespace {

// How deep a repository folder may nest its folders.
constexpr int kMaxGitDepth = 32;

// Why the folder open as `dir` (shown as `shown`) or anything below it is
// no part of a repository of its own: a link, or folders nested past the
// limit.
std::optional<std::string> foreign_entry_below(int dir, const std::string& shown, int depth) {
  if (depth > kMaxGitDepth) return fmt::format("{} is nested too deeply", shown);
  common::UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return fmt::format("{} cannot be listed: {}", shown, os_error_text(last_error()));
  listed.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = fmt::format("{}/{}", shown, name);
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fmt::format("{} cannot be examined: {}", path, os_error_text(last_error()));
    if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link", path);
    if (!S_ISDIR(st.st_mode)) continue;
    const common::UniqueFd sub(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fmt::format("{} cannot be opened: {}", path, os_error_text(last_error()));
    if (auto foreign = foreign_entry_below(sub.get(), path, depth + 1)) return foreign;
  }
  return std::nullopt;
}

// Why the `.git` of `folder` is not a repository of that folder's own: it
// must be a plain folder of this user, naming no common folder
// (`commondir`) and borrowing no objects (`objects/info/alternates`), with
// no link anywhere inside, so that nothing the library reads or writes
// through it lies elsewhere.
std::optional<std::string> foreign_repository(const fs::path& folder) {
  const std::string shown = path_text(folder / ".git");
  auto root = common::open_root(folder);
  if (!root)
    return fmt::format("{} cannot be opened: {}", path_text(folder),
                       os_error_text({root.error(), std::system_category()}));
  const common::UniqueFd git_dir(
      ::openat(root->get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git_dir) return fmt::format("{} is not a folder", shown);
  struct stat st {};
  if (::fstat(git_dir.get(), &st) != 0 || st.st_uid != ::geteuid())
    return fmt::format("{} is not this user's", shown);
  for (const char* redirect : {"commondir", "objects/info/alternates"}) {
    if (::fstatat(git_dir.get(), redirect, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      return fmt::format("{} has {}: it would reach another repository", shown, redirect);
  }
  return foreign_entry_below(git_dir.get(), shown, 0);
}

// The same of a repository the library opened: no common folder of its
// own, and no object store but the two of its own folder (a borrowed store
// adds its own).
std::optional<std::string> foreign_opened(git_repository* repo) {
  const auto& git = libgit2();
  const char* path = git.repository_path(repo);
  const char* common = git.repository_commondir(repo);
  if (path == nullptr || common == nullptr || std::string_view(path) != std::string_view(common))
    return "it names a common folder elsewhere";
  git_odb* odb_raw = nullptr;
  if (git.repository_odb(&odb_raw, repo) < 0) return "its object store cannot be opened: " + git_error_text();
  const Odb odb(odb_raw);
  if (git.odb_num_backends(odb.get()) != 2) return "it borrows objects from elsewhere";
  return std::nullopt;
}

}  // namespace

FileResult<Repository> open_repo(const WorkspaceState& state, const std::string& what) {
  const auto& git = libgit2();
  const fs::path git_dir = state.repo_path / ".git";
  // A repository that reaches elsewhere is refused with its reason (the
  // caller's folder is what is wrong, not the server); one that is gone is
  // a failure to open it.
  const auto refuse = [&](const std::string& why) {
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(git_dir, ec));
    auto text = fmt::format("{}: {}", what, why);
    return std::unexpected(present ? FileError::bad_request(std::move(text))
                                   : FileError::internal(std::move(text)));
  };
  if (auto foreign = foreign_repository(state.repo_path)) return refuse(*foreign);
  // Opened as a bare repository (its configuration's work tree never read)
  // from that folder itself (never a `.git` inside it), then given the
  // workspace as its work tree. The environment's GIT_DIR,
  // GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_INDEX_FILE
  // and the like are read only by an open from the environment, which this
  // is not.
  git_repository* raw = nullptr;
  if (git.repository_open_ext(
          &raw, git_dir.c_str(),
          GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT | GIT_REPOSITORY_OPEN_BARE,
          nullptr) < 0)
    return std::unexpected(git_failure(what));
  Repository repo(raw);
  // What was opened is checked again: the folder may have changed since.
  if (auto foreign = foreign_opened(repo.get())) return refuse(*foreign);
  if (git.repository_set_workdir(repo.get(), state.workspace.c_str(), 0) < 0)
    return std::unexpected(git_failure("Failed to set workdir to " + path_text(state.workspace)));
  return repo;
}

FileResult<Repository> open_repo(const WorkspaceState& state) {
  return open_repo(state, "Failed to open git repo at " + path_text(state.repo_path));
}

SnapshotInfo build_info(SnapshotMode mode, git_repository* repo) {
  SnapshotInfo info{mode, std::nullopt};
  if (mode != SnapshotMode::GitRepo) return info;
  const auto& git = libgit2();
  git_reference* head_raw = nullptr;
  if (git.repository_head(&head_raw, repo) < 0) return info;
  const Reference head(head_raw);
  const char* name = git.reference_shorthand(head.get());
  if (name != nullptr && common::text::is_valid_utf8(name)) info.branch = name;
  return info;
}

FileResult<CompareResult> parse_statuses(git_repository* repo, const WorkspaceState& state) {
  const fs::path& workspace = state.workspace;
  auto list = status_list(repo, GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS,
                          "Failed to get git status");
  if (!list) return std::unexpected(std::move(list.error()));
  const auto& git = libgit2();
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
    FileChangeInfo change{base + "/" + path, path, FileChangeOperation::Modify};
    if (auto staged = index_change(status)) {
      change.operation = *staged;
      result.staged.push_back(change);
    }
    if (auto unstaged = work_tree_change(status)) {
      change.operation = *unstaged;
      result.unstaged.push_back(std::move(change));
    }
  }
  return result;
}

namespace {

// The blob HEAD holds at `file_path` and its file mode; nothing when HEAD or
// the entry is missing.
struct HeadBlob {
  git_oid id;
  git_filemode_t mode;
};
FileResult<std::optional<HeadBlob>> head_blob(git_repository* repo, const std::string& file_path) {
  const auto& git = libgit2();
  git_reference* head_raw = nullptr;
  if (git.repository_head(&head_raw, repo) < 0) return std::optional<HeadBlob>();
  const Reference head(head_raw);
  git_object* commit_raw = nullptr;
  if (git.reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) < 0)
    return std::unexpected(git_failure("Failed to peel HEAD to commit"));
  const Object commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git.commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit.get())) < 0)
    return std::unexpected(git_failure("Failed to get commit tree"));
  const Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git.tree_entry_bypath(&entry_raw, tree.get(), file_path.c_str()) < 0) return std::optional<HeadBlob>();
  const TreeEntry entry(entry_raw);
  return std::optional<HeadBlob>(
      HeadBlob{*git.tree_entry_id(entry.get()), git.tree_entry_filemode(entry.get())});
}

}  // namespace

FileResult<std::optional<std::string>> read_baseline(git_repository* repo, const WorkspaceState& state,
                                                     const std::string& file_path) {
  if (!file_path.empty() && file_path.find('\0') == std::string::npos &&
      in_excluded(state, state.workspace / fs::path(file_path).lexically_normal()))
    return std::unexpected(outside_workspace(file_path));
  if (file_path.find('\0') != std::string::npos) return std::optional<std::string>();
  // The baseline of a name that is now one of the excluded folders' files
  // is refused as that file would be.
  if (auto entry = inside_workspace(state, file_path); entry && is_excluded_work_file(state, *entry))
    return std::unexpected(outside_workspace(file_path));
  const auto& git = libgit2();
  auto at = head_blob(repo, file_path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!*at) return std::optional<std::string>();
  const git_oid* id = &(*at)->id;
  // The size first, from the object's header: a blob over the limit is never
  // loaded.
  git_odb* odb_raw = nullptr;
  if (git.repository_odb(&odb_raw, repo) == 0) {
    const Odb odb(odb_raw);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git.odb_read_header(&size, &type, odb.get(), id) == 0 && type == GIT_OBJECT_BLOB &&
        size > kMaxBaselineBytes)
      return std::unexpected(FileError::bad_request(
          fmt::format("baseline of '{}' exceeds 256 MB limit ({} bytes)", file_path, size)));
  }
  git_blob* blob_raw = nullptr;
  if (git.blob_lookup(&blob_raw, repo, id) < 0) return std::unexpected(git_failure("Failed to read blob"));
  const Blob blob(blob_raw);
  const std::string_view bytes(static_cast<const char*>(git.blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git.blob_rawsize(blob.get())));
  if (!common::text::is_valid_utf8(bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(bytes));
}

FileResult<void> stage_single_file(git_repository* repo, const WorkspaceState& state,
                                   const std::string& file_path) {
  auto entry = inside_workspace(state, file_path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto& git = libgit2();
  const char* workdir = git.repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected(FileError::internal("Repository has no workdir"));
  auto opened = repository_index(repo);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Index index = std::move(*opened);
  if (is_excluded_work_file(state, *entry)) return std::unexpected(outside_workspace(file_path));
  // Judged again, and read, from one open of the file.
  WorkFiles files(repo, index.get(), state);
  if (auto failed = files.open())
    return std::unexpected(
        FileError::internal(fmt::format("Failed to stage file {}: {}", file_path, *failed)));
  auto taken = files.take(file_path);
  if (!taken)
    return std::unexpected(
        FileError::internal(fmt::format("Failed to stage file {}: {}", file_path, taken.error())));
  if (*taken == WorkFiles::Taken::LeftOut) return std::unexpected(outside_workspace(file_path));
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
    if (entry == nullptr || !(entry->status & GIT_STATUS_WT_DELETED)) continue;
    const char* path = status_path(*entry);
    if (path == nullptr || !common::text::is_valid_utf8(path)) continue;
    if (git.index_remove_bypath(index.get(), path) < 0)
      return std::unexpected(git_failure(fmt::format("Failed to remove deleted file {} from index", path)));
  }
  if (git.index_write(index.get()) < 0) return std::unexpected(git_failure("Failed to write index"));
  return {};
}

FileResult<void> unstage_single_file(git_repository* repo, const std::string& file_path) {
  auto commit = head_commit(repo, "Failed to get HEAD", "Failed to peel HEAD");
  if (!commit) return std::unexpected(std::move(commit.error()));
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
  if (libgit2().reset(repo, commit->get(), GIT_RESET_MIXED, nullptr) < 0)
    return std::unexpected(git_failure("Failed to unstage all"));
  return {};
}

FileResult<void> discard_single_file(git_repository* repo, const WorkspaceState& state,
                                     const std::string& file_path, FileChangeOperation operation) {
  auto entry = inside_workspace(state, file_path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const fs::path shown = state.workspace / file_path;
  if (operation == FileChangeOperation::Create) {
    struct stat st {};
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
    for (const auto& part : fs::path(file_path).parent_path()) {
      if (part.empty() || part == ".") continue;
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
  const Blob blob(blob_raw);
  const std::string_view bytes(static_cast<const char*>(git.blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git.blob_rawsize(blob.get())));
  const int dir = entry->dir.get();
  const std::string temp = ".mirbex-restore." + common::generate_id() + ".tmp";
  if ((*blob_at)->mode == GIT_FILEMODE_LINK) {
    if (::symlinkat(std::string(bytes).c_str(), dir, temp.c_str()) != 0)
      return std::unexpected(checkout_failed(last_error()));
  } else {
    const mode_t mode = (*blob_at)->mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    common::UniqueFd fd(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(checkout_failed(last_error()));
    auto written = common::write_fully(fd.get(), bytes);
    if (!written || ::fsync(fd.get()) != 0) {
      const std::error_code ec =
          written ? last_error() : std::error_code(written.error(), std::system_category());
      fd.reset();
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(checkout_failed(ec));
    }
  }
  if (::renameat(dir, temp.c_str(), dir, entry->name.c_str()) != 0) {
    const auto ec = last_error();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(checkout_failed(ec));
  }
  // The index entry as HEAD has it, as a checkout leaves it.
  auto commit = head_commit(repo, "Failed to get HEAD", "Failed to peel HEAD");
  if (!commit) return std::unexpected(std::move(commit.error()));
  std::string pattern = file_path;
  char* patterns[] = {pattern.data()};
  const git_strarray paths{patterns, 1};
  if (git.reset_default(repo, commit->get(), &paths) < 0)
    return std::unexpected(git_failure(fmt::format("Failed to checkout {} from HEAD", file_path)));
  return {};
}

FileResult<std::vector<std::string>> list_branches(git_repository* repo) {
  const auto& git = libgit2();
  git_branch_iterator* iterator_raw = nullptr;
  if (git.branch_iterator_new(&iterator_raw, repo, GIT_BRANCH_LOCAL) < 0)
    return std::unexpected(git_failure("Failed to list branches"));
  const BranchIterator iterator(iterator_raw);
  std::vector<std::string> names;
  for (;;) {
    git_reference* branch_raw = nullptr;
    git_branch_t type{};
    const int rc = git.branch_next(&branch_raw, &type, iterator.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return std::unexpected(git_failure("Failed to read branch"));
    const Reference branch(branch_raw);
    const char* name = nullptr;
    if (git.branch_name(&name, branch.get()) < 0)
      return std::unexpected(git_failure("Failed to get branch name"));
    if (name != nullptr && common::text::is_valid_utf8(name)) names.emplace_back(name);
  }
  return names;
}

FileResult<void> remove_snapshot_folder(const fs::path& folder) {
  const std::string folder_text = path_text(folder);
  auto existing = own_folder(folder);
  if (!existing)
    return std::unexpected(FileError::internal(
        fmt::format("Failed to remove snapshot dir {}: {}", folder_text, existing.error())));
  if (!*existing) return {};
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(os_failure("Failed to remove snapshot dir " + folder_text, ec));
  return {};
}

}  // namespace mirbex::file::snapshot
