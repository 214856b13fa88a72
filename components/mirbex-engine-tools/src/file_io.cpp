#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace mirbex::engine_tools::file_io {

namespace {

std::expected<void, int> write_all_fd(int fd, std::string_view content) {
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
  if (::close(fd) != 0 && written.has_value()) return std::unexpected(errno);
  return written;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return std::filesystem::path(target.string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(n));
}

std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view content,
                                        std::optional<mode_t> mode) {
  auto written = write_with_flags(path, content, O_CREAT | O_EXCL, 0666);
  if (written.has_value() && mode.has_value() && ::chmod(path.c_str(), *mode) != 0) {
    return std::unexpected(errno);
  }
  return written;
}

std::expected<void, int> write_in_place(const std::filesystem::path& path, std::string_view content) {
  return write_with_flags(path, content, O_CREAT | O_TRUNC, 0666);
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
