/*
 * Opens an already resolved path for reading in two steps: open_confined first gives a descriptor
 * that only names the entry, then, once that proves to be a regular file, the same entry is opened
 * again through it for reading. Failures are sorted into missing, refused and not regular.
 * Separately, handed_over_folder works out a folder's path and creates nothing.
 */
#include "mirbex/file/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirbex::file {

std::expected<UserFile, UserFileError> open_user_file(const std::filesystem::path& canonical,
                                                      const Roots& roots,
                                                      const std::optional<std::string>& extra_root) {
  using Kind = UserFileError::Kind;
  // O_PATH opens no content, so a FIFO or a device can be judged by fstat without being opened for
  // real.
  auto entry = open_confined(canonical.native(), roots, extra_root, O_PATH, "access");
  if (!entry) {
    if (entry.error().missing || entry.error().error.kind == FileError::Kind::BadRequest)
      return std::unexpected(UserFileError{Kind::Missing, std::move(entry.error().error), 0});
    return std::unexpected(UserFileError{Kind::Refused, std::move(entry.error().error), 0});
  }
  // (Gone meanwhile, as open_confined says of an entry it does not find.)
  const auto gone = [&](int error) {
    return std::unexpected(UserFileError{
        Kind::Missing,
        FileError::bad_request("cannot resolve path '" + common::text::quoted_start(path_text(canonical)) +
                               "': " + std::strerror(error)),
        0});
  };
  struct stat st {};
  if (::fstat(entry->fd.get(), &st) != 0) return gone(errno);
  // The mode goes along with the error, so the caller can tell a folder from a FIFO.
  if (!S_ISREG(st.st_mode)) return std::unexpected(UserFileError{Kind::NotRegular, {}, st.st_mode});
  // That very entry again, for reading, through the process's link of its
  // descriptor (which names the open entry, not a path).
  const std::string self = "/proc/self/fd/" + std::to_string(entry->fd.get());
  common::UniqueFd readable(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (!readable || ::fstat(readable.get(), &now) != 0) return gone(errno);
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return gone(ENOENT);
  return UserFile{std::move(readable), std::move(entry->path), now};
}

std::filesystem::path handed_over_folder(const Roots& roots) {
  if (!roots.excluded.empty()) return roots.excluded.front() / kHandedOverFolder;
  // The user id in the name gives each user a folder of their own within the temporary folder.
  return system_temp_dir() / ("mirbex-" + std::string(kHandedOverFolder) + "-" + std::to_string(::geteuid()));
}

}  // namespace mirbex::file
