#include "mirbex/file/service.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "blocking.hpp"
#include "caches.hpp"
#include "log.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "os_error.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;
using detail::last_error;
using detail::on_blocking_pool;

namespace {

FileError traversal(std::string_view path) {
  return FileError::bad_request(fmt::format("path '{}' contains invalid traversal patterns", path));
}

std::int64_t mtime_ms(const struct stat& st) {
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

// Whether the file is there (not there: missing); a folder or a file over
// the read limit is refused.
FileResult<bool> validate_file_for_read(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(FileError::internal(
        fmt::format("cannot read metadata for '{}': {}", path_text(path), os_error_text(last_error()))));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes)
    return std::unexpected(FileError::bad_request(
        fmt::format("file '{}' exceeds 256 MB limit ({} bytes)", path_text(path), size)));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(
        FileError::bad_request(fmt::format("path '{}' is a directory; expected a file", path_text(path))));
  return true;
}

// The whole file, at most the read limit (a file grown past it since its
// metadata was read is refused as well). A FIFO without a writer reads empty.
FileResult<std::optional<std::string>> read_bytes_sync(const fs::path& path) {
  auto there = validate_file_for_read(path);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return std::nullopt;
  const auto failed = [&](const std::error_code& ec) {
    return FileError::internal(fmt::format("cannot read file '{}': {}", path_text(path), os_error_text(ec)));
  };
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(failed(last_error()));
  }
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, kMaxReadBytes)));
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return std::unexpected(failed(last_error()));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxReadBytes)
      return std::unexpected(FileError::bad_request(
          fmt::format("file '{}' exceeds 256 MB limit ({} bytes)", path_text(path), data.size())));
  }
  return std::optional<std::string>(std::move(data));
}

FileResult<std::optional<std::string>> read_file_sync(const fs::path& path) {
  auto bytes = read_bytes_sync(path);
  if (bytes && *bytes && !common::text::is_valid_utf8(**bytes))
    return std::unexpected(FileError::internal(
        fmt::format("cannot read file '{}': stream did not contain valid UTF-8", path_text(path))));
  return bytes;
}

FileResult<FileMetadata> get_file_metadata_sync(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(FileError::not_found(
        fmt::format("cannot read metadata for '{}': {}", path_text(path), os_error_text(last_error()))));
  FileMetadata out;
  out.name = path.has_filename() ? path_text(path.filename()) : std::string();
  out.path = path_text(path);
  out.is_directory = S_ISDIR(st.st_mode);
  if (out.is_directory) {
    out.mime_type = "inode/directory";
  } else if (common::text::is_valid_utf8(path.filename().native())) {
    out.mime_type = common::content_type_for_path(path.filename());
  } else {
    out.mime_type = "application/octet-stream";
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.last_modified = mtime_ms(st);
  return out;
}

// Writes in place; a link in the last component is refused, never followed.
FileResult<void> write_file_sync(const fs::path& target, const std::string& content) {
  common::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) {
    const auto ec = last_error();
    if (ec.value() == ELOOP)
      return std::unexpected(FileError::forbidden(
          fmt::format("cannot write file '{}': it is a symbolic link", path_text(target))));
    return std::unexpected(
        FileError::internal(fmt::format("cannot write file '{}': {}", path_text(target), os_error_text(ec))));
  }
  if (auto written = common::write_fully(fd.get(), content); !written)
    return std::unexpected(
        FileError::internal(fmt::format("cannot write file '{}': {}", path_text(target),
                                        os_error_text({written.error(), std::system_category()}))));
  return {};
}

// Removes the entry itself: a folder with everything below it (links inside
// are removed, never followed), anything else as a file.
FileResult<void> remove_entry_sync(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(FileError::not_found(
        fmt::format("cannot remove '{}': {}", path_text(path), os_error_text(last_error()))));
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
    if (ec)
      return std::unexpected(FileError::internal(
          fmt::format("cannot remove directory '{}': {}", path_text(path), os_error_text(ec))));
    return {};
  }
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(FileError::internal(
        fmt::format("cannot remove file '{}': {}", path_text(path), os_error_text(last_error()))));
  return {};
}

FileResult<fs::path> rename_entry_sync(const fs::path& source, const std::string& new_name) {
  if (!source.has_parent_path() || source == source.root_path())
    return std::unexpected(FileError::bad_request(fmt::format("path '{}' has no parent", path_text(source))));
  const fs::path target = source.parent_path() / new_name;
  const auto exists = [&] {
    return FileError::bad_request(fmt::format("target '{}' already exists", path_text(target)));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return std::unexpected(exists());
  // Never replaces what is there, not even a dangling link.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(exists());
    return std::unexpected(
        FileError::internal(fmt::format("cannot rename '{}' to '{}': {}", path_text(source),
                                        path_text(target), os_error_text(last_error()))));
  }
  return target;
}

// Whether the path as given ends in a symbolic link.
bool names_a_link(std::string_view path) {
  struct stat st {};
  return path.find('\0') == std::string_view::npos && ::lstat(std::string(path).c_str(), &st) == 0 &&
         S_ISLNK(st.st_mode);
}

// The entry a removal or rename acts on: a link in the last component is
// taken as itself (its folder confined), anything else through the path check.
FileResult<fs::path> entry_itself(std::string_view path, const Roots& roots) {
  if (names_a_link(path)) {
    auto link = validate_path_for_write(path, roots);
    if (link) return link;
    if (link.error().kind == FileError::Kind::PathOutsideSandbox)
      return std::unexpected(FileError::outside_sandbox(link.error().message, "path", "access"));
    return link;
  }
  return validate_path(path, roots);
}

}  // namespace

std::string relative_text(const fs::path& path, const fs::path& root) {
  if (!lies_under(path, root)) return path_text(path);
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (!r->empty()) ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return path_text(rest);
}

FileService::FileService(std::shared_ptr<realtime::EventBroadcaster> broadcaster, Roots allowed_roots)
    : broadcaster_(std::move(broadcaster)),
      allowed_roots_(std::move(allowed_roots)),
      caches_(std::make_unique<Caches>()) {}

FileService::~FileService() = default;

void FileService::invalidate_cache(const std::string& key) {
  caches_->workspace_files.write(key, [&](auto& map) { map.erase(key); });
}

void FileService::publish_change(const fs::path& file_path, std::optional<std::string> content,
                                 const std::string& workspace, const char* operation, std::string owner) {
  const auto resolved = try_canonical(fs::path(workspace));
  const fs::path folder = resolved ? *resolved : fs::path(workspace);
  Json event = Json::object();
  event["file_path"] = path_text(file_path);
  if (content) event["content"] = std::move(*content);
  event["workspace"] = common::text::utf8_lossy(workspace);
  event["relative_path"] = relative_text(file_path, folder);
  event["operation"] = operation;
  if (broadcaster_) {
    auto message = api_types::WebSocketMessage::make("fileStream.contentUpdate", std::move(event));
    message.owner_id = std::move(owner);
    broadcaster_->broadcast(std::move(message));
  }
  if (resolved) invalidate_cache(path_text(*resolved));
}

asio::awaitable<FileResult<std::vector<DirOrFile>>> FileService::get_files_by_dir(std::string dir,
                                                                                  std::string root) {
  const Roots roots = allowed_roots_;
  auto body = [&]() -> FileResult<std::vector<DirOrFile>> {
    auto d = validate_path(dir, roots);
    if (!d) return std::unexpected(std::move(d.error()));
    auto r = validate_path(root, roots);
    if (!r) return std::unexpected(std::move(r.error()));
    return build_dir_tree_sync(*d, *r);
  };
  co_return co_await on_blocking_pool(body, "directory listing");
}

asio::awaitable<FileResult<std::vector<WorkspaceFlatFile>>> FileService::list_workspace_files(
    std::string root) {
  auto check = [&] { return validate_path(root, allowed_roots_); };
  auto resolved = co_await on_blocking_pool(check, "workspace file listing");
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::string key = path_text(*resolved);
  auto cached =
      caches_->workspace_files.write(key, [&](auto& map) -> std::optional<std::vector<WorkspaceFlatFile>> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
      });
  if (cached) co_return std::move(*cached);
  auto walk = [&]() -> FileResult<std::vector<WorkspaceFlatFile>> {
    return list_workspace_files_sync(*resolved);
  };
  auto listed = co_await on_blocking_pool(walk, "workspace file listing");
  if (!listed) co_return listed;
  caches_->workspace_files.write(key, [&](auto& map) { map.insert_or_assign(key, *listed); });
  co_return listed;
}

asio::awaitable<FileResult<FileMetadata>> FileService::get_file_metadata(
    std::string path, std::optional<std::string> workspace) {
  auto body = [&]() -> FileResult<FileMetadata> {
    auto resolved = validate_path_with_extra_root(path, allowed_roots_, workspace);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return get_file_metadata_sync(*resolved);
  };
  co_return co_await on_blocking_pool(body, "file metadata");
}

namespace {

// The read rule: a path that cannot be resolved but would lie inside the
// roots or the workspace is an absent file.
template <class Read>
FileResult<std::optional<std::string>> read_confined(const std::string& path, const Roots& roots,
                                                     const std::optional<std::string>& workspace, Read read) {
  if (has_traversal(path)) return std::unexpected(traversal(path));
  auto resolved = validate_path_with_extra_root(path, roots, workspace);
  if (resolved) return read(*resolved);
  if (resolved.error().kind != FileError::Kind::BadRequest)
    return std::unexpected(std::move(resolved.error()));
  Roots with_workspace = roots;
  if (workspace) with_workspace.emplace_back(*workspace);
  if (validate_path_for_write(path, with_workspace)) return std::nullopt;
  if (path_uses_allowed_root(roots, path, workspace)) return std::nullopt;
  return std::unexpected(std::move(resolved.error()));
}

}  // namespace

asio::awaitable<FileResult<std::optional<std::string>>> FileService::read_file(
    std::string path, std::optional<std::string> workspace) {
  auto body = [&] { return read_confined(path, allowed_roots_, workspace, read_file_sync); };
  co_return co_await on_blocking_pool(body, "read file");
}

asio::awaitable<FileResult<std::optional<std::string>>> FileService::read_file_buffer(
    std::string path, std::optional<std::string> workspace) {
  auto body = [&] { return read_confined(path, allowed_roots_, workspace, read_bytes_sync); };
  co_return co_await on_blocking_pool(body, "read file buffer");
}

asio::awaitable<FileResult<bool>> FileService::write_file(std::string path, std::string content,
                                                          std::string workspace, std::string owner) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  if (auto name = lexical_file_name(path)) {
    if (auto too_long = name_too_long(*name)) co_return std::unexpected(std::move(*too_long));
  }
  auto body = [&]() -> FileResult<fs::path> {
    auto target = validate_path_for_write(path, allowed_roots_);
    if (!target) return target;
    if (auto written = write_file_sync(*target, content); !written) return std::unexpected(written.error());
    return target;
  };
  auto target = co_await on_blocking_pool(body, "write file");
  if (!target) co_return std::unexpected(std::move(target.error()));
  publish_change(*target, std::move(content), workspace, "write", std::move(owner));
  co_return true;
}

asio::awaitable<FileResult<void>> FileService::remove_entry(std::string path, std::string workspace,
                                                            std::string owner) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  auto body = [&]() -> FileResult<fs::path> {
    auto entry = entry_itself(path, allowed_roots_);
    if (!entry) return entry;
    if (auto removed = remove_entry_sync(*entry); !removed) return std::unexpected(removed.error());
    return entry;
  };
  auto removed = co_await on_blocking_pool(body, "remove entry");
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  publish_change(*removed, std::nullopt, workspace, "delete", std::move(owner));
  co_return FileResult<void>();
}

asio::awaitable<FileResult<std::string>> FileService::rename_entry(std::string path, std::string new_name) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  if (new_name.find_first_of("/\\") != std::string::npos)
    co_return std::unexpected(
        FileError::bad_request(fmt::format("new name '{}' must not contain path separators", new_name)));
  if (auto too_long = name_too_long(new_name)) co_return std::unexpected(std::move(*too_long));
  if (new_name.find('\0') != std::string::npos)
    co_return std::unexpected(
        FileError::bad_request(fmt::format("new name '{}' contains invalid traversal patterns", new_name)));
  auto body = [&]() -> FileResult<std::string> {
    auto entry = entry_itself(path, allowed_roots_);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto target = rename_entry_sync(*entry, new_name);
    if (!target) return std::unexpected(std::move(target.error()));
    return path_text(*target);
  };
  co_return co_await on_blocking_pool(body, "rename entry");
}

namespace {

// The whole file as a data URL (at most the read limit).
FileResult<std::string> get_image_base64_sync(const fs::path& path) {
  const auto failed = [&](const std::string& why) {
    return FileError::not_found(fmt::format("cannot read image '{}': {}", path_text(path), why));
  };
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(failed(os_error_text(last_error())));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed(os_error_text(last_error())));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(failed(os_error_text(std::make_error_code(std::errc::is_a_directory))));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
    return std::unexpected(failed(fmt::format("file is larger than {} bytes", kMaxReadBytes)));
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return std::unexpected(failed(os_error_text(last_error())));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxReadBytes)
      return std::unexpected(failed(fmt::format("file is larger than {} bytes", kMaxReadBytes)));
  }
  const auto name = path.filename().native();
  const std::string type = common::text::is_valid_utf8(name) ? common::content_type_for_path(path.filename())
                                                             : std::string("application/octet-stream");
  std::string url = "data:" + type + ";base64,";
  url += common::base64::encode(data);
  return url;
}

}  // namespace

asio::awaitable<FileResult<std::string>> FileService::get_image_base64(std::string path,
                                                                       std::optional<std::string> workspace) {
  if (has_traversal(path)) co_return std::unexpected(traversal(path));
  auto body = [&]() -> FileResult<std::string> {
    auto resolved = validate_path_with_extra_root(path, allowed_roots_, workspace);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return get_image_base64_sync(*resolved);
  };
  co_return co_await on_blocking_pool(body, "image base64");
}

}  // namespace mirbex::file
