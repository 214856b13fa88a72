/*
 * Carries out file requests inside a set of allowed root folders: listings, metadata, text and
 * binary reads, writes, removals, renames and images as data URLs. The public coroutines hand
 * their blocking system calls to on_blocking_pool as a lambda and await it, so the parameters the
 * lambda refers to stay alive in the coroutine frame until it has run. Reads, writes, removals and
 * renames first turn the path into an open descriptor of the entry or its folder, and the helpers
 * then act on that descriptor, not on the path text. Writes and removals finish in publish_change,
 * which broadcasts the change and drops the cached listing that list_workspace_files keeps under
 * the resolved folder path. Large files can be handed back as an open descriptor in a ReplyFile
 * instead of being loaded into memory.
 */
#include "mirbex/file/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "blocking.hpp"
#include "caches.hpp"
#include "data_folder_guard/guard.hpp"
#include "log.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "os_error.hpp"
#include "replacement.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;
using detail::last_error;
using detail::on_blocking_pool;

namespace {

// The one answer for a path that has_traversal refuses, so reads, writes, removals, renames and
// images all report it alike as a bad request.
FileError traversal(std::string_view path) {
  return FileError::bad_request(
      fmt::format("path '{}' contains invalid traversal patterns", common::text::quoted_start(path)));
}

// Whole milliseconds since the epoch, with the nanoseconds cut off, not rounded: 12 s and
// 345678901 ns give 12345. A time before 1970 is negative and becomes 0.
std::int64_t mtime_ms(const struct stat& st) {
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

// The whole open file, at most the read limit (a file grown past it since
// its metadata was read is refused as well). A folder is refused; a FIFO
// without a writer reads empty.
FileResult<std::string> read_bytes_fd(const ConfinedEntry& entry) {
  const auto& path = entry.path;
  const auto failed = [&](const std::error_code& ec) {
    return FileError::internal(fmt::format("cannot read file '{}': {}", path_text(path), os_error_text(ec)));
  };
  // The metadata comes from the open descriptor, so it describes the very file the loop below
  // reads even if the path has since been given to another one.
  struct stat st {};
  if (::fstat(entry.fd.get(), &st) != 0)
    return std::unexpected(FileError::internal(
        fmt::format("cannot read metadata for '{}': {}", path_text(path), os_error_text(last_error()))));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes)
    return std::unexpected(FileError::bad_request(
        fmt::format("file '{}' exceeds 256 MB limit ({} bytes)", path_text(path), size)));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(
        FileError::bad_request(fmt::format("path '{}' is a directory; expected a file", path_text(path))));
  std::string data;
  // Only a regular file's size tells how much there is to read; for a FIFO or a device st_size
  // says nothing useful, so the string just grows.
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    const auto n = ::read(entry.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The callers open with O_NONBLOCK, so a FIFO whose writer has sent nothing more yields
      // EAGAIN. What has arrived so far is then the result, and the pool thread does not wait.
      if (errno == EAGAIN) break;
      return std::unexpected(failed(last_error()));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so at most one buffer (65536 bytes) beyond the limit is ever held
    // before the read is refused.
    if (data.size() > kMaxReadBytes)
      return std::unexpected(FileError::bad_request(
          fmt::format("file '{}' exceeds 256 MB limit ({} bytes)", path_text(path), data.size())));
  }
  return data;
}

// Puts the bytes in the optional that read_confined returns, where an empty optional means an
// absent file. A success here always fills it, so an empty file gives an empty string, not
// nullopt.
FileResult<std::optional<std::string>> read_bytes_sync(const ConfinedEntry& entry) {
  auto bytes = read_bytes_fd(entry);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

FileError not_utf8(const fs::path& path) {
  return FileError::internal(
      fmt::format("cannot read file '{}': stream did not contain valid UTF-8", path_text(path)));
}

// Text is refused as a whole when it is not valid UTF-8; nothing is replaced or dropped.
// read_bytes_sync is the variant for content that may be anything.
FileResult<std::optional<std::string>> read_file_sync(const ConfinedEntry& entry) {
  auto bytes = read_bytes_sync(entry);
  if (bytes && *bytes && !common::text::is_valid_utf8(**bytes)) return std::unexpected(not_utf8(entry.path));
  return bytes;
}

// Needs nothing but fstat, which works on the O_PATH descriptor that get_file_metadata opens, so
// the entry's content is not touched.
FileResult<FileMetadata> get_file_metadata_sync(const ConfinedEntry& entry) {
  const auto& path = entry.path;
  struct stat st {};
  if (::fstat(entry.fd.get(), &st) != 0)
    return std::unexpected(FileError::not_found(
        fmt::format("cannot read metadata for '{}': {}", path_text(path), os_error_text(last_error()))));
  FileMetadata out;
  // A path such as "/" has no file name; its name is reported empty.
  out.name = path.has_filename() ? path_text(path.filename()) : std::string();
  out.path = path_text(path);
  out.is_directory = S_ISDIR(st.st_mode);
  // The type comes from the kind of entry and its name, never from the content. A name that is not
  // valid UTF-8 is not looked up and gets the generic type.
  if (out.is_directory) {
    out.mime_type = "inode/directory";
  } else if (common::text::is_valid_utf8(path.filename().native())) {
    out.mime_type = common::content_type_for_path(path.filename());
  } else {
    out.mime_type = "application/octet-stream";
  }
  // For a folder this is the size the file system reports for the folder itself, not the sum of
  // what it holds.
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.last_modified = mtime_ms(st);
  return out;
}

// Replaces the file `name` of the folder open as `dir`: the content goes to a
// private temporary file beside it, synced, given the file's mode (a new
// file: 0666 less the creation mask), then renamed over the name. No other
// name of the old file changes, and a crash leaves the old file or the new
// one whole. A link in the last component is refused, never followed.
FileResult<void> write_file_sync(const ConfinedParent& parent, const std::string& content) {
  // Used for messages only; the work below goes through the folder descriptor and the bare name.
  const fs::path target = parent.dir_path / parent.name;
  const auto failed = [&](const std::error_code& ec) {
    return FileError::write_failed(
        fmt::format("cannot write file '{}': {}", path_text(target), os_error_text(ec)), ec);
  };
  const int dir = parent.dir.get();
  // The mode for a file that does not exist yet: a creation mask of 022 gives 0644. It is
  // overwritten below when there is an old file.
  mode_t mode = 0666 & ~detail::creation_mask();
  struct stat st {};
  // Looks at the entry itself. Following a link here would judge its target, and the link would
  // pass as an ordinary file.
  if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return std::unexpected(FileError::forbidden(
          fmt::format("cannot write file '{}': it is a symbolic link", path_text(target))));
    if (S_ISDIR(st.st_mode)) return std::unexpected(failed(std::make_error_code(std::errc::is_a_directory)));
    // The rename puts a new file under the name, so the old permissions would be lost if not
    // carried over. 07777 keeps the setuid, setgid and sticky bits along with the nine permission
    // bits.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(failed(last_error()));
  }
  auto file = detail::Replacement::begin(dir, parent.name, "write");
  if (!file) return std::unexpected(failed(file.error()));
  // A failed write returns before commit, so the name still belongs to the old file.
  if (auto written = common::write_fully(file->fd(), content); !written)
    return std::unexpected(failed({written.error(), std::system_category()}));
  if (auto committed = file->commit(mode); !committed) return std::unexpected(failed(committed.error()));
  return {};
}

// Removes the folder `name` of `dir` with everything below it, through
// descriptors: links inside are removed, never followed. A folder below it
// that is, or holds, one of the `guarded` folders (one moved or mounted
// into the tree since it was judged) is left whole, and the removal fails
// with EACCES.
int remove_tree_at(int dir, const char* name, const detail::KeptView& guarded) {
  // O_NOFOLLOW with O_DIRECTORY makes the open fail if the name has become a link or a file since
  // it was looked at, instead of descending into another folder.
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first, because close may change errno. The descriptor is closed by hand only on this
    // path: once fdopendir succeeds, the listing owns it and closedir closes it.
    const int error = errno;
    ::close(fd);
    return error;
  }
  int failure = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view child(entry->d_name);
    // Without this the recursion would enter the folder itself again and then climb into its
    // parent.
    if (child == "." || child == "..") continue;
    struct stat st {};
    // An entry that vanished meanwhile is no failure. One that is still there but cannot be
    // examined stays, and the final removal of the folder then fails.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int error = 0;
    // Tested before the folder case, so a guarded folder is never opened for removal, let alone
    // emptied.
    if (guarded.is_or_holds(st)) {
      error = EACCES;
    } else if (S_ISDIR(st.st_mode)) {
      error = remove_tree_at(fd, entry->d_name, guarded);
    } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
      error = errno;
    }
    // Keeps the first error and goes on with the siblings. With five children of which one is
    // guarded, the other four are removed and EACCES is returned, so a failed removal may still
    // have deleted much of the tree.
    if (error != 0 && failure == 0) failure = error;
  }
  ::closedir(listing);
  // Reports the child's error instead of the less telling ENOTEMPTY that removing a folder with
  // something left in it would give.
  if (failure != 0) return failure;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

FileResult<fs::path> remove_entry_sync(const ConfinedParent& entry, const Roots& roots) {
  const fs::path path = entry.dir_path / entry.name;
  struct stat st {};
  // Judges the entry itself, so a link to a folder takes the unlink path below and the folder it
  // points to is left alone.
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(FileError::not_found(
        fmt::format("cannot remove '{}': {}", path_text(path), os_error_text(last_error()))));
  if (S_ISDIR(st.st_mode)) {
    // Built once and passed down through the whole recursion.
    const auto guarded = detail::kept_view(roots.excluded);
    if (const int error = remove_tree_at(entry.dir.get(), entry.name.c_str(), guarded); error != 0)
      return std::unexpected(
          FileError::internal(fmt::format("cannot remove directory '{}': {}", path_text(path),
                                          os_error_text({error, std::system_category()}))));
    return path;
  }
  if (::unlinkat(entry.dir.get(), entry.name.c_str(), 0) != 0)
    return std::unexpected(FileError::internal(
        fmt::format("cannot remove file '{}': {}", path_text(path), os_error_text(last_error()))));
  return path;
}

// Renames within one folder only: the same descriptor serves as source and target folder, so the
// entry cannot move elsewhere.
FileResult<fs::path> rename_entry_sync(const ConfinedParent& entry, const std::string& new_name) {
  const fs::path source = entry.dir_path / entry.name;
  const fs::path target = entry.dir_path / new_name;
  const auto exists = [&] {
    return FileError::bad_request(fmt::format("target '{}' already exists", path_text(target)));
  };
  const int dir = entry.dir.get();
  // The first check below follows links and so misses a dangling one; RENAME_NOREPLACE catches
  // that, as well as a file created between the two calls. Renaming an entry to its present name
  // is refused as already existing.
  struct stat st {};
  // An empty name is the folder itself, which is there.
  if (::fstatat(dir, new_name.empty() ? "." : new_name.c_str(), &st, 0) == 0)
    return std::unexpected(exists());
  // Never replaces what is there, not even a dangling link.
  if (::renameat2(dir, entry.name.c_str(), dir, new_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(exists());
    return std::unexpected(
        FileError::internal(fmt::format("cannot rename '{}' to '{}': {}", path_text(source),
                                        path_text(target), os_error_text(last_error()))));
  }
  return target;
}

}  // namespace

// The part of the path below root, or the path unchanged when it does not lie under root:
// "/w/a/b.txt" under "/w" gives "a/b.txt".
std::string relative_text(const fs::path& path, const fs::path& root) {
  const auto rest = common::relative_under(path, root);
  return path_text(rest ? *rest : path);
}

FileService::FileService(std::shared_ptr<realtime::EventBroadcaster> broadcaster, Roots allowed_roots,
                         RemoteImages remote_images)
    : broadcaster_(std::move(broadcaster)),
      allowed_roots_(std::move(allowed_roots)),
      caches_(std::make_unique<Caches>()),
      remote_images_(std::move(remote_images)) {
  // Works on the member, since the parameter has been moved from in the initialiser list.
  guard_excluded_folders(allowed_roots_);
}

FileService::~FileService() = default;

// The key must be the text of the resolved folder path, as list_workspace_files stores it. Another
// spelling of the same folder erases nothing.
void FileService::invalidate_cache(const std::string& key) {
  caches_->workspace_files.write(key, [&](auto& map) { map.erase(key); });
}

void FileService::publish_change(const fs::path& file_path, std::optional<std::string> content,
                                 const std::string& workspace, const char* operation, std::string owner) {
  // The workspace may be given through a link, so it is resolved before the relative path is
  // worked out. If it cannot be resolved, the given text is used for the event and no cached
  // listing is dropped, since cache keys are resolved paths.
  const auto resolved = try_canonical(fs::path(workspace));
  const fs::path folder = resolved ? *resolved : fs::path(workspace);
  Json event = Json::object();
  event["file_path"] = path_text(file_path);
  // Present for writes only; a removal passes none, and its event then lacks the field altogether.
  if (content) event["content"] = std::move(*content);
  event["workspace"] = common::text::utf8_lossy(workspace);
  event["relative_path"] = relative_text(file_path, folder);
  event["operation"] = operation;
  // Without a broadcaster the event is discarded, but the cached listing below is still dropped.
  if (broadcaster_) {
    auto message = api_types::WebSocketMessage::make("fileStream.contentUpdate", std::move(event));
    message.owner_id = std::move(owner);
    broadcaster_->broadcast(std::move(message));
  }
  if (resolved) invalidate_cache(path_text(*resolved));
}

asio::awaitable<FileResult<std::vector<DirOrFile>>> FileService::get_files_by_dir(std::string dir,
                                                                                  std::string root) {
  const Roots roots = allowed_roots_;
  auto body = [&]() -> FileResult<std::vector<DirOrFile>> {
    auto d = validate_path(dir, roots);
    // Two paths come with the request; the field name tells the caller which of them was refused.
    if (!d) return std::unexpected(std::move(d.error()).in_field("dir"));
    auto r = validate_path(root, roots);
    if (!r) return std::unexpected(std::move(r.error()).in_field("root"));
    return build_dir_tree_sync(*d, *r, hidden_folders(roots.excluded));
  };
  co_return co_await on_blocking_pool(body, "directory listing");
}

asio::awaitable<FileResult<std::vector<WorkspaceFlatFile>>> FileService::list_workspace_files(
    std::string root) {
  // The path is resolved on every call, even when the listing is cached, because the resolved path
  // is the cache key and a folder that no longer validates must not be answered from the cache.
  auto check = [&] { return validate_path(root, allowed_roots_); };
  auto resolved = co_await on_blocking_pool(check, "workspace file listing");
  if (!resolved) co_return std::unexpected(std::move(resolved.error()).in_field("root"));
  const std::string key = path_text(*resolved);
  auto cached =
      caches_->workspace_files.write(key, [&](auto& map) -> std::optional<std::vector<WorkspaceFlatFile>> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        // Copied out of the map, so the result does not depend on an entry that a later write or
        // removal may erase.
        return it->second;
      });
  if (cached) co_return std::move(*cached);
  auto walk = [&]() -> FileResult<std::vector<WorkspaceFlatFile>> {
    return list_workspace_files_sync(*resolved, kMaxListedFiles, hidden_folders(allowed_roots_.excluded));
  };
  auto listed = co_await on_blocking_pool(walk, "workspace file listing");
  // A failed walk is returned without being stored, so the next request tries again.
  if (!listed) co_return listed;
  // Stores a copy, as the list itself is still to be returned. Two requests that both missed may
  // both walk; the later one simply replaces the entry.
  caches_->workspace_files.write(key, [&](auto& map) { map.insert_or_assign(key, *listed); });
  co_return listed;
}

namespace {

// A path whose ".." components are taken as written: made absolute and
// normalised lexically, so that what it names is then confined like any
// path (a link before a ".." is never followed to find its parent).
std::string without_dot_dot(const std::string& path) {
  // "/w/a/../b.txt" becomes "/w/b.txt". A path without "..", or with a NUL byte in it, is passed
  // on untouched for the later checks to judge.
  if (!has_traversal(path) || path.find('\0') != std::string::npos) return path;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return path;
  std::string normal = absolute.lexically_normal().string();
  // Normalising "/w/a/.." leaves "/w/"; the slash is dropped to give "/w". The length test keeps
  // the root "/" from becoming empty.
  if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
  return normal;
}

}  // namespace

asio::awaitable<FileResult<FileMetadata>> FileService::get_file_metadata(
    std::string path, std::optional<std::string> workspace) {
  // A ".." that stays inside the roots after resolution is allowed here.
  path = without_dot_dot(path);
  auto body = [&]() -> FileResult<FileMetadata> {
    // O_PATH gives a handle for fstat without opening the content, so the file itself need not be
    // readable and a FIFO does not block.
    auto entry = open_confined(path, allowed_roots_, workspace, O_PATH, "access");
    if (!entry) return std::unexpected(std::move(entry.error().error));
    return get_file_metadata_sync(*entry);
  };
  co_return co_await on_blocking_pool(body, "file metadata");
}

namespace {

// The read rule: a path that cannot be resolved but would lie inside the
// roots or the workspace is an absent file.
template <class T = std::string, class Read>
FileResult<std::optional<T>> read_confined(const std::string& path, const Roots& roots,
                                           const std::optional<std::string>& workspace, Read read) {
  if (has_traversal(path)) return std::unexpected(traversal(path));
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; otherwise it would hold a
  // pool thread until a writer came.
  auto entry = open_confined(path, roots, workspace, O_RDONLY | O_NONBLOCK, "access");
  if (entry) return read(*entry);
  auto& failure = entry.error();
  // Only an entry marked missing and refused as a bad request can still count as absent. Every
  // other failure goes to the caller as it is.
  if (!failure.missing || failure.error.kind != FileError::Kind::BadRequest)
    return std::unexpected(std::move(failure.error));
  // Must come before the checks that return nullopt, or a missing path in an excluded folder would
  // be reported as an absent file instead of as outside the sandbox.
  if (is_excluded(fs::path(path), roots))
    return std::unexpected(FileError::outside_sandbox(
        fmt::format("path '{}' is outside the allowed sandbox", common::text::quoted_start(path)), "path",
        "access"));
  // A copy, so the workspace counts as a root for this one check and the service's own roots stay
  // as they are.
  Roots with_workspace = roots;
  if (workspace) with_workspace.emplace_back(*workspace);
  // nullopt is a success that means no such file. With the workspace "/w", a missing
  // "/w/notes.txt" ends here if it could be written there.
  if (validate_path_for_write(path, with_workspace)) return std::nullopt;
  if (path_uses_allowed_root(roots, path, workspace)) return std::nullopt;
  return std::unexpected(std::move(failure.error));
}

}  // namespace

asio::awaitable<FileResult<std::optional<std::string>>> FileService::read_file(
    std::string path, std::optional<std::string> workspace) {
  auto body = [&] { return read_confined(path, allowed_roots_, workspace, read_file_sync); };
  co_return co_await on_blocking_pool(body, "read file");
}

asio::awaitable<FileResult<std::optional<std::string>>> FileService::read_file_buffer(
    std::string path, std::optional<std::string> workspace) {
  auto body = [&] { return read_confined(path, allowed_roots_, workspace, read_bytes_sync); };
  co_return co_await on_blocking_pool(body, "read file buffer");
}

namespace {

// A regular file past kStreamedReplyBytes, handed over open (its size
// judged against the read limit as a whole read judges it); none for any
// other entry, which is read whole.
template <class TooLarge>
FileResult<std::optional<ReplyFile>> open_for_reply(ConfinedEntry& entry, TooLarge too_large) {
  // A failed fstat also answers none: the entry is then read whole, and that read does its own
  // fstat and reports the error.
  struct stat st {};
  if (::fstat(entry.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) <= kStreamedReplyBytes)
    return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The caller supplies the error, because images word and classify it differently from plain
  // files.
  if (size > kMaxReadBytes) return std::unexpected(too_large(size));
  ReplyFile out;
  // Takes the descriptor out of the entry, which can no longer be read afterwards. The returns of
  // none above leave it in place for the whole read.
  out.fd = std::move(entry.fd);
  out.size = size;
  return out;
}

FileResult<std::optional<ReplyFile>> open_bytes_for_reply(ConfinedEntry& entry) {
  const auto too_large = [&](std::uint64_t size) {
    return FileError::bad_request(
        fmt::format("file '{}' exceeds 256 MB limit ({} bytes)", path_text(entry.path), size));
  };
  auto opened = open_for_reply(entry, too_large);
  // An error or an opened large file is final. Only a success holding none, meaning a small or
  // non-regular entry, goes on to the whole read.
  if (!opened || *opened) return opened;
  auto bytes = read_bytes_fd(entry);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  ReplyFile out;
  out.bytes = std::move(*bytes);
  return out;
}

// A large text judged a piece at a time (a character split between pieces
// judged whole), then the file handed over from its start.
FileResult<std::optional<ReplyFile>> open_text_for_reply(ConfinedEntry& entry) {
  const auto too_large = [&](std::uint64_t size) {
    return FileError::bad_request(
        fmt::format("file '{}' exceeds 256 MB limit ({} bytes)", path_text(entry.path), size));
  };
  auto opened = open_for_reply(entry, too_large);
  if (!opened) return opened;
  if (!*opened) {
    auto text = read_file_sync(entry);
    if (!text) return std::unexpected(std::move(text.error()));
    ReplyFile out;
    // The outer layer is the result and the inner one the optional, which read_file_sync fills on
    // every success.
    out.bytes = std::move(**text);
    return out;
  }
  const int fd = (*opened)->fd.get();
  std::string piece(64 * 1024, '\0');
  std::size_t kept = 0;  // the unfinished character of the last piece
  std::uint64_t read = 0;
  for (;;) {
    // Reads behind the bytes carried over from the last piece. An unfinished UTF-8 character has
    // at most three bytes, so there is always room and a return of 0 can only mean the end of the
    // file.
    const auto n = ::read(fd, piece.data() + kept, piece.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(FileError::internal(
          fmt::format("cannot read file '{}': {}", path_text(entry.path), os_error_text(last_error()))));
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    // Counted again while reading, since the file may have grown since open_for_reply looked at
    // its size.
    if (read > kMaxReadBytes) return std::unexpected(too_large(read));
    const std::string_view got(piece.data(), kept + static_cast<std::size_t>(n));
    const std::size_t tail = common::text::utf8_unfinished_tail(got);
    if (!common::text::is_valid_utf8(got.substr(0, got.size() - tail)))
      return std::unexpected(not_utf8(entry.path));
    // If a piece ends with two bytes of a three-byte character, those two move to the front and
    // the next read continues at offset 2, where the third completes it. memmove is needed because
    // after a short read the two ranges can overlap.
    std::memmove(piece.data(), got.data() + got.size() - tail, tail);
    kept = tail;
  }
  // Bytes still waiting at the end of the file are a character cut short, which no piece has
  // judged yet.
  if (kept > 0) return std::unexpected(not_utf8(entry.path));
  // The check has left the shared file offset at the end; without the rewind, whoever reads the
  // descriptor next would find nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected(FileError::internal(
        fmt::format("cannot read file '{}': {}", path_text(entry.path), os_error_text(last_error()))));
  return opened;
}

}  // namespace

asio::awaitable<FileResult<std::optional<ReplyFile>>> FileService::open_file_text(
    std::string path, std::optional<std::string> workspace) {
  // As in read_file, nullopt stands for an absent file; a file that is there comes either as bytes
  // or as an open descriptor.
  auto body = [&] { return read_confined<ReplyFile>(path, allowed_roots_, workspace, open_text_for_reply); };
  co_return co_await on_blocking_pool(body, "read file");
}

asio::awaitable<FileResult<std::optional<ReplyFile>>> FileService::open_file_buffer(
    std::string path, std::optional<std::string> workspace) {
  auto body = [&] { return read_confined<ReplyFile>(path, allowed_roots_, workspace, open_bytes_for_reply); };
  co_return co_await on_blocking_pool(body, "read file buffer");
}

asio::awaitable<FileResult<bool>> FileService::write_file(std::string path, std::string content,
                                                          std::string workspace, std::string owner) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  // Purely a check on the text, made before any file is touched. A path without a usable last
  // component is left for open_confined_parent to judge.
  if (auto name = lexical_file_name(path)) {
    if (auto too_long = name_too_long(*name)) co_return std::unexpected(std::move(*too_long));
  }
  auto body = [&]() -> FileResult<fs::path> {
    auto parent = open_confined_parent(path, allowed_roots_);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (auto written = write_file_sync(*parent, content); !written) return std::unexpected(written.error());
    // Built from the folder that was actually opened, so the event names the place written to and
    // not the text of the request.
    return parent->dir_path / parent->name;
  };
  auto target = co_await on_blocking_pool(body, "write file");
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Reached only after a successful write. The content may be moved now because the lambda that
  // referred to it has finished.
  publish_change(*target, std::move(content), workspace, "write", std::move(owner));
  co_return true;
}

asio::awaitable<FileResult<void>> FileService::remove_entry(std::string path, std::string workspace,
                                                            std::string owner) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  auto body = [&]() -> FileResult<fs::path> {
    auto entry = open_entry_itself(path, allowed_roots_, "remove");
    if (!entry) return std::unexpected(std::move(entry.error()));
    return remove_entry_sync(*entry, allowed_roots_);
  };
  auto removed = co_await on_blocking_pool(body, "remove entry");
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  publish_change(*removed, std::nullopt, workspace, "delete", std::move(owner));
  co_return FileResult<void>();
}

asio::awaitable<FileResult<std::string>> FileService::rename_entry(std::string path, std::string new_name) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  // The new name must stay a single component of the same folder, so a backslash is refused as
  // well as a slash. An empty name, "." and ".." pass here and are later refused by
  // rename_entry_sync as already existing.
  if (new_name.find_first_of("/\\") != std::string::npos)
    co_return std::unexpected(FileError::bad_request(
        fmt::format("new name '{}' must not contain path separators", common::text::quoted_start(new_name))));
  if (auto too_long = name_too_long(new_name)) co_return std::unexpected(std::move(*too_long));
  // The name reaches the system call through c_str(), which ends at the first NUL: "a", NUL, "b"
  // would otherwise quietly become "a".
  if (new_name.find('\0') != std::string::npos)
    co_return std::unexpected(FileError::bad_request(fmt::format(
        "new name '{}' contains invalid traversal patterns", common::text::quoted_start(new_name))));
  auto body = [&]() -> FileResult<std::string> {
    auto entry = open_entry_itself(path, allowed_roots_, "rename");
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto target = rename_entry_sync(*entry, new_name);
    if (!target) return std::unexpected(std::move(target.error()));
    return path_text(*target);
  };
  co_return co_await on_blocking_pool(body, "rename entry");
}

namespace {

// The media type of an image's data URL, from its extension.
std::string image_type(const fs::path& path) {
  const auto name = path.filename().native();
  return common::text::is_valid_utf8(name) ? common::content_type_for_path(path.filename())
                                           : std::string("application/octet-stream");
}

// The whole file as a data URL (at most the read limit).
FileResult<std::string> get_image_base64_sync(const ConfinedEntry& entry) {
  const auto& path = entry.path;
  // Every failure in this function is reported as not found, a file that is too large included,
  // whereas read_bytes_fd distinguishes bad requests from internal errors.
  const auto failed = [&](const std::string& why) {
    return FileError::not_found(fmt::format("cannot read image '{}': {}", path_text(path), why));
  };
  struct stat st {};
  if (::fstat(entry.fd.get(), &st) != 0) return std::unexpected(failed(os_error_text(last_error())));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(failed(os_error_text(std::make_error_code(std::errc::is_a_directory))));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
    return std::unexpected(failed(fmt::format("file is larger than {} bytes", kMaxReadBytes)));
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const auto n = ::read(entry.fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return std::unexpected(failed(os_error_text(last_error())));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // The size was checked before the loop, but a file can grow while it is being read.
    if (data.size() > kMaxReadBytes)
      return std::unexpected(failed(fmt::format("file is larger than {} bytes", kMaxReadBytes)));
  }
  std::string url = "data:" + image_type(path) + ";base64,";
  // Base64 turns three bytes into four characters, so 300 bytes of image add 400 characters after
  // the prefix. The raw data and the URL are both in memory at this point.
  url += common::base64::encode(data);
  return url;
}

// The image whole as a data URL, or a regular file past
// kStreamedReplyBytes handed over open with its media type.
FileResult<ReplyFile> open_image_sync(ConfinedEntry& entry) {
  // The size passed in is ignored; the message gives the limit, as the whole read of an image
  // does.
  const auto too_large = [&](std::uint64_t) {
    return FileError::not_found(fmt::format("cannot read image '{}': file is larger than {} bytes",
                                            path_text(entry.path), kMaxReadBytes));
  };
  auto opened = open_for_reply(entry, too_large);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A large image is not encoded: its raw bytes go out through the descriptor, so the media type
  // must travel beside them. In the small case the type is already part of the data URL and the
  // field is left alone.
  if (*opened) {
    (*opened)->media_type = image_type(entry.path);
    return std::move(**opened);
  }
  auto url = get_image_base64_sync(entry);
  if (!url) return std::unexpected(std::move(url.error()));
  ReplyFile out;
  out.bytes = std::move(*url);
  return out;
}

}  // namespace

asio::awaitable<FileResult<std::string>> FileService::get_image_base64(std::string path,
                                                                       std::optional<std::string> workspace) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  auto body = [&]() -> FileResult<std::string> {
    auto entry = open_confined(path, allowed_roots_, workspace, O_RDONLY | O_NONBLOCK, "access");
    // Goes to open_confined directly, not through read_confined, so a missing image is an error
    // here and not an empty result.
    if (!entry) return std::unexpected(std::move(entry.error().error));
    return get_image_base64_sync(*entry);
  };
  co_return co_await on_blocking_pool(body, "image base64");
}

asio::awaitable<FileResult<ReplyFile>> FileService::open_image(std::string path,
                                                               std::optional<std::string> workspace) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  auto body = [&]() -> FileResult<ReplyFile> {
    // Opened for reading because a large image leaves through this same descriptor, while a small
    // one is read from it at once.
    auto entry = open_confined(path, allowed_roots_, workspace, O_RDONLY | O_NONBLOCK, "access");
    if (!entry) return std::unexpected(std::move(entry.error().error));
    return open_image_sync(*entry);
  };
  co_return co_await on_blocking_pool(body, "image base64");
}

}  // namespace mirbex::file
