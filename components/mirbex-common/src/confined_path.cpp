#include "mirbex/common/confined_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace mirbex::common {

namespace fs = std::filesystem;

namespace {

// The components of `path` without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part);
  return out;
}

long call_openat2(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Whether the name that answered ENOTDIR to a folder's open is a link, or a
// folder now: then a link stood there a moment ago, swapped since.
bool swapped_or_link(int dir, const fs::path& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode));
}

// One component at a time from the root, each folder opened without
// following a link; the last with the caller's flags.
std::expected<UniqueFd, int> walk(int root_fd, const std::vector<fs::path>& parts, int flags, mode_t mode) {
  if (parts.empty()) {
    const int fd = ::openat(root_fd, ".", flags);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  UniqueFd held;
  int dir = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      // A link met as a folder: ENOTDIR from O_DIRECTORY on the link itself
      // (a folder there now was swapped in since, for a link).
      if (error == ENOTDIR && swapped_or_link(dir, parts[i])) return std::unexpected(ELOOP);
      return std::unexpected(error);
    }
    held = UniqueFd(next);
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), flags, mode);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOTDIR && (flags & O_DIRECTORY) != 0 && swapped_or_link(dir, parts.back()))
      return std::unexpected(ELOOP);
    return std::unexpected(error);
  }
  // O_PATH | O_NOFOLLOW opens a link itself rather than refusing it.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return std::unexpected(ELOOP);
    }
  }
  return UniqueFd(fd);
}

}  // namespace

namespace {

// The next component of `text` from `at` (moved past it), as components()
// reads them: "/" first for an absolute path, then each name between
// separators; empty at the end. Nothing is copied.
std::string_view next_component(std::string_view text, std::size_t& at) {
  if (at == 0 && text.starts_with('/')) {
    at = std::min(text.find_first_not_of('/'), text.size());
    return "/";
  }
  while (at < text.size() && text[at] == '/') ++at;
  if (at >= text.size()) return {};
  const auto stop = std::min(text.find('/', at), text.size());
  const auto part = text.substr(at, stop - at);
  at = stop;
  return part;
}

}  // namespace

// As relative_under, without making a path of either (it is asked many
// times a request, of paths as deep as a workspace's files).
bool lies_under(const fs::path& path, const fs::path& root) {
  const std::string_view p = path.native();
  const std::string_view r = root.native();
  std::size_t p_at = 0;
  std::size_t r_at = 0;
  for (;;) {
    const auto want = next_component(r, r_at);
    if (want.empty()) return true;
    if (next_component(p, p_at) != want) return false;
  }
}

bool lies_strictly_under(const fs::path& path, const fs::path& root) {
  const auto rest = relative_under(path, root);
  return rest && !rest->empty();
}

std::optional<fs::path> relative_under(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

bool has_openat2() {
  static const bool available = [] {
    const long fd = call_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, 0);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0 || errno != ENOSYS;
  }();
  return available;
}

namespace {

// The components of a relative path below the root; EXDEV for an absolute
// path or a ".." component.
std::expected<std::vector<fs::path>, int> parts_below(const fs::path& relative) {
  if (relative.is_absolute()) return std::unexpected(EXDEV);
  std::vector<fs::path> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::expected<UniqueFd, int> open_beneath_by_walk(int root_fd, const fs::path& relative, int flags,
                                                  mode_t mode) {
  auto parts = parts_below(relative);
  if (!parts) return std::unexpected(parts.error());
  return walk(root_fd, *parts, flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

std::expected<UniqueFd, int> open_beneath(int root_fd, const fs::path& relative, int flags, mode_t mode) {
  auto below = parts_below(relative);
  if (!below) return std::unexpected(below.error());
  const auto& parts = *below;
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (has_openat2()) {
    // Joined as text: appending to a path parses it again each time, a
    // cost that would grow with the square of the depth.
    std::string joined;
    for (const auto& part : parts) {
      if (!joined.empty()) joined += '/';
      joined += part.native();
    }
    const char* name = parts.empty() ? "." : joined.c_str();
    for (;;) {
      const long fd = call_openat2(root_fd, name, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
      if (fd >= 0) {
        // O_PATH | O_NOFOLLOW opens a link in the last place itself.
        if ((flags & O_PATH) != 0) {
          struct stat st {};
          if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISLNK(st.st_mode)) {
            ::close(static_cast<int>(fd));
            return std::unexpected(ELOOP);
          }
        }
        return UniqueFd(static_cast<int>(fd));
      }
      // EAGAIN: a rename elsewhere on the file system raced the lookup.
      if (errno == EAGAIN || errno == EINTR) continue;
      // A link where a folder is asked for answers ENOTDIR: the walk tells
      // a link (ELOOP) from anything else.
      if (errno == ENOTDIR) return walk(root_fd, parts, flags, mode);
      return std::unexpected(errno);
    }
  }
  return walk(root_fd, parts, flags, mode);
}

std::expected<UniqueFd, int> open_name_below(int dir_fd, std::string_view name, int flags) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(EINVAL);
  if (!has_openat2()) return std::unexpected(ENOSYS);
  const std::string owned(name);
  flags |= O_CLOEXEC | O_NOFOLLOW;
  for (;;) {
    const long fd =
        call_openat2(dir_fd, owned.c_str(), flags, 0,
                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A link where a folder is asked for answers ENOTDIR.
    if (fd < 0 && errno == ENOTDIR && swapped_or_link(dir_fd, fs::path(owned))) return std::unexpected(ELOOP);
    if (fd < 0) return std::unexpected(errno);
    UniqueFd opened(static_cast<int>(fd));
    // O_PATH | O_NOFOLLOW opens a link itself.
    struct stat st {};
    if ((flags & O_PATH) != 0 && (::fstat(opened.get(), &st) != 0 || S_ISLNK(st.st_mode)))
      return std::unexpected(ELOOP);
    return opened;
  }
}

std::expected<UniqueFd, int> open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<fs::path, int> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= sizeof buffer) return std::unexpected(ENAMETOOLONG);
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace mirbex::common
