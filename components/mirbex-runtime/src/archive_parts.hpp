#pragma once
// Pieces shared by the two archive unpackers (downloads held in memory, and
// the Node.js archive read from its file): owners of libarchive's reader and
// writer, its error text, what an archive may hold (kinds of entries, their
// number and size), the copy of one entry's data, and the rule for the links
// an archive may hold. Each unpacker checks load_archive() before it
// makes either.

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"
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

// What one unpacking may hold: regular files, folders and links (symbolic,
// or hard to an entry unpacked before) and nothing else, no device, FIFO or
// socket, which are refused before anything is made for them; at most
// kMaxEntries entries and kMaxUnpackedBytes bytes unpacked, a file counted by
// its full size (a sparse one with its holes, since a copy of the tree
// writes them out) or by the data it turns out to hold, whichever is more.
// The publishers' archives need a tenth of either bound.
inline constexpr std::size_t kMaxEntries = 60'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{2} << 30;

class Budget {
 public:
  // Takes the entry just read (stored as `name`): nothing, or why it is
  // refused.
  std::optional<std::string> admit(archive_entry* entry, std::string_view name) {
    if (++entries_ > kMaxEntries)
      return "archive holds more than " + std::to_string(kMaxEntries) + " entries: " + std::string(name);
    const auto type = libarchive().entry_filetype(entry);
    if (libarchive().entry_hardlink(entry) == nullptr && type != AE_IFREG && type != AE_IFDIR &&
        type != AE_IFLNK)
      return "archive entry of a kind not allowed: " + std::string(name);
    name_ = std::string(name);
    counted_ = 0;
    const la_int64_t size = libarchive().entry_size(entry);
    if (!take(size > 0 ? static_cast<std::uint64_t>(size) : 0)) return over();
    return std::nullopt;
  }
  // Counts the entry's data up to `end` (an offset in the file): false once
  // past the bound.
  bool take(std::uint64_t end) {
    if (end <= counted_) return true;
    const std::uint64_t more = end - counted_;
    counted_ = end;
    if (more > kMaxUnpackedBytes - std::min(bytes_, kMaxUnpackedBytes)) {
      bytes_ = kMaxUnpackedBytes + 1;
      return false;
    }
    bytes_ += more;
    return true;
  }
  std::string over() const {
    return "archive unpacks to more than " + std::to_string(kMaxUnpackedBytes) + " bytes: " + name_;
  }

 private:
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t counted_ = 0;  // of the current entry
  std::string name_;
};

enum class CopyEnd { Done, ReadFailed, WriteFailed, OverBudget };

// Copies the data of the entry just read from `reader` to `writer`, counted
// by `budget`. On ReadFailed and WriteFailed that side's error_text says why
// (write_failure_text for the writer). The disk writer reports a failed or
// short write only as a warning and goes on, leaving a hole where the data
// should be: every warning of a write is a failure here.
inline CopyEnd copy_entry_data(archive* reader, archive* writer, Budget& budget) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int d = libarchive().read_data_block(reader, &block, &size, &offset);
    if (d == ARCHIVE_EOF) return CopyEnd::Done;
    if (d < ARCHIVE_WARN) return CopyEnd::ReadFailed;
    if (offset < 0 || !budget.take(static_cast<std::uint64_t>(offset) + size)) return CopyEnd::OverBudget;
    if (libarchive().write_data_block(writer, block, size, offset) < ARCHIVE_OK) return CopyEnd::WriteFailed;
  }
}

// The rule of both unpackers for an entry's stored name, besides its ".."
// parts: an absolute name is refused (never stripped of its "/", never
// skipped), and so is a name longer than the system takes, a part over
// NAME_MAX bytes or, below the folder `into`, a path over PATH_MAX; the
// texts are the same on both roads.
inline std::optional<std::string> refused_entry_name(std::string_view name,
                                                     const std::filesystem::path& into) {
  if (name.starts_with('/')) return "archive entry outside the target: " + std::string(name);
  bool too_long = into.native().size() + 1 + name.size() >= PATH_MAX;
  for (std::size_t start = 0; !too_long && start <= name.size();) {
    auto slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    too_long = slash - start > NAME_MAX;
    start = slash + 1;
  }
  if (!too_long) return std::nullopt;
  // The name may be of any length: its head is enough to find it.
  constexpr std::size_t kShown = 200;
  const std::string shown = common::text::truncate_utf8(name, kShown, "...");
  return "archive entry name longer than the system allows (" + std::to_string(NAME_MAX) + " bytes a part, " +
         std::to_string(PATH_MAX) + " in all): " + shown;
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
