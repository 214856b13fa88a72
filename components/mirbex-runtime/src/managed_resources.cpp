#include "mirbex/runtime/managed_resources.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <string>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::runtime::managed_resources {

namespace fs = std::filesystem;

namespace {

struct ModeCell {
  std::shared_mutex mutex;
  ManagedResourcesMode mode = ManagedResourcesMode::Download;
};

ModeCell& mode_cell() {
  static ModeCell cell;
  return cell;
}

IoError io_failure(std::error_code ec, const fs::path& path) {
  return IoError{ec, ec.message() + ": " + path.string()};
}

IoError errno_failure(int err, const fs::path& path) {
  return io_failure(std::error_code(err, std::system_category()), path);
}

// Closes a descriptor when it goes.
struct CopyFd {
  int fd = -1;
  ~CopyFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A private folder and its missing parents.
std::expected<void, IoError> make_folder(const fs::path& folder) {
  if (auto made = common::create_private_directories(folder); !made)
    return std::unexpected(io_failure(made.error().code(), folder));
  return {};
}

// Anything but a regular file, a folder or a link (a FIFO, a device, a
// socket) is refused by name: opening a FIFO would wait for a writer, and a
// device may hand out what is not the tree's.
IoError kind_not_allowed(const fs::path& path) {
  return IoError{std::make_error_code(std::errc::invalid_argument),
                 "managed resource entry of a kind not allowed: " + path.string()};
}

// Copies the contents of a regular file and gives the copy the owner's
// permission bits of the source (the data folder's files are the user's
// alone); the destination's folder is made when missing. The source is
// opened without following a link and without waiting (a FIFO put in the
// file's place after the folder was read opens at once), and judged by what
// was opened before anything is read.
std::expected<void, IoError> copy_regular_file(const fs::path& from, const fs::path& to) {
  CopyFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (in.fd < 0 && errno == ELOOP) return std::unexpected(kind_not_allowed(from));
  if (in.fd < 0) return std::unexpected(errno_failure(errno, from));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(errno_failure(errno, from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kind_not_allowed(from));
  auto opened = common::open_private_file(to, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened && opened.error().not_found()) {
    if (auto made = make_folder(to.parent_path()); !made) return made;
    opened = common::open_private_file(to, O_WRONLY | O_CREAT | O_TRUNC);
  }
  if (!opened) return std::unexpected(io_failure(opened.error().code(), to));
  CopyFd out{opened->release()};
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      const ssize_t sent = ::sendfile(out.fd, in.fd, nullptr, static_cast<size_t>(left));
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return std::unexpected(errno_failure(sent < 0 ? errno : EIO, to));
      left -= sent;
      continue;
    }
    if (n < 0) return std::unexpected(errno_failure(errno, to));
    if (n == 0) break;  // the source shrank while it was copied
    left -= n;
  }
  if (::fchmod(out.fd, st.st_mode & 0700) != 0) return std::unexpected(errno_failure(errno, to));
  return {};
}

std::expected<void, IoError> copy_link(const fs::path& from, const fs::path& to) {
  if (auto made = make_folder(to.parent_path()); !made) return made;
  std::error_code ec;
  const auto link_text = fs::read_symlink(from, ec);
  if (ec) return std::unexpected(io_failure(ec, from));
  if (fs::exists(fs::symlink_status(to, ec))) {
    fs::remove(to, ec);
    if (ec) return std::unexpected(io_failure(ec, to));
  }
  fs::create_symlink(link_text, to, ec);
  if (ec) return std::unexpected(io_failure(ec, to));
  return {};
}

// Folders are private whatever the source's modes.
std::expected<void, IoError> copy_folder(const fs::path& /*from*/, const fs::path& to) {
  if (auto made = make_folder(to); !made) return made;
  if (::chmod(to.c_str(), 0700) != 0) return std::unexpected(errno_failure(errno, to));
  return {};
}

// Copies what is below `source` into the existing folder `target`.
std::expected<void, IoError> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::recursive_directory_iterator walk(source, fs::directory_options::none, ec);
  if (ec) return std::unexpected(io_failure(ec, source));
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) return std::unexpected(io_failure(ec, source));
    const auto& entry = *walk;
    const auto destination = target / entry.path().lexically_relative(source);
    const auto type = entry.symlink_status(ec).type();
    if (ec) return std::unexpected(io_failure(ec, entry.path()));
    std::expected<void, IoError> copied;
    if (type == fs::file_type::symlink) {
      copied = copy_link(entry.path(), destination);
    } else if (type == fs::file_type::directory) {
      copied = copy_folder(entry.path(), destination);
    } else if (type == fs::file_type::regular) {
      copied = copy_regular_file(entry.path(), destination);
    } else {
      copied = std::unexpected(kind_not_allowed(entry.path()));
    }
    if (!copied) return copied;
  }
  if (ec) return std::unexpected(io_failure(ec, source));
  return {};
}

}  // namespace

std::string_view mode_name(ManagedResourcesMode mode) {
  return mode == ManagedResourcesMode::Bundled ? "bundled" : "download";
}

std::optional<ManagedResourcesMode> parse_mode(std::string_view word) {
  if (word == "bundled") return ManagedResourcesMode::Bundled;
  if (word == "download") return ManagedResourcesMode::Download;
  return std::nullopt;
}

void set_managed_resources_mode(ManagedResourcesMode mode) {
  auto& cell = mode_cell();
  std::unique_lock lock(cell.mutex);
  cell.mode = mode;
}

ManagedResourcesMode managed_resources_mode() {
  auto& cell = mode_cell();
  std::shared_lock lock(cell.mutex);
  return cell.mode;
}

bool requires_bundled_resources() { return managed_resources_mode() == ManagedResourcesMode::Bundled; }

std::optional<fs::path> bundled_root() {
  if (const char* env = std::getenv("MIRBEX_BUNDLED_MANAGED_RESOURCES"); env != nullptr && env[0] != '\0')
    return fs::path(env);
  std::error_code ec;
  const auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "managed-resources";
}

std::optional<fs::path> bundled_root_candidate() { return bundled_root(); }

std::vector<ManagedResourceSource> resource_roots() {
  if (!requires_bundled_resources()) return {};
  auto root = bundled_root();
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return {};
  return {ManagedResourceSource{std::move(*root)}};
}

std::vector<ManagedResourceSource> node_sources(std::string_view node_folder_name) {
  std::vector<ManagedResourceSource> out;
  for (const auto& root : resource_roots()) {
    auto candidate = root.path / "node" / node_folder_name;
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) out.push_back({std::move(candidate)});
  }
  return out;
}

std::expected<void, IoError> materialize_directory(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    return std::unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                   "managed resource source missing: " + source.string()});
  }
  if (source.compare(target) == 0) return {};
  {
    std::error_code a;
    std::error_code b;
    const auto from = fs::canonical(source, a);
    const auto to = fs::canonical(target, b);
    if (!a && !b && from == to) return {};
  }
  if (fs::exists(target, ec)) {
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(io_failure(ec, target));
  }
  if (auto made = make_folder(target); !made) return made;
  auto copied = copy_tree(source, target);
  // A copy that stops half-way (a full disk, an unreadable file) leaves no
  // half tree that looks like the whole one.
  if (!copied) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
  }
  return copied;
}

std::expected<void, IoError> clear_links_below(const fs::path& root, const fs::path& target) {
  const auto below = common::relative_under(target, root);
  if (!below || below->empty()) return std::unexpected(errno_failure(EINVAL, target));
  const fs::path& relative = *below;
  fs::path at = root;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (*part == ".") continue;
    at /= *part;
    const bool last = std::next(part) == relative.end();
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_failure(ec, at));
    if (status.type() == fs::file_type::symlink) {
      if (!fs::remove(at, ec) || ec) return std::unexpected(io_failure(ec, at));
    } else if (last || status.type() == fs::file_type::directory) {
      continue;
    } else if (status.type() != fs::file_type::not_found) {
      return std::unexpected(errno_failure(ENOTDIR, at));
    }
    if (last) break;
    if (auto made = make_folder(at); !made) return made;
  }
  return {};
}

std::expected<fs::path, IoError> export_node_runtime_to_root(const fs::path& bundle_root,
                                                             const fs::path& node_dir,
                                                             std::string_view node_folder_name) {
  auto target = bundle_root / "node" / node_folder_name;
  if (auto cleared = clear_links_below(bundle_root, target); !cleared)
    return std::unexpected(cleared.error());
  if (auto copied = materialize_directory(node_dir, target); !copied) return std::unexpected(copied.error());
  return target;
}

std::expected<fs::path, IoError> export_python_runtime_to_root(const fs::path& bundle_root,
                                                               const fs::path& python_dir) {
  auto target = bundle_root / "python";
  if (auto cleared = clear_links_below(bundle_root, target); !cleared)
    return std::unexpected(cleared.error());
  if (auto copied = materialize_directory(python_dir, target); !copied)
    return std::unexpected(copied.error());
  return target;
}

}  // namespace mirbex::runtime::managed_resources
