// Unpacking a skills archive with libarchive, opened on first use through
// the runtime's loader (mirbex/runtime/archive_library.hpp): the server that
// never imports a zip never loads it.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mirbex/common/text.hpp"
#include "mirbex/extension/skills/import.hpp"
#include "mirbex/runtime/archive_library.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace fs = std::filesystem;

namespace {

ExtensionError invalid_zip(std::string why) {
  return ExtensionError::invalid_skill_path("Invalid zip archive: " + why);
}

ExtensionError io_errno() { return ExtensionError::io(std::error_code(errno, std::system_category())); }

// The entry's path below the destination: "." parts dropped; none for a
// backslash, an absolute name, ".." or a root part, or nothing left.
std::optional<fs::path> entry_relative_path(const std::string& name) {
  if (name.find('\\') != std::string::npos || name.starts_with('/')) return std::nullopt;
  fs::path relative;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_path()) return std::nullopt;
    relative /= part;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

struct ArchiveCloser {
  const runtime::ArchiveLibrary& lib;
  struct archive* a;
  ~ArchiveCloser() { lib.read_free(a); }
};

}  // namespace

std::expected<void, ExtensionError> extract_zip_archive(const fs::path& archive, const fs::path& destination,
                                                        const ZipLimits& limits) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_zip("not a regular file"));

  const auto& loaded = runtime::load_archive();
  if (!loaded) return std::unexpected(ExtensionError::io(loaded.error()));
  const runtime::ArchiveLibrary& lib = *loaded;
  struct archive* a = lib.read_new();
  if (a == nullptr) return std::unexpected(invalid_zip("out of memory"));
  ArchiveCloser closer{lib, a};
  lib.read_support_format_zip(a);
  const auto archive_error = [&lib, a] {
    const char* text = lib.error_string(a);
    return invalid_zip(text != nullptr ? text : "unreadable archive");
  };
  if (lib.read_open_fd(a, fd, std::size_t{64} * 1024) != ARCHIVE_OK) return std::unexpected(archive_error());

  const std::uint64_t archive_size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::vector<char> buffer(std::size_t{64} * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int next = lib.read_next_header(a, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return std::unexpected(archive_error());
    if (++entries > limits.max_entries) {
      return std::unexpected(invalid_zip("more than " + std::to_string(limits.max_entries) + " entries"));
    }
    const char* raw_name = lib.entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto type = lib.entry_filetype(entry);
    if (type == AE_IFLNK) return std::unexpected(ExtensionError::path_traversal(name));
    const auto relative = entry_relative_path(name);
    if (!relative) return std::unexpected(ExtensionError::path_traversal(name));
    const fs::path out = destination / *relative;
    if (type == AE_IFDIR || name.ends_with('/')) {
      if (auto failed = detail::make_private_dirs(out)) return std::unexpected(ExtensionError::io(failed));
      continue;
    }
    if (auto failed = detail::make_private_dirs(out.parent_path()))
      return std::unexpected(ExtensionError::io(failed));
    // A link planted at the output path is replaced, never written through.
    if (::unlink(out.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_errno());
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return std::unexpected(io_errno());
    FdCloser file_closer{file};
    for (;;) {
      const la_ssize_t n = lib.read_data(a, buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(archive_error());
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_total_bytes) {
        return std::unexpected(
            invalid_zip("unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes"));
      }
      if (total > limits.ratio_floor && total / std::max<std::uint64_t>(archive_size, 1) > limits.max_ratio) {
        return std::unexpected(invalid_zip("compression ratio above " + std::to_string(limits.max_ratio)));
      }
      const char* p = buffer.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        const ssize_t w = ::write(file, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(io_errno());
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
  return {};
}

}  // namespace mirbex::extension::skills
