/*
 * Creates, opens, narrows, reads and replaces files and folders meant for their owner alone, and
 * reports most failures as a PrivateFileError with a kind, a path and an errno value. Paths are
 * reached through a HeldRoad, whose dir() and name() feed the *at system calls. open_private_file
 * is the shared way to a file's descriptor, used by create_private_temp and read_private_file.
 * replace_private_file chains temporary file, full write, fsync, close, rename and folder sync,
 * and that order must stay.
 */
#include "mirbex/common/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "mirbex/common/held_folder.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kSharedBits = 077;

PrivateFileError system_error(const fs::path& path, int error) {
  return PrivateFileError{PrivateFileError::Kind::System, path, error};
}

// What an open that failed with `error` met at `path`: a link or something
// other than a file is named as such, anything else is the system's error.
PrivateFileError classify_open_failure(const fs::path& path, int error) {
  // The error arrives as an argument because this fstatat may overwrite errno. When it finds a
  // regular file, or fails itself, the caller's error stands.
  struct stat st {};
  const HeldRoad at(path);
  if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return PrivateFileError{PrivateFileError::Kind::Link, path, error};
    if (!S_ISREG(st.st_mode)) return PrivateFileError{PrivateFileError::Kind::NotRegular, path, error};
  }
  return system_error(path, error);
}

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PrivateFileError::reason() const {
  switch (kind) {
    case Kind::Link:
      return "it is a symbolic link; the backend never opens a file of its data folder through a link";
    case Kind::NotRegular:
      return "it is not a regular file";
    case Kind::System:
      break;
  }
  return std::generic_category().message(error);
}

std::string PrivateFileError::to_string() const { return fmt::format("{}: {}", path.string(), reason()); }

std::error_code PrivateFileError::code() const {
  switch (kind) {
    case Kind::Link:
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    case Kind::NotRegular:
      return std::make_error_code(std::errc::is_a_directory);
    case Kind::System:
      break;
  }
  // An error of 0 would read as success in a std::error_code, so EIO takes its place.
  return {error != 0 ? error : EIO, std::system_category()};
}

std::expected<void, PrivateFileError> narrow_to_owner(const fs::path& dir) {
  // (Walked where the folder is: below a held folder, through its
  // descriptor; the paths told are the ones below `dir`.)
  const HeldRoad top(dir);
  const fs::path walked = top.reachable();
  const auto narrow = [&](const fs::path& reached) -> std::expected<void, PrivateFileError> {
    const fs::path path = reached == walked ? dir : dir / reached.lexically_relative(walked);
    const HeldRoad at(path);
    struct stat st {};
    if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(system_error(path, errno));
    // fchmodat with flags 0 follows links, so going on here would change the mode of the link's
    // target.
    if (S_ISLNK(st.st_mode)) return {};
    // Folders get 0700 outright, while a file keeps just its owner bits: 0644 becomes 0600 and
    // 0755 becomes 0700.
    const mode_t mode = S_ISDIR(st.st_mode) ? kPrivateDirMode : (st.st_mode & 0700);
    if ((st.st_mode & 07777) != mode && ::fchmodat(at.dir(), at.name(), mode, 0) != 0)
      return std::unexpected(system_error(path, errno));
    return {};
  };
  // The top comes first, and an entry is narrowed before the increment that descends into it, so a
  // folder that lacked owner bits can be opened by then.
  if (auto done = narrow(walked); !done) return done;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(walked, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto done = narrow(it->path()); !done) return done;
  }
  if (ec) return std::unexpected(system_error(dir, ec.value()));
  return {};
}

std::expected<void, PrivateFileError> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return std::unexpected(system_error(dir, ENOENT));
  const HeldRoad at(dir);
  struct stat st {};
  if (::fstatat(at.dir(), at.name(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(system_error(dir, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  if (dir.filename().empty() && !parent.empty() && parent != dir) {
    return create_private_directories(parent);  // "a/b/": the folder "a/b"
  }
  // The test against `dir` itself ends the recursion at the root, whose parent_path is the root
  // again.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (::mkdirat(at.dir(), at.name(), kPrivateDirMode) == 0) return {};
  const int error = errno;
  // Made meanwhile by someone else, or a trailing "/" or ".": fine when it is a folder now.
  if (::fstatat(at.dir(), at.name(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(system_error(dir, error));
}

// Unlike create_private_directories, an existing folder is a failure here and missing parents are
// not made, so success means this call created it.
std::expected<void, PrivateFileError> make_private_directory(const fs::path& dir) {
  const HeldRoad at(dir);
  if (::mkdirat(at.dir(), at.name(), kPrivateDirMode) == 0) return {};
  const int error = errno;
  auto failure = system_error(dir, error);
  // Building the error copies a path and may disturb errno, so the value is put back for the
  // caller.
  errno = error;
  return std::unexpected(std::move(failure));
}

// Gives the group and other bits, for example 050 for mode 0750. A path that cannot be examined
// yields 0 as well.
unsigned shared_mode_bits(const fs::path& dir) {
  struct stat st {};
  const HeldRoad at(dir);
  if (::fstatat(at.dir(), at.name(), &st, 0) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & kSharedBits);
}

std::expected<UniqueFd, PrivateFileError> open_private_file(const fs::path& path, int flags) {
  // O_NONBLOCK: opening a pipe planted in the file's place must not wait for
  // a peer; it is refused below like any other non-file.
  const HeldRoad at(path);
  UniqueFd fd(::openat(at.dir(), at.name(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateFileMode));
  if (!fd) return std::unexpected(classify_open_failure(path, errno));
  struct stat st {};
  // The descriptor is examined rather than the path, so the answer holds for the opened file even
  // if the name has moved on.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(PrivateFileError{PrivateFileError::Kind::NotRegular, path, 0});
  // O_NONBLOCK was wanted just for the open; later reads and writes on the descriptor go without
  // it.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(system_error(path, errno));
  if (opens_for_writing(flags) && (st.st_mode & kSharedBits) != 0) {
    // Only the owner (or root) may narrow it; a file we cannot narrow is
    // used as it is.
    (void)::fchmod(fd.get(), st.st_mode & 0700);
  }
  return fd;
}

// Gives true for a regular file, false when nothing has that name, and an error otherwise. A
// dangling link is an error, since the link itself is examined.
std::expected<bool, PrivateFileError> check_private_file(const fs::path& path) {
  struct stat st {};
  const HeldRoad at(path);
  if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(system_error(path, errno));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(PrivateFileError{PrivateFileError::Kind::Link, path, ELOOP});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(PrivateFileError{PrivateFileError::Kind::NotRegular, path, 0});
  if ((st.st_mode & kSharedBits) != 0)
    (void)::fchmodat(at.dir(), at.name(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW);
  return true;
}

std::expected<PrivateTempFile, PrivateFileError> create_private_temp(const fs::path& dir,
                                                                     std::string_view stem) {
  // The unique id alone keeps the name apart: a stem too long for the name
  // to fit in one file name is cut, so that any file whose own name fits
  // can be written through a temporary file.
  const std::string unique = generate_id();
  // Two dots and "tmp" take 5 characters. With a 36-character id and a NAME_MAX of 255, that
  // leaves 255 - 41 = 214 bytes for the stem. The min keeps the unsigned subtraction from
  // wrapping.
  const std::size_t room = NAME_MAX - std::min<std::size_t>(NAME_MAX, unique.size() + std::size("..tmp") - 1);
  const std::string kept = stem.size() > room ? text::truncate_utf8(stem, room) : std::string(stem);
  auto path = dir / fmt::format("{}.{}.tmp", kept, unique);
  auto fd = open_private_file(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return PrivateTempFile{std::move(*fd), std::move(path)};
}

bool is_private_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kId = 36;
  // The 2 stands for one stem character and the dot before the id, so the shortest match has 42
  // characters. It also keeps the index arithmetic below from wrapping.
  if (!name.ends_with(kSuffix) || name.size() < kId + kSuffix.size() + 2) return false;
  const auto id = name.substr(name.size() - kSuffix.size() - kId, kId);
  if (name[name.size() - kSuffix.size() - kId - 1] != '.') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A failed listing step or removal is not reported, just left out of the count. Name and type
// alone decide, so a temporary file still being written matches too.
std::size_t remove_private_temps(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  const HeldRoad at(dir);
  for (fs::directory_iterator it(at.reachable(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_private_temp_name(it->path().filename().string())) continue;
    std::error_code kind;
    // is_regular_file looks through a link, so the second test is what leaves links alone.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    const HeldRoad file(dir / it->path().filename());
    if (::unlinkat(file.dir(), file.name(), 0) == 0) ++removed;
  }
  return removed;
}

// write may take fewer bytes than offered, so the loop goes on after those already written. Empty
// `bytes` succeed without a call.
std::expected<void, int> write_fully(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, PrivateFileError> read_private_file(const fs::path& path, std::size_t limit) {
  auto fd = open_private_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(path, errno));
    }
    if (n == 0) break;
    // Tested before appending: exactly `limit` bytes are returned, while one byte more gives EFBIG
    // and no partial text.
    if (content.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(system_error(path, EFBIG));
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

// Syncing a folder makes its entries durable, such as a name just renamed in it; syncing the file
// alone does not promise that.
std::expected<void, PrivateFileError> sync_directory(const fs::path& dir) {
  const fs::path shown = dir.empty() ? fs::path(".") : dir;
  const HeldRoad at(shown);
  UniqueFd fd(::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(shown, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error(shown, errno));
  return {};
}

std::expected<void, PrivateFileError> sync_file_system(const fs::path& dir) {
  const fs::path shown = dir.empty() ? fs::path(".") : dir;
  const HeldRoad at(shown);
  UniqueFd fd(::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(shown, errno));
  if (::syncfs(fd.get()) != 0) return std::unexpected(system_error(shown, errno));
  return {};
}

std::expected<void, PrivateFileError> replace_private_file(const fs::path& path, std::string_view content) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto temp = create_private_temp(dir, path.filename().string());
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto fail = [&](int error) -> std::expected<void, PrivateFileError> {
    // After a failed close the descriptor has already been released, so this does nothing and no
    // number is closed twice.
    temp->fd.reset();
    const HeldRoad at(temp->path);
    ::unlinkat(at.dir(), at.name(), 0);
    return std::unexpected(system_error(temp->path, error));
  };
  if (auto written = write_fully(temp->fd.get(), content); !written) return fail(written.error());
  // The content reaches the disk before the rename, so a crash does not leave the final name on
  // unwritten data.
  if (::fsync(temp->fd.get()) != 0) return fail(errno);
  if (::close(temp->fd.release()) != 0) return fail(errno);
  const HeldRoad from(temp->path);
  const HeldRoad to(path);
  if (::renameat(from.dir(), from.name(), to.dir(), to.name()) != 0) {
    const int error = errno;
    ::unlinkat(from.dir(), from.name(), 0);
    return std::unexpected(system_error(path, error));
  }
  // The rename has happened by now, so an error from here means the new content is in place but
  // may not survive a crash.
  return sync_directory(dir);
}

}  // namespace mirbex::common
