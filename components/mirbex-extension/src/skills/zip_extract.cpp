// Unpacking a skills archive with libarchive, opened on first use (see
// mirbex/common/shared_library.hpp): the server that never imports a zip
// never loads it.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mirbex/common/shared_library.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/skills/import.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace fs = std::filesystem;

namespace {

struct ZipReaderLibrary {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_support_format_zip) support_zip = nullptr;
  decltype(&::archive_read_open_fd) open_fd = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) pathname = nullptr;
  decltype(&::archive_entry_filetype) filetype = nullptr;
};

const std::expected<ZipReaderLibrary, std::string>& zip_reader_library() {
  static const std::expected<ZipReaderLibrary, std::string> loaded = [] {
    auto bind_all = [](const common::SharedLibrary& library, ZipReaderLibrary& t) {
      return std::vector<std::expected<void, std::string>>{
          library.bind(t.read_new, "archive_read_new"),
          library.bind(t.support_zip, "archive_read_support_format_zip"),
          library.bind(t.open_fd, "archive_read_open_fd"),
          library.bind(t.next_header, "archive_read_next_header"),
          library.bind(t.read_data, "archive_read_data"),
          library.bind(t.read_free, "archive_read_free"),
          library.bind(t.error_string, "archive_error_string"),
          library.bind(t.pathname, "archive_entry_pathname"),
          library.bind(t.filetype, "archive_entry_filetype"),
      };
    };
    return common::SharedLibrary::load<ZipReaderLibrary>("libarchive.so.13", bind_all);
  }();
  return loaded;
}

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
  const ZipReaderLibrary& lib;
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

  const auto& loaded = zip_reader_library();
  if (!loaded) return std::unexpected(ExtensionError::io(loaded.error()));
  const ZipReaderLibrary& lib = *loaded;
  struct archive* a = lib.read_new();
  if (a == nullptr) return std::unexpected(invalid_zip("out of memory"));
  ArchiveCloser closer{lib, a};
  lib.support_zip(a);
  const auto archive_error = [&lib, a] {
    const char* text = lib.error_string(a);
    return invalid_zip(text != nullptr ? text : "unreadable archive");
  };
  if (lib.open_fd(a, fd, std::size_t{64} * 1024) != ARCHIVE_OK) return std::unexpected(archive_error());

  const std::uint64_t archive_size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::vector<char> buffer(std::size_t{64} * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int next = lib.next_header(a, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return std::unexpected(archive_error());
    if (++entries > limits.max_entries) {
      return std::unexpected(invalid_zip("more than " + std::to_string(limits.max_entries) + " entries"));
    }
    const char* raw_name = lib.pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto type = lib.filetype(entry);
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
