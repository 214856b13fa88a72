// The streaming, deflating zip writer.

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "mirbex/package/zip.hpp"
#include "zip_fields.hpp"

namespace mirbex::package {

using detail::put_u16;
using detail::put_u32;

namespace {

// 20 means version 2.0 of the format, which DEFLATE needs.
constexpr std::uint16_t kVersionNeeded = 20;
// The high byte 3 names Unix as the host, which tells readers to take the upper half of the
// external attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint32_t kRegularFile644 = (0100644U) << 16;
// The largest value of the classic 32-bit size and offset fields.
constexpr std::uint64_t kClassicLimit = 0xFFFFFFFFULL;

// MS-DOS date and time of a UTC time; 1980-01-01 00:00 when it cannot be
// written that way.
std::pair<std::uint16_t, std::uint16_t> dos_time(std::int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  // tm_year counts from 1900, so the range is 1980 to 2107, all that the seven-bit year field can
  // hold. 0x21 is month 1 shifted by 5, plus day 1.
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 207) return {0, 0x21};
  // Seconds are kept in steps of two: 12:34:57 becomes 24576 + 1088 + 28 = 25692.
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // 2024-03-15 becomes 44 * 512 + 3 * 32 + 15 = 22639.
  const auto date =
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

}  // namespace

// Headers and data go straight to fd, while the central directory grows in memory until finish().
// Memory use thus follows the number and length of names, not the content.
struct ZipStreamWriter::State {
  int fd = -1;
  std::uint16_t time = 0;
  std::uint16_t date = 0x21;
  std::uint64_t offset = 0;  // bytes written so far
  std::string central;
  std::uint64_t entries = 0;
  // The transparent comparison lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> names;
  bool failed = false;
  // The open entry.
  bool open = false;
  std::string name;
  std::uint64_t header_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  z_stream z{};
  // True while z holds zlib memory that must be released.
  bool z_ready = false;

  // write may take only part of the bytes, so the loop goes on with the rest, and offset counts
  // what was really written. It starts from 0, so fd must be at the start of its file for the
  // recorded offsets to be right.
  std::expected<void, std::string> write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  std::expected<void, std::string> deflate_some(std::string_view input, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    // write() has already capped the total entry size at 32 bits, so the cast keeps the whole
    // length.
    z.avail_in = static_cast<uInt>(input.size());
    char out[65536];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      const int rc = ::deflate(&z, flush);
      // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as when the
      // previous round exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) return std::unexpected(std::string("deflate failed"));
      const std::size_t produced = sizeof out - z.avail_out;
      compressed += produced;
      if (compressed > kClassicLimit)
        return std::unexpected(std::string("entry too large for the zip format"));
      if (auto written = write_out(std::string_view(out, produced)); !written) return written;
      // When finishing, only Z_STREAM_END is the end. Otherwise unused room in the buffer shows
      // that all input was taken, while a full buffer may hide more output.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
    }
  }

  std::expected<void, std::string> close_entry() {
    if (!open) return {};
    // Cleared before the work, so a failed close is not tried again.
    open = false;
    auto done = deflate_some({}, Z_FINISH);
    ::deflateEnd(&z);
    // The stream is released on success and on failure alike; clearing this keeps the destructor
    // from ending it twice.
    z_ready = false;
    if (!done) return done;
    // The CRC-32 and sizes into the local header.
    std::string fields;
    put_u32(fields, crc);
    put_u32(fields, static_cast<std::uint32_t>(compressed));
    put_u32(fields, static_cast<std::uint32_t>(size));
    // The CRC-32 stands at byte 14, after the signature (4) and five 16-bit fields (10). pwrite
    // leaves the file position alone, so the next header still goes to the end; fd must be
    // seekable.
    if (::pwrite(fd, fields.data(), fields.size(), static_cast<off_t>(header_offset + 14)) !=
        static_cast<ssize_t>(fields.size()))
      return std::unexpected(std::string(std::strerror(errno)));
    put_u32(central, 0x02014b50);
    put_u16(central, kMadeByUnix);
    put_u16(central, kVersionNeeded);
    put_u16(central, 0x0800);  // names are UTF-8
    put_u16(central, 8);       // deflated
    put_u16(central, time);
    put_u16(central, date);
    put_u32(central, crc);
    put_u32(central, static_cast<std::uint32_t>(compressed));
    put_u32(central, static_cast<std::uint32_t>(size));
    put_u16(central, static_cast<std::uint16_t>(name.size()));
    put_u16(central, 0);  // extra
    put_u16(central, 0);  // comment
    put_u16(central, 0);  // disk
    put_u16(central, 0);  // internal attributes
    put_u32(central, kRegularFile644);
    // start_entry refused any offset over 32 bits, so nothing is cut off.
    put_u32(central, static_cast<std::uint32_t>(header_offset));
    central += name;
    return {};
  }
};

ZipStreamWriter::ZipStreamWriter(int fd, std::int64_t unix_seconds) : state_(new State) {
  state_->fd = fd;
  std::tie(state_->time, state_->date) = dos_time(unix_seconds);
}

// Neither finishes the archive nor closes fd, which stays with the caller. Without finish() the
// file has no central directory.
ZipStreamWriter::~ZipStreamWriter() {
  if (state_->z_ready) ::deflateEnd(&state_->z);
  delete state_;
}

std::expected<void, std::string> ZipStreamWriter::start_entry(std::string_view name) {
  State& s = *state_;
  if (s.failed) return std::unexpected(std::string("the writer failed before"));
  // The previous entry is closed before the new name is checked. A name that is too long or a
  // duplicate does not set failed, so the caller can go on with another name.
  if (auto closed = s.close_entry(); !closed) {
    s.failed = true;
    return closed;
  }
  if (name.size() > 0xFFFF) return std::unexpected(std::string("entry name too long"));
  if (s.names.contains(name)) return std::unexpected("duplicate entry name '" + std::string(name) + "'");
  if (s.entries >= 0xFFFF || s.offset > kClassicLimit)
    return std::unexpected(std::string("too many entries"));
  s.names.emplace(name);
  s.name = std::string(name);
  s.header_offset = s.offset;
  s.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  s.size = 0;
  s.compressed = 0;
  std::string header;
  put_u32(header, 0x04034b50);
  put_u16(header, kVersionNeeded);
  put_u16(header, 0x0800);
  put_u16(header, 8);
  put_u16(header, s.time);
  put_u16(header, s.date);
  put_u32(header, 0);  // CRC-32, sizes: filled in at the end of the entry
  put_u32(header, 0);
  put_u32(header, 0);
  put_u16(header, static_cast<std::uint16_t>(name.size()));
  put_u16(header, 0);
  header += name;
  if (auto written = s.write_out(header); !written) {
    s.failed = true;
    return written;
  }
  s.z = z_stream{};
  if (::deflateInit2(&s.z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("deflate failed to start"));
  s.z_ready = true;
  s.open = true;
  ++s.entries;
  return {};
}

std::expected<void, std::string> ZipStreamWriter::write(std::string_view bytes) {
  State& s = *state_;
  if (!s.open || s.failed) return std::unexpected(std::string("no entry is open"));
  s.size += bytes.size();
  if (s.size > kClassicLimit) {
    s.failed = true;
    return std::unexpected(std::string("entry too large for the zip format"));
  }
  // Runs over the uncompressed bytes and continues from the last call, so the result does not
  // depend on how the content is split.
  s.crc = static_cast<std::uint32_t>(
      ::crc32_z(s.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  auto done = s.deflate_some(bytes, Z_NO_FLUSH);
  // Part of the output may already be in the file, so the writer refuses further work.
  if (!done) s.failed = true;
  return done;
}

// Must be the last call. With no entries it writes just the 22-byte end record.
std::expected<void, std::string> ZipStreamWriter::finish() {
  State& s = *state_;
  if (s.failed) return std::unexpected(std::string("the writer failed before"));
  if (auto closed = s.close_entry(); !closed) return closed;
  // offset is still the start of the central directory here, because the directory has not been
  // written yet.
  if (s.offset > kClassicLimit || s.central.size() > kClassicLimit)
    return std::unexpected(std::string("archive too large for the zip format"));
  std::string end = s.central;
  put_u32(end, 0x06054b50);
  put_u16(end, 0);
  put_u16(end, 0);
  // start_entry stops at 65535 entries, so the count fits.
  put_u16(end, static_cast<std::uint16_t>(s.entries));
  put_u16(end, static_cast<std::uint16_t>(s.entries));
  put_u32(end, static_cast<std::uint32_t>(s.central.size()));
  put_u32(end, static_cast<std::uint32_t>(s.offset));
  put_u16(end, 0);
  return s.write_out(end);
}

}  // namespace mirbex::package
