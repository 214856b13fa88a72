// Work-tree files taken into a snapshot index, each from one open of it:
// links, nested repositories, file modes and filtered blobs.

#include "snapshot_work_files.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>

#include "mirbex/common/confined_path.hpp"
#include "snapshot_helpers.hpp"

namespace mirbex::file::snapshot {

namespace fs = std::filesystem;
using detail::git_error_text;
using detail::last_error;
using detail::libgit2;

namespace {

TakeFailure in_work_tree(std::string reason) { return {std::move(reason), true}; }
TakeFailure in_repository(std::string reason) { return {std::move(reason), false}; }

}  // namespace

FileError TakeFailure::error(const std::string& what) const {
  auto text = fmt::format("{}: {}", what, reason);
  return work_tree ? FileError::bad_request(std::move(text)) : FileError::internal(std::move(text));
}

void WorkFiles::OdbStreamFree::operator()(git_odb_stream* stream) const { libgit2().odb_stream_free(stream); }

WorkFiles::WorkFiles(git_repository* repo, git_index* index, const WorkspaceState& state)
    : repo_(repo), index_(index), state_(state), buffer_(kReadPiece) {}

std::optional<TakeFailure> WorkFiles::open() {
  auto root = common::open_root(state_.workspace);
  if (!root) return in_work_tree(os_error_text({root.error(), std::system_category()}));
  root_ = std::move(*root);
  git_odb* odb = nullptr;
  if (libgit2().repository_odb(&odb, repo_) < 0) return in_repository(git_error_text());
  odb_.reset(odb);
  // Looked for once: each look walks the whole index.
  conflicts_ = libgit2().index_has_conflicts(index_) != 0;
  return std::nullopt;
}

std::expected<WorkFiles::Taken, TakeFailure> WorkFiles::take(std::string path) {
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
    return std::unexpected(in_work_tree(fmt::format("{}: {}", path, os_error_text(last_error()))));
  }
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0)
    return std::unexpected(in_work_tree(fmt::format("{}: {}", path, os_error_text(last_error()))));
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
    return std::unexpected(in_work_tree(fmt::format("{}: {}", path, os_error_text(last_error()))));
  if (!S_ISREG(st.st_mode) || st.st_dev != found.st_dev || st.st_ino != found.st_ino)
    return std::unexpected(in_work_tree(fmt::format("{}: it changed while it was opened", path)));
  if (is_excluded_open(st)) return Taken::LeftOut;
  auto id = blob_of(fd.get(), st, path);
  if (!id) return std::unexpected(TakeFailure{fmt::format("{}: {}", path, id.error().reason), id.error().work_tree});
  auto added = put(path, st, file_mode(path, st), *id);
  if (!added) return std::unexpected(std::move(added.error()));
  return Taken::Added;
}

// The folder of an entry, opened from the workspace without following a
// link (the last one kept: the library lists a folder's files together);
// -1 when it is gone or is no folder any more.
std::expected<int, TakeFailure> WorkFiles::folder_of(const fs::path& parent) {
  if (dir_ && parent == dir_path_) return dir_.get();
  dir_.reset();
  auto opened = common::open_beneath(root_.get(), parent, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    const int error = opened.error();
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return -1;
    return std::unexpected(
        in_work_tree(fmt::format("{}: {}", path_text(parent), os_error_text({error, std::system_category()}))));
  }
  dir_ = std::move(*opened);
  dir_path_ = parent;
  return dir_.get();
}

// The identity rule on the open file: a regular file is compared with the
// excluded folders' guarded files as they are now, whatever its link count
// says. The count cannot spare it: a count of one and the name still
// naming the file, read one after the other, may each be true while a
// second name comes and goes between them.
bool WorkFiles::is_excluded_open(const struct stat& st) const {
  return !state_.excluded.empty() && is_guarded_file(st, state_.excluded);
}

// A symbolic link: its target text, read from the link itself.
std::expected<WorkFiles::Taken, TakeFailure> WorkFiles::take_link(int link, const struct stat& st,
                                                                  const std::string& path) {
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return std::unexpected(in_work_tree(fmt::format("{}: {}", path, os_error_text(last_error()))));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  git_oid id;
  if (libgit2().blob_create_from_buffer(&id, repo_, target.data(), target.size()) < 0)
    return std::unexpected(in_repository(fmt::format("{}: {}", path, git_error_text())));
  auto added = put(path, st, GIT_FILEMODE_LINK, id);
  if (!added) return std::unexpected(std::move(added.error()));
  return Taken::Added;
}

// A folder is held only as another repository (its HEAD's commit), as
// the library adds one; a plain folder is no entry.
std::expected<WorkFiles::Taken, TakeFailure> WorkFiles::take_repository(const struct stat& st,
                                                                        const std::string& path) {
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
unsigned int WorkFiles::file_mode(const std::string& path, const struct stat& st) const {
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
std::expected<git_oid, TakeFailure> WorkFiles::blob_of(int fd, const struct stat& st,
                                                       const std::string& path) {
  const auto& git = libgit2();
  git_filter_list* filters = nullptr;
  if (git.filter_list_load(&filters, repo_, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) < 0)
    return std::unexpected(in_repository(git_error_text()));
  if (filters != nullptr) {
    git.filter_list_free(filters);
    return filtered_blob(fd, path);
  }
  const auto size = static_cast<git_object_size_t>(st.st_size);
  git_odb_stream* stream_raw = nullptr;
  if (git.odb_open_wstream(&stream_raw, odb_.get(), size, GIT_OBJECT_BLOB) < 0)
    return std::unexpected(in_repository(git_error_text()));
  const std::unique_ptr<git_odb_stream, OdbStreamFree> stream(stream_raw);
  git_object_size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(in_work_tree(os_error_text(last_error())));
    if (n == 0) break;
    total += static_cast<git_object_size_t>(n);
    if (total > size) break;
    if (git.odb_stream_write(stream.get(), buffer_.data(), static_cast<std::size_t>(n)) < 0)
      return std::unexpected(in_repository(git_error_text()));
  }
  if (total != size) return std::unexpected(in_work_tree("it changed size while it was read"));
  git_oid id;
  if (git.odb_stream_finalize_write(&id, stream.get()) < 0)
    return std::unexpected(in_repository(git_error_text()));
  return id;
}

std::expected<git_oid, TakeFailure> WorkFiles::filtered_blob(int fd, const std::string& path) {
  const auto& git = libgit2();
  git_writestream* stream = nullptr;
  if (git.blob_create_from_stream(&stream, repo_, path.c_str()) < 0)
    return std::unexpected(in_repository(git_error_text()));
  for (;;) {
    const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && stream->write(stream, buffer_.data(), static_cast<std::size_t>(n)) < 0)) {
      TakeFailure why = n < 0 ? in_work_tree(os_error_text(last_error())) : in_repository(git_error_text());
      stream->free(stream);
      return std::unexpected(std::move(why));
    }
    if (n == 0) break;
  }
  git_oid id;
  // The commit frees the stream, whatever its outcome.
  if (git.blob_create_from_stream_commit(&id, stream) < 0)
    return std::unexpected(in_repository(git_error_text()));
  return id;
}

// The index entry of `path`: `id` with the stat data of the open file,
// as the library records a file it reads itself; a conflict on the path
// is resolved by it.
std::expected<void, TakeFailure> WorkFiles::put(const std::string& path, const struct stat& st,
                                                unsigned int mode, const git_oid& id) {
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
    return std::unexpected(in_repository(fmt::format("{}: {}", path, git_error_text())));
  if (conflicts_) (void)git.index_conflict_remove(index_, path.c_str());
  return {};
}

namespace {

// The library's listing of an add collects the paths; it adds none itself.
int list_path(const char* path, const char* /*matched*/, void* payload) {
  try {
    static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
  } catch (...) {
    return -1;
  }
  return 1;
}

}  // namespace

FileResult<void> add_all_files(git_repository* repo, git_index* index, const WorkspaceState& state,
                               const std::string& what) {
  char everything[] = "*";
  char* patterns[] = {everything};
  const git_strarray all{patterns, 1};
  std::vector<std::string> listed;
  if (libgit2().index_add_all(index, &all, GIT_INDEX_ADD_DEFAULT, list_path, &listed) != 0)
    return std::unexpected(scan_failure(what));
  return add_listed_files(repo, index, state, listed, what);
}

FileResult<void> add_listed_files(git_repository* repo, git_index* index, const WorkspaceState& state,
                                  const std::vector<std::string>& paths, const std::string& what) {
  WorkFiles files(repo, index, state);
  if (auto failed = files.open()) return std::unexpected(failed->error(what));
  for (const auto& path : paths) {
    auto taken = files.take(path);
    if (!taken) return std::unexpected(taken.error().error(what));
    if (*taken == WorkFiles::Taken::Gone && libgit2().index_remove_bypath(index, path.c_str()) < 0)
      return std::unexpected(git_failure(what));
  }
  return {};
}

}  // namespace mirbex::file::snapshot
