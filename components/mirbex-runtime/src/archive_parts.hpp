#pragma once
// Pieces shared by the two archive unpackers (downloads held in memory, and
// the Node.js archive read from its file): owners of libarchive's reader and
// writer, its error text, the copy of one entry's data, and the rule for the
// links an archive may hold. Each unpacker checks load_archive() before it
// makes either.

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/runtime/archive_library.hpp"

namespace mirbex::runtime::archive_parts {

struct ReaderFree {
  void operator()(archive* a) const { libarchive().read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { libarchive().write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;

inline std::string error_text(archive* a) {
  const char* text = libarchive().error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Copies the data of the entry just read from `reader` to `writer`. Returns
// nullptr when done, or the side that failed, whose error_text says why
// (write_failure_text for the writer). The disk writer reports a failed or
// short write only as a warning and goes on, leaving a hole where the data
// should be: every warning of a write is a failure here.
inline archive* copy_entry_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int d = libarchive().read_data_block(reader, &block, &size, &offset);
    if (d == ARCHIVE_EOF) return nullptr;
    if (d < ARCHIVE_WARN) return reader;
    if (libarchive().write_data_block(writer, block, size, offset) < ARCHIVE_OK) return writer;
  }
}

// Whether a symbolic link stored as `name` (a name inside the folder it is
// unpacked into) with the text `target` points inside that folder: a
// relative target whose ".." components, counted from the link's own
// folder, never climb above it. An absolute or empty target points out.
inline bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const auto each_part = [](std::string_view text, auto&& visit) {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      const auto part = text.substr(start, slash - start);
      if (!part.empty() && part != "." && !visit(part)) return false;
      start = slash + 1;
    }
    return true;
  };
  // The depth of the link's folder: its name's parts but the last.
  int depth = -1;
  each_part(name, [&](std::string_view part) {
    depth += part == ".." ? -1 : 1;
    return true;
  });
  return depth >= 0 && each_part(target, [&](std::string_view part) {
           depth += part == ".." ? -1 : 1;
           return depth >= 0;
         });
}

// A link's text is judged alone by link_stays_inside; together, links can
// lead further (a link to ".." followed by another's ".."). The first link
// below `into` (canonical, just unpacked) that, resolved with every link on
// its way, leads outside `into`: its name below `into` and its text.
inline std::optional<std::pair<std::string, std::string>> link_leading_out(
    const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(into, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (!it->is_symlink(type)) continue;
    std::error_code resolving;
    const auto resolved = fs::weakly_canonical(it->path(), resolving);
    // (A loop of links leads nowhere.)
    if (resolving || common::lies_under(resolved, into)) continue;
    std::error_code reading;
    return std::pair{it->path().lexically_relative(into).string(),
                     fs::read_symlink(it->path(), reading).string()};
  }
  return std::nullopt;
}

// Why a write of the entry `name` below `folder` failed: a full disk (or
// quota) names the device's folder, anything else the entry and the
// library's text.
inline std::string write_failure_text(archive* writer, const std::filesystem::path& folder,
                                      std::string_view name) {
  const int code = libarchive().errno_of(writer);
  if (code == ENOSPC || code == EDQUOT)
    return "no space left on the device holding " + folder.string() + " (writing " + std::string(name) + ")";
  return "cannot write " + std::string(name) + ": " + error_text(writer);
}

}  // namespace mirbex::runtime::archive_parts
