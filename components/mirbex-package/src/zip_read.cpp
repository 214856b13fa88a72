// The defensive zip reader.

#include <zlib.h>

#include <climits>

#include "mirbex/package/zip.hpp"

namespace mirbex::package {
namespace {

// Signatures as little-endian numbers: 0x06054b50 stands in the archive as the bytes 50 4B 05 06.
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kCentralRecord = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
// Sizes of the fixed parts; names, extra fields and comments come on top of them.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralFixedSize = 46;
constexpr std::size_t kLocalFixedSize = 30;
// Bits 1 and 2 (deflate options), 3 (data descriptor) and 11 (UTF-8 names).
constexpr std::uint16_t kAllowedFlags = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 11);

// Does no bounds check, so callers must know that offset + 2 is within bytes. The unsigned char
// casts keep bytes from 0x80 up from being sign-extended.
std::uint16_t u16_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// Raw DEFLATE into exactly `size` bytes: the stream must end, use all of
// `compressed` and give exactly `size` bytes.
bool inflate_exact(std::string_view compressed, std::size_t size, std::string& out) {
  // The spare byte exposes a stream that is too long: it makes total_out size + 1 instead of
  // stopping unnoticed at size. It also gives zlib a real buffer when size is 0.
  out.assign(size + 1, '\0');
  z_stream stream{};
  // Negative window bits select raw DEFLATE without a zlib header, the form zip entries use.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  // Z_STREAM_END refuses a cut-off stream, and avail_in == 0 refuses bytes left over after its
  // end.
  const bool ok = rc == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == size;
  inflateEnd(&stream);
  // Drops the spare byte. After a failure out may hold partial data, so the return value decides.
  out.resize(size);
  return ok;
}

}  // namespace

std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(u16_at(bytes, offset)) |
         (static_cast<std::uint32_t>(u16_at(bytes, offset + 2)) << 16);
}

std::uint32_t zip_crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    // zlib takes the length as uInt, so longer input goes in pieces; carrying crc along gives the
    // same result as one pass.
    const auto chunk = std::min<std::size_t>(bytes.size(), UINT_MAX);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(chunk));
    bytes.remove_prefix(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

// Works backwards from the end record to the central directory, then from each central record to
// its local header. Each offset is bounded before it is followed, and the first bad record rejects
// the whole archive. Entry data is not unpacked here; read_entry does that.
std::expected<ZipDirectory, ZipFailure> read_directory(std::string_view archive, ZipLimits limits) {
  using std::unexpected;
  const std::size_t size = archive.size();
  if (size > limits.max_archive_bytes) return unexpected(ZipFailure::TooLarge);
  if (size < kEndRecordSize) return unexpected(ZipFailure::Invalid);
  // The end record must be the last 22 bytes; there is no search for it. An archive comment or
  // appended bytes therefore make the archive invalid.
  const std::size_t end_offset = size - kEndRecordSize;
  if (u32_at(archive, end_offset) != kEndOfCentralDirectory || u16_at(archive, size - 2) != 0) {
    return unexpected(ZipFailure::Invalid);
  }
  // The ZIP64 locator is 20 bytes long and stands directly before the 22-byte end record, hence
  // 42.
  if (size >= 42 && u32_at(archive, size - 42) == kZip64Locator) return unexpected(ZipFailure::Unsupported);

  const std::uint16_t disk = u16_at(archive, end_offset + 4);
  const std::uint16_t central_disk = u16_at(archive, end_offset + 6);
  const std::uint16_t entries_here = u16_at(archive, end_offset + 8);
  const std::uint16_t total = u16_at(archive, end_offset + 10);
  const std::uint32_t central_size = u32_at(archive, end_offset + 12);
  const std::uint32_t central_offset = u32_at(archive, end_offset + 16);
  // All ones in these fields mean that the real value is in a ZIP64 record.
  if (total == 0xFFFF || central_size == 0xFFFFFFFF || central_offset == 0xFFFFFFFF) {
    return unexpected(ZipFailure::Unsupported);
  }
  if (entries_here != total || disk != 0 || central_disk != 0) return unexpected(ZipFailure::Unsupported);
  if (total > limits.max_entries) return unexpected(ZipFailure::TooManyEntries);
  // The directory must end exactly where the end record starts. The sum is 64 bits wide, so
  // 0xFFFFFFF0 + 0x20 cannot wrap to a small number. Past this point central_offset is known to
  // lie within the archive.
  if (static_cast<std::uint64_t>(central_offset) + central_size != end_offset)
    return unexpected(ZipFailure::Invalid);

  std::vector<ZipEntry> entries;
  entries.reserve(total);
  std::size_t pos = central_offset;
  for (std::uint16_t n = 0; n < total; ++n) {
    if (pos + kCentralFixedSize > end_offset || u32_at(archive, pos) != kCentralRecord) {
      return unexpected(ZipFailure::Invalid);
    }
    ZipEntry entry;
    entry.flags = u16_at(archive, pos + 8);
    entry.method = u16_at(archive, pos + 10);
    entry.crc32 = u32_at(archive, pos + 16);
    entry.compressed_size = u32_at(archive, pos + 20);
    entry.uncompressed_size = u32_at(archive, pos + 24);
    const std::size_t name_length = u16_at(archive, pos + 28);
    const std::size_t extra_length = u16_at(archive, pos + 30);
    const std::size_t comment_length = u16_at(archive, pos + 32);
    const std::uint16_t entry_disk = u16_at(archive, pos + 34);
    entry.external_attributes = u32_at(archive, pos + 38);
    const std::uint32_t local_offset = u32_at(archive, pos + 42);
    const std::size_t record_end = pos + kCentralFixedSize + name_length + extra_length + comment_length;
    if (record_end > end_offset) return unexpected(ZipFailure::Invalid);
    entry.name.assign(archive.substr(pos + kCentralFixedSize, name_length));

    // Bit 0, which marks encryption, is outside the allowed set and is refused with the rest.
    if ((entry.flags & ~kAllowedFlags) != 0) return unexpected(ZipFailure::Unsupported);
    // 0 is stored, 8 is DEFLATE; read_entry handles the same two.
    if (entry.method != 0 && entry.method != 8) return unexpected(ZipFailure::Unsupported);
    if (entry_disk != 0) return unexpected(ZipFailure::Unsupported);
    if (entry.compressed_size == 0xFFFFFFFF || entry.uncompressed_size == 0xFFFFFFFF ||
        local_offset == 0xFFFFFFFF) {
      return unexpected(ZipFailure::Unsupported);
    }

    // The local header must lie wholly before the central directory, and this is tested before its
    // signature is read.
    if (static_cast<std::uint64_t>(local_offset) + kLocalFixedSize > central_offset ||
        u32_at(archive, local_offset) != kLocalHeader) {
      return unexpected(ZipFailure::Invalid);
    }
    entry.local_header_end = local_offset + kLocalFixedSize;
    entry.local_name_length = u16_at(archive, local_offset + 26);
    const std::size_t local_extra = u16_at(archive, local_offset + 28);
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the data start must come from here. Sizes and CRC-32 come from the central record,
    // because with a data descriptor the local fields may be zero.
    entry.data_start = entry.local_header_end + entry.local_name_length + local_extra;
    if (static_cast<std::uint64_t>(entry.data_start) + entry.compressed_size > central_offset) {
      return unexpected(ZipFailure::Invalid);
    }
    entries.push_back(std::move(entry));
    pos = record_end;
  }
  // The counted records must fill the directory exactly; spare bytes after the last one are
  // refused.
  if (pos != end_offset) return unexpected(ZipFailure::Invalid);
  return ZipDirectory(archive, std::move(entries));
}

std::expected<std::string, ZipFailure> ZipDirectory::read_entry(const ZipEntry& entry,
                                                                std::size_t max_uncompressed) const {
  using std::unexpected;
  // Tested on the declared size before any output is allocated. inflate_exact then holds the
  // stream to that size, so a small entry cannot expand beyond the limit.
  if (entry.uncompressed_size > max_uncompressed) return unexpected(ZipFailure::EntryTooLarge);
  // The first test keeps the subtraction from wrapping below zero, and subtracting avoids a sum
  // that could overflow.
  if (entry.data_start > archive_.size() || archive_.size() - entry.data_start < entry.compressed_size) {
    return unexpected(ZipFailure::Invalid);
  }
  const auto data = archive_.substr(entry.data_start, entry.compressed_size);
  std::string out;
  if (entry.method == 0) {
    // Stored data is its own output, so the two sizes must agree.
    if (entry.compressed_size != entry.uncompressed_size) return unexpected(ZipFailure::Invalid);
    out.assign(data);
  } else if (entry.method == 8) {
    if (!inflate_exact(data, entry.uncompressed_size, out)) return unexpected(ZipFailure::Invalid);
  } else {
    return unexpected(ZipFailure::Invalid);
  }
  // The CRC-32 covers the uncompressed bytes, so one check serves both methods.
  if (zip_crc32(out) != entry.crc32) return unexpected(ZipFailure::Invalid);
  return out;
}

}  // namespace mirbex::package
