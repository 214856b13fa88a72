/*
 * Asks the kernel for the path behind a descriptor by reading its link in /proc, then passes the
 * bytes through checked_real_path, which accepts only complete absolute paths.
 */
#include "mirbex/confined_fs/real_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mirbex/common/private_files.hpp"

namespace mirbex::confined_fs {

namespace {

RealPathError system_real_path_error(int error) { return RealPathError{error, std::strerror(error)}; }

}  // namespace

std::expected<std::string, RealPathError> checked_real_path(std::string_view raw, std::size_t buffer_size) {
  // readlink neither terminates its result nor reports truncation, so a full buffer may hold a cut
  // path; with 4096 bytes the longest accepted path is 4095.
  if (raw.size() >= buffer_size) {
    return std::unexpected(RealPathError{0, "the system gave an unterminated path"});
  }
  constexpr std::string_view deleted = " (deleted)";
  // The text alone cannot tell a removed file from an existing one whose name ends in "
  // (deleted)", so both are refused.
  if (raw.empty() || raw.front() != '/' || (raw.size() >= deleted.size() && raw.ends_with(deleted))) {
    return std::unexpected(RealPathError{0, "the file system reported no usable real path"});
  }
  return std::string(raw);
}

std::expected<std::string, RealPathError> real_path_of_handle(int fd) {
  if (fd < 0) return std::unexpected(system_real_path_error(EBADF));
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string buffer(kRealPathBufferBytes, '\0');
  const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(system_real_path_error(errno));
  return checked_real_path(std::string_view(buffer.data(), static_cast<std::size_t>(n)), buffer.size());
}

std::expected<std::string, RealPathError> real_path_of_dir(std::string_view path) {
  // c_str() would end at a zero byte and open a shorter path.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(system_real_path_error(EINVAL));
  const std::string owned(path);
  common::UniqueFd fd(::open(owned.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(system_real_path_error(errno));
  return real_path_of_handle(fd.get());
}

}  // namespace mirbex::confined_fs
