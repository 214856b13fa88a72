// Temporary files, uploads and copies into a workspace.

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "blocking.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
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
    return FileError::bad_request(fmt::format("file name '{}' contains invalid traversal patterns", name));
  if (name.find_first_of("/\\") != std::string_view::npos)
    return FileError::bad_request(fmt::format("file name '{}' must not contain path separators", name));
  return std::nullopt;
}

FileResult<void> write_all(int fd, std::string_view data) {
  if (auto written = common::write_fully(fd, data); !written) {
    const std::error_code ec(written.error(), std::system_category());
    return std::unexpected(FileError::write_failed(os_error_text(ec), ec));
  }
  return {};
}

// Copies the open source file to `relative` below the workspace (open as
// `workspace.fd`): the target's folders made and opened beneath it without
// following a link, the content written through a replacement beside the
// name given the source's permission bits. A link at the target is refused,
// and so is a target in an excluded folder.
FileResult<void> copy_single_file_sync(const ConfinedEntry& opened, const ConfinedEntry& workspace,
                                       const fs::path& relative, const Roots& roots) {
  const fs::path target = workspace.path / relative;
  const auto failed = [&](const std::error_code& e) {
    return FileError::internal(fmt::format("cannot copy '{}' to '{}': {}", path_text(opened.path),
                                           path_text(target), os_error_text(e)));
  };
  if (is_excluded(target, roots))
    return std::unexpected(failed(std::make_error_code(std::errc::permission_denied)));
  auto dir = detail::make_folders_beneath(workspace.fd.get(), relative.parent_path());
  if (!dir)
    return std::unexpected(
        FileError::internal(fmt::format("cannot create directory '{}': {}", path_text(target.parent_path()),
                                        os_error_text({dir.error(), std::system_category()}))));
  const int in = opened.fd.get();
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(failed(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failed(std::make_error_code(std::errc::invalid_argument)));
  const std::string name = relative.filename().native();
  struct stat there {};
  if (::fstatat(dir->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode))
    return std::unexpected(failed(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  auto out = detail::Replacement::begin(dir->get(), name, "copy");
  if (!out) return std::unexpected(failed(out.error()));
  char buffer[65536];
  for (;;) {
    const auto n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed(last_error()));
    if (n == 0) break;
    if (auto written = common::write_fully(out->fd(), std::string_view(buffer, static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(failed({written.error(), std::system_category()}));
  }
  if (auto committed = out->commit(st.st_mode & 07777); !committed)
    return std::unexpected(failed(committed.error()));
  return {};
}

}  // namespace

fs::path temp_files_dir() { return system_temp_dir() / "mirbex"; }

FileResult<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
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
  if (!fs::is_directory(system, ec)) fs::create_directories(system, ec);
  if (ec) return std::unexpected(FileError::internal(os_error_text(ec)));
  fs::path dir = temp_files_dir();
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  if (sub) {
    dir /= *sub;
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  }
  return dir;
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
    auto dir = private_temp_dir(conversation_id.value_or("general"));
    if (!dir)
      return std::unexpected(
          FileError::internal(fmt::format("cannot create upload directory: {}", dir.error().text())));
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
    CopyResult result;
    for (const auto& text : file_paths) {
      // Resolved and checked, then opened through the road by its resolved
      // path: a name changed into a link since then leads nowhere.
      auto resolved = validate_path(text, roots);
      auto opened =
          resolved ? open_confined(resolved->native(), roots, std::nullopt, O_RDONLY | O_NONBLOCK, "access")
                   : std::unexpected(ConfinedError{resolved.error()});
      struct stat st {};
      if (!opened || ::fstat(opened->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result.failed_files.push_back(text);
        continue;
      }
      const fs::path* source = &opened->path;
      const fs::path relative = from && lies_under(*source, *from) && *source != *from
                                    ? source->lexically_relative(*from)
                                    : source->filename();
      if (copy_single_file_sync(*opened, *target_dir, relative, roots)) {
        result.copied_files.push_back(text);
      } else {
        result.failed_files.push_back(text);
      }
    }
    return result;
  };
  co_return co_await on_blocking_pool(body, "copy");
}

}  // namespace mirbex::file
