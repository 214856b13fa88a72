#pragma once
// A defensive reader of the zip subset that packages may use, and a writer
// of one canonical stored layout.
//
// The reader takes one archive in memory: the end record exactly at the end
// (no comment), no ZIP64, one disk, no encryption, stored or deflated
// entries; every size and offset is tested before it is used, and an entry
// is inflated only after its declared size passed the caller's limit, into a
// buffer of that size plus one byte.
//
// The writer sorts the entries by name and stores them with fixed times and
// attributes, so equal content gives equal bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::package {

enum class ZipFailure {
  TooLarge,        // archive longer than the limit
  Invalid,         // structure broken, inconsistent or out of bounds
  Unsupported,     // ZIP64, multi-disk, encryption or other flags, other methods
  TooManyEntries,  // more central records than the limit
  EntryTooLarge,   // an entry above the size given to read_entry
};

struct ZipLimits {
  std::size_t max_archive_bytes = 0;
  std::uint16_t max_entries = 0;
};

struct ZipEntry {
  std::string name;  // raw bytes of the central record's name
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;  // the Unix mode is the upper 16 bits
  std::size_t local_header_end = 0;       // offset just after the fixed 30-byte local header
  std::uint16_t local_name_length = 0;
  std::size_t data_start = 0;

  std::uint16_t unix_mode() const { return static_cast<std::uint16_t>(external_attributes >> 16); }
};

class ZipDirectory {
 public:
  // Borrows `archive`: it must outlive the directory.
  ZipDirectory(std::string_view archive, std::vector<ZipEntry> entries)
      : archive_(archive), entries_(std::move(entries)) {}

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry's bytes, inflated when deflated and checked against its CRC-32.
  std::expected<std::string, ZipFailure> read_entry(const ZipEntry& entry,
                                                    std::size_t max_uncompressed) const;

 private:
  std::string_view archive_;
  std::vector<ZipEntry> entries_;
};

std::expected<ZipDirectory, ZipFailure> read_directory(std::string_view archive, ZipLimits limits);

// One little-endian 32-bit field; the caller has tested the bounds.
std::uint32_t u32_at(std::string_view bytes, std::size_t offset);

// The canonical stored archive of these entries, or nothing when a name is
// empty or ends with "/", two names are equal, or a size leaves the classic
// zip format.
std::optional<std::string> write_canonical_zip(std::vector<std::pair<std::string, std::string>> entries);

// A zip writer that deflates each entry (level 6) as its bytes arrive and
// writes straight to an open, seekable file: local header, compressed data
// (its sizes and CRC-32 put into the header once the entry is done), then
// the central directory and end record. Every entry has one time (MS-DOS
// form), Unix mode 0644 as a regular file, no extra fields, no comment and
// no ZIP64: an entry or archive beyond the classic format's 4 GiB fails.
// A name used twice is refused. Errors are texts; after one the writer is
// done (the caller deletes the file).
class ZipStreamWriter {
 public:
  // `fd` stays the caller's; `unix_seconds` is the entries' time (UTC).
  ZipStreamWriter(int fd, std::int64_t unix_seconds);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  std::expected<void, std::string> start_entry(std::string_view name);
  std::expected<void, std::string> write(std::string_view bytes);
  // Ends the last entry and writes the central directory and end record.
  std::expected<void, std::string> finish();

 private:
  struct State;
  State* state_;
};

// CRC-32 with the zip polynomial.
std::uint32_t zip_crc32(std::string_view bytes);

}  // namespace mirbex::package
