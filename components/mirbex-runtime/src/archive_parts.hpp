#pragma once
// Pieces shared by the two archive unpackers (downloads held in memory, and
// the Node.js archive read from its file): owners of libarchive's reader and
// writer, its error text, and the copy of one entry's data. Each unpacker
// checks load_archive() before it makes either.

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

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
