/*
 * Reads one whole file into a string and enforces the byte cap twice, first on the size that fstat
 * reports and then on the bytes that arrive. The type and size checks use the opened descriptor,
 * not the path, so they describe the very file that is read.
 */
#include "file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mirbex::extension::detail {

std::expected<std::string, ExtensionError> read_file_capped(const std::filesystem::path& path,
                                                            std::size_t cap, bool* missing) {
  if (missing != nullptr) *missing = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    return std::unexpected(ExtensionError::io(std::error_code(err, std::system_category())));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::is_a_directory)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ExtensionError::io("Not a regular file"));
  if (static_cast<std::size_t>(st.st_size) > cap) {
    return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::file_too_large)));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
    }
    if (n == 0) break;
    // The file can grow after fstat, so the running total is tested before each append.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::file_too_large)));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace mirbex::extension::detail
