/*
 * Wraps the POSIX file calls and hands failures back as errno values. replace_content chooses
 * between two strategies: it resolves the path, tries replace_by_rename, and goes on to
 * replace_in_place only when that returns false, which therefore has to mean that the target is
 * still untouched. An error from the rename attempt ends the call without the second strategy.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace mirbex::engine_tools::file_io {

namespace {

std::expected<void, int> write_all_fd(int fd, std::string_view content) {
  // write may take only part of the buffer, so the rest is offered again; an interrupted call
  // wrote nothing and is repeated.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_with_flags(const std::filesystem::path& path, std::string_view content,
                                          int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  auto written = write_all_fd(fd, content);
  // close can report a late write error, but it counts only when the writes succeeded, so the
  // first error is the one returned.
  if (::close(fd) != 0 && written.has_value()) return std::unexpected(errno);
  return written;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  // Only uniqueness matters, so relaxed ordering is enough: in process 812 the third call for
  // "a.txt" gives "a.txt.tmp.812.2".
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return std::filesystem::path(target.string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(n));
}

std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view content,
                                        std::optional<mode_t> mode) {
  auto written = write_with_flags(path, content, O_CREAT | O_EXCL, 0666);
  // The mode given to open passes through the umask, while chmod sets the requested bits exactly.
  if (written.has_value() && mode.has_value() && ::chmod(path.c_str(), *mode) != 0) {
    return std::unexpected(errno);
  }
  return written;
}

std::expected<void, int> write_in_place(const std::filesystem::path& path, std::string_view content) {
  return write_with_flags(path, content, O_CREAT | O_TRUNC, 0666);
}

namespace {

// Writes the whole of `content` at offset 0 of the open file and cuts it
// there, after reserving the room for it.
std::expected<void, int> rewrite_open_file(int fd, std::string_view content, off_t old_size) {
  const auto size = static_cast<off_t>(content.size());
  if (size > old_size) {
    // posix_fallocate returns its error number instead of setting errno. EOPNOTSUPP and EINVAL are
    // taken as a file system that cannot reserve space, and the write goes ahead without it.
    const int reserved = ::posix_fallocate(fd, 0, size);
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return std::unexpected(reserved);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Cutting comes last: with 100 old bytes and 40 new ones, the writes cover bytes 0 to 39 and
  // this drops the other 60.
  if (::ftruncate(fd, size) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> replace_in_place(const std::filesystem::path& target, std::string_view content) {
  // Opened without O_TRUNC, so the old text is still there if the reservation fails.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  auto written = rewrite_open_file(fd, content, st.st_size);
  if (::close(fd) != 0 && written.has_value()) return std::unexpected(errno);
  return written;
}

// The atomic replace; false (nothing changed) when it cannot keep the file
// what it is.
std::expected<bool, int> replace_by_rename(const std::filesystem::path& target, const struct stat& st,
                                           std::string_view content) {
  if (st.st_nlink != 1) return false;  // a rename would leave the other names the old text
  const auto temporary = temporary_path_for(target);
  // Mode 0600 keeps the text private until the owner and the final permission bits are set.
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;  // a folder we may not write in
    return std::unexpected(errno);
  }
  const auto give_up = [fd, &temporary](std::expected<bool, int> outcome) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return outcome;
  };
  // Ownership is set before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return give_up(false);  // an owner or group we may not give: the file keeps its own
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return give_up(std::unexpected(errno));
  if (auto written = write_all_fd(fd, content); !written.has_value()) {
    return give_up(std::unexpected(written.error()));
  }
  // The data is synced before the rename, so the target's name is not moved to text that has yet
  // to reach the disk.
  if (::fsync(fd) != 0) return give_up(std::unexpected(errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(err);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;  // for one, a file mounted over cannot be replaced
  }
  return true;
}

}  // namespace

std::expected<void, int> replace_content(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  // Resolving links first makes the rename replace the file a link points to, not the link itself,
  // and puts the temporary file in that file's own folder.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.value());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  auto replaced = replace_by_rename(target, st, content);
  if (!replaced.has_value()) return std::unexpected(replaced.error());
  if (*replaced) return {};
  return replace_in_place(target, content);
}

std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EISDIR);
  }
  // The size is only a hint for the reservation; the loop reads until read returns 0, so a file
  // that reports size 0 or grows is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace mirbex::engine_tools::file_io
