#pragma once
// The real path of an open handle, as the kernel reports it.
//
// Linux has no F_GETPATH: the path is the target of /proc/self/fd/N, up to
// 4096 bytes. The kernel writes " (deleted)" after the path of a file or
// folder that was removed while open; such a path, an empty one, one that
// does not start with "/" (a pipe, a socket, an anonymous handle) or one
// that filled the whole buffer is refused.

#include <expected>
#include <string>
#include <string_view>

namespace mirbex::confined_fs {

inline constexpr std::size_t kRealPathBufferBytes = 4096;

struct RealPathError {
  int error = 0;        // the system error number; 0 for a path that cannot be used
  std::string message;  // the system's text, or why the path cannot be used
};

// The real path of `fd` as bytes (not necessarily UTF-8).
std::expected<std::string, RealPathError> real_path_of_handle(int fd);

// Opens `path` as a directory (following a link in its place), asks its real
// path and closes it again.
std::expected<std::string, RealPathError> real_path_of_dir(std::string_view path);

// Checks what a source of real paths gave (`raw`, the bytes it wrote into a
// buffer of `buffer_size` bytes): the rules above, shared with the tests.
std::expected<std::string, RealPathError> checked_real_path(std::string_view raw, std::size_t buffer_size);

}  // namespace mirbex::confined_fs
