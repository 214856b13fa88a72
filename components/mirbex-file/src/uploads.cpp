// Temporary files, uploads and copies into a workspace.

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "blocking.hpp"
#include "data_folder_guard/guard.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/file/service.hpp"
#include "os_error.hpp"
#include "replacement.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;
using detail::last_error;
using detail::on_blocking_pool;

namespace {

constexpr int kMaxUploadNames = 1000;

// The name rules of temporary files and uploads (emptiness aside).
std::optional<FileError> bad_name(std::string_view name) {
  if (auto too_long = name_too_long(name)) return too_long;
  if (has_traversal(name))
    return FileError::bad_request(
        fmt::format("file name '{}' contains invalid traversal patterns", common::text::quoted_start(name)));
  if (name.find_first_of("/\\") != std::string_view::npos)
    return FileError::bad_request(
        fmt::format("file name '{}' must not contain path separators", common::text::quoted_start(name)));
  return std::nullopt;
}

FileResult<void> write_all(int fd, std::string_view data) {
  if (auto written = common::write_fully(fd, data); !written) {
    const std::error_code ec(written.error(), std::system_category());
    return std::unexpected(FileError::write_failed(os_error_text(ec), ec));
  }
  return {};
}

// The sources of one copy, each resolved once: opened by its name with its
// links followed (it is copied as its canonical path names it), then opened
// again, without following a link, beneath the folder the kernel has it in,
// which is taken through the confinement road once for all its files (it
// must lie under a root, as the roots resolve, and in no excluded folder);
// the file must be the one first opened and none of the data folder's
// guarded files. A file mounted on its own is judged by the whole rule.
class CopySources {
 public:
  explicit CopySources(const Roots& roots) : view_(detail::kept_view(roots.excluded)) {
    roots_.excluded = roots.excluded;
    for (const auto& root : roots)
      if (auto canonical = try_canonical(root)) roots_.push_back(std::move(*canonical));
  }

  // The open source; nothing: it goes to the failed files; an error: a
  // folder that holds the data folder, which refuses the whole copy.
  std::expected<ConfinedEntry, std::optional<FileError>> open(const std::string& text) {
    const auto failed = std::unexpected(std::optional<FileError>());
    if (text.empty() || text.find('\0') != std::string::npos) return failed;
    const common::UniqueFd named(::open(text.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!named || ::fstat(named.get(), &st) != 0) return failed;
    auto where = common::descriptor_path(named.get());
    if (!where) return failed;
    if (S_ISDIR(st.st_mode)) {
      if (holds_excluded(st, *where, roots_))
        return std::unexpected(holds_excluded_error("copy", text, "file_paths"));
      return failed;
    }
    if (!S_ISREG(st.st_mode) || !where->has_parent_path()) return failed;
    const int folder = folder_of(where->parent_path());
    if (folder < 0) return failed;
    const std::string name = where->filename().native();
    common::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct statx now {};
    if (!fd || ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &now) != 0) return failed;
    if (now.stx_ino != st.st_ino || ::makedev(now.stx_dev_major, now.stx_dev_minor) != st.st_dev)
      return failed;
    const bool mounted = (now.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
                         (now.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (mounted ? is_excluded_entry(fd.get(), *where, roots_) : detail::is_guarded_file_of(st, view_))
      return failed;
    return ConfinedEntry{std::move(fd), std::move(*where)};
  }

 private:
  // The folder at the canonical `path`, opened through the road and judged
  // once; -1 when it is refused.
  int folder_of(const fs::path& path) {
    auto found = folders_.find(path);
    if (found == folders_.end()) {
      auto opened = open_confined(path.native(), roots_, std::nullopt, O_RDONLY | O_DIRECTORY, "access");
      common::UniqueFd fd;
      if (opened) fd = std::move(opened->fd);
      found = folders_.emplace(path, std::move(fd)).first;
    }
    return found->second ? found->second.get() : -1;
  }

  Roots roots_;  // as they resolve
  detail::KeptView view_;
  std::map<fs::path, common::UniqueFd> folders_;
};

// The files of one copy, written into the workspace (open as `workspace`)
// each through a replacement beside its name, made durable together (one
// sync of each file system they are on, kBatch files at a time) and only
// then renamed over their names: a crash leaves each target as it was or
// whole. The target's folders are made and opened beneath the workspace
// without following a link, once each, and refused when they lie in an
// excluded folder; a link at a target's name is refused.
class CopyBatch {
 public:
  static constexpr std::size_t kBatch = 128;

  CopyBatch(const ConfinedEntry& workspace, const Roots& roots, std::vector<char>& copied)
      : workspace_(workspace), roots_(roots), copied_(copied) {}

  void add(std::size_t index, int source, const fs::path& relative) {
    struct stat st {};
    if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto* folder = folder_of(relative.parent_path());
    if (folder == nullptr) return;
    const std::string name = relative.filename().native();
    struct stat there {};
    if (name.empty() || (::fstatat(folder->fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(there.st_mode)))
      return;
    auto out = detail::Replacement::begin(folder->fd.get(), name, "copy");
    if (!out) return;
    char buffer[65536];
    for (;;) {
      const auto n = ::read(source, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      if (!common::write_fully(out->fd(), std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
    if (!out->ready(st.st_mode & 07777)) return;
    pending_.push_back({index, folder->device, std::move(*out)});
    if (pending_.size() >= kBatch) flush();
  }

  // Syncs what is written and names it.
  void flush() {
    std::vector<dev_t> synced;
    std::vector<dev_t> failed;
    for (auto& file : pending_) {
      if (std::ranges::find(synced, file.device) != synced.end()) continue;
      if (std::ranges::find(failed, file.device) != failed.end()) continue;
      (::syncfs(file.replacement.dir()) == 0 ? synced : failed).push_back(file.device);
    }
    for (auto& file : pending_) {
      // A file system whose sync failed: each of its files synced alone.
      if (std::ranges::find(failed, file.device) != failed.end() && !sync_alone(file.replacement)) continue;
      if (file.replacement.name()) copied_[file.index] = 1;
    }
    pending_.clear();
  }

 private:
  struct Folder {
    common::UniqueFd fd;  // empty: refused
    dev_t device = 0;
  };
  struct Pending {
    std::size_t index;
    dev_t device;
    detail::Replacement replacement;
  };

  const Folder* folder_of(const fs::path& relative) {
    auto found = folders_.find(relative);
    if (found == folders_.end()) {
      Folder folder;
      // Judged before anything is made (no folder is made in an excluded
      // one), and again as opened.
      auto dir = is_excluded(workspace_.path / relative, roots_)
                     ? std::expected<common::UniqueFd, int>(std::unexpected(EACCES))
                     : detail::make_folders_beneath(workspace_.fd.get(), relative);
      if (dir) {
        struct stat st {};
        const auto where = common::descriptor_path(dir->get());
        if (where && ::fstat(dir->get(), &st) == 0 && !is_excluded_entry(dir->get(), *where, roots_)) {
          folder.fd = std::move(*dir);
          folder.device = st.st_dev;
        }
      }
      found = folders_.emplace(relative, std::move(folder)).first;
    }
    return found->second.fd ? &found->second : nullptr;
  }

  static bool sync_alone(detail::Replacement& replacement) { return replacement.sync().has_value(); }

  const ConfinedEntry& workspace_;
  const Roots& roots_;
  std::vector<char>& copied_;
  std::map<fs::path, Folder> folders_;
  std::vector<Pending> pending_;
};

}  // namespace

fs::path temp_files_dir() { return system_temp_dir() / "mirbex"; }

FileResult<void> ensure_private_dir(const fs::path& dir) {
  if (common::make_private_directory(dir)) return {};
  if (errno != EEXIST) return std::unexpected(FileError::internal(os_error_text(last_error())));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(FileError::internal(os_error_text(last_error())));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(FileError::internal(fmt::format("'{}' is a symbolic link", path_text(dir))));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(FileError::internal(fmt::format("'{}' is not a directory", path_text(dir))));
  if (st.st_uid != ::geteuid())
    return std::unexpected(FileError::internal(fmt::format("'{}' is owned by another user", path_text(dir))));
  return {};
}

namespace {

// The program's temporary folder, and `sub` in it when given.
FileResult<fs::path> private_temp_dir(const std::optional<std::string>& sub) {
  std::error_code ec;
  const auto system = system_temp_dir();
  if (!fs::is_directory(system, ec)) {
    if (auto made = common::create_private_directories(system); !made) ec = made.error().code();
  }
  if (ec) return std::unexpected(FileError::internal(os_error_text(ec)));
  fs::path dir = temp_files_dir();
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  if (sub) {
    dir /= *sub;
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  }
  return dir;
}

// The refusal of an upload folder (the program's temporary folder or the
// conversation's in it) that is a link into an excluded folder, or to one or
// to a folder that holds one: nothing is written there.
std::optional<FileError> refuse_linked_upload_folder(const std::optional<std::string>& sub,
                                                     const Roots& roots) {
  std::vector<fs::path> folders{temp_files_dir()};
  if (sub) folders.push_back(folders.front() / *sub);
  for (const auto& folder : folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    const auto where = try_canonical(folder);
    if (!where || ::stat(where->c_str(), &st) != 0) continue;
    if (is_excluded(*where, roots) || holds_excluded(st, *where, roots))
      return FileError::forbidden_because(
          fmt::format("cannot write upload file into '{}': it leads into the server's data folder",
                      path_text(folder)),
          std::string(kHoldsDataFolder), "conversation_id");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sanitize_upload_filename(std::string_view name) {
  name = common::trim_white_space(name);
  if (name.empty()) return std::nullopt;
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  name = common::trim_white_space(name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

asio::awaitable<FileResult<std::string>> FileService::create_temp_file(std::string file_name) {
  if (auto bad = bad_name(file_name)) co_return std::unexpected(std::move(*bad));
  auto body = [&]() -> FileResult<std::string> {
    auto dir = private_temp_dir(std::nullopt);
    if (!dir)
      return std::unexpected(
          FileError::internal(fmt::format("cannot create temp directory: {}", dir.error().text())));
    const fs::path path = *dir / file_name;
    common::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd)
      return std::unexpected(FileError::internal(
          fmt::format("cannot create temp file '{}': {}", path_text(path), os_error_text(last_error()))));
    return path_text(path);
  };
  co_return co_await on_blocking_pool(body, "create temp file");
}

asio::awaitable<FileResult<std::string>> FileService::create_upload_file(
    std::string file_name, std::string data, std::optional<std::string> conversation_id) {
  if (file_name.empty()) co_return std::unexpected(FileError::bad_request("file name must not be empty"));
  if (auto bad = bad_name(file_name)) co_return std::unexpected(std::move(*bad));
  if (conversation_id && conversation_id->empty()) conversation_id.reset();
  if (conversation_id &&
      (has_traversal(*conversation_id) || conversation_id->find_first_of("/\\") != std::string::npos))
    co_return std::unexpected(FileError::bad_request(
        fmt::format("conversation id '{}' contains invalid characters", *conversation_id)));
  auto body = [&]() -> FileResult<std::string> {
    const std::optional<std::string> sub = conversation_id.value_or("general");
    auto dir = private_temp_dir(sub);
    if (!dir) {
      if (auto refused = refuse_linked_upload_folder(sub, allowed_roots_)) return std::unexpected(*refused);
      return std::unexpected(
          FileError::internal(fmt::format("cannot create upload directory: {}", dir.error().text())));
    }
    const auto dot = file_name.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? file_name.substr(0, dot) : file_name;
    const std::string ext = split ? file_name.substr(dot) : std::string();
    for (int n = 1; n <= kMaxUploadNames; ++n) {
      const fs::path path = *dir / (n == 1 ? file_name : fmt::format("{}({}){}", stem, n, ext));
      common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd) {
        if (errno == EEXIST) continue;
        return std::unexpected(FileError::internal(
            fmt::format("cannot write upload file '{}': {}", path_text(path), os_error_text(last_error()))));
      }
      if (auto written = write_all(fd.get(), data); !written) {
        // What was written of it goes.
        ::unlink(path.c_str());
        written.error().message =
            fmt::format("cannot write upload file '{}': {}", path_text(path), written.error().text());
        return std::unexpected(std::move(written.error()));
      }
      return path_text(path);
    }
    return std::unexpected(
        FileError::internal(fmt::format("too many name collisions for upload file '{}'", file_name)));
  };
  co_return co_await on_blocking_pool(body, "create upload file");
}

asio::awaitable<FileResult<CopyResult>> FileService::copy_files_to_workspace(
    std::vector<std::string> file_paths, std::string workspace, std::optional<std::string> source_root) {
  const Roots roots = allowed_roots_;
  auto body = [&]() -> FileResult<CopyResult> {
    auto target_root = validate_path(workspace, roots);
    if (!target_root) return std::unexpected(std::move(target_root.error()).in_field("workspace"));
    // Every target is made below the workspace opened once through the road.
    auto target_dir =
        open_confined(target_root->native(), roots, std::nullopt, O_RDONLY | O_DIRECTORY, "access");
    if (!target_dir) return std::unexpected(std::move(target_dir.error().error).in_field("workspace"));
    std::optional<fs::path> from;
    if (source_root) {
      auto checked = validate_path(*source_root, roots);
      if (!checked) return std::unexpected(std::move(checked.error()).in_field("source_root"));
      from = std::move(*checked);
    }
    CopySources sources(roots);
    std::vector<char> copied(file_paths.size(), 0);
    CopyBatch batch(*target_dir, roots, copied);
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
      auto opened = sources.open(file_paths[i]);
      if (!opened) {
        if (opened.error()) return std::unexpected(std::move(*opened.error()));
        continue;
      }
      const fs::path& source = opened->path;
      const fs::path relative = from && lies_under(source, *from) && source != *from
                                    ? source.lexically_relative(*from)
                                    : source.filename();
      batch.add(i, opened->fd.get(), relative);
    }
    batch.flush();
    CopyResult result;
    for (std::size_t i = 0; i < file_paths.size(); ++i)
      (copied[i] ? result.copied_files : result.failed_files).push_back(std::move(file_paths[i]));
    return result;
  };
  co_return co_await on_blocking_pool(body, "copy");
}

}  // namespace mirbex::file
