#include "document_size.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace mirbex::office {

namespace {

constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kCentralRecord = 0x02014b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxComment = 0xffff;
// The most central directory bytes read: far beyond any office document's.
constexpr std::uint64_t kMaxDirectory = std::uint64_t{64} << 20;

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// `length` bytes at `offset`; fewer when the file ends first.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const auto n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> declared_unpacked_size(const std::string& path) {
  File file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kEndRecordSize) return std::nullopt;
  const std::uint64_t tail_start =
      size > kEndRecordSize + kMaxComment ? size - kEndRecordSize - kMaxComment : 0;
  auto tail = read_at(file.fd, tail_start, static_cast<std::size_t>(size - tail_start));
  if (!tail) return std::unexpected(tail.error());
  // The end record: the last signature whose comment reaches the file's end.
  std::optional<std::size_t> end;
  for (std::size_t at = tail->size() - kEndRecordSize + 1; at-- > 0;) {
    if (u32(*tail, at) == kEndRecord && at + kEndRecordSize + u16(*tail, at + 20) == tail->size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::nullopt;
  std::uint64_t entries = u16(*tail, *end + 10);
  std::uint64_t dir_size = u32(*tail, *end + 12);
  std::uint64_t dir_offset = u32(*tail, *end + 16);
  if (entries == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) {
    // ZIP64: the locator just before the end record names the larger record.
    if (*end < 20 || u32(*tail, *end - 20) != kZip64Locator) return std::nullopt;
    const std::uint64_t record_at = u64(*tail, *end - 20 + 8);
    auto record = read_at(file.fd, record_at, 56);
    if (!record) return std::unexpected(record.error());
    if (record->size() < 56 || u32(*record, 0) != kZip64EndRecord) return std::nullopt;
    entries = u64(*record, 32);
    dir_size = u64(*record, 40);
    dir_offset = u64(*record, 48);
  }
  if (dir_size > kMaxDirectory || dir_offset > size || dir_size > size - dir_offset) return std::nullopt;
  auto dir = read_at(file.fd, dir_offset, static_cast<std::size_t>(dir_size));
  if (!dir) return std::unexpected(dir.error());
  if (dir->size() != dir_size) return std::nullopt;
  std::uint64_t total = 0;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > dir->size() || u32(*dir, at) != kCentralRecord) return std::nullopt;
    std::uint64_t unpacked = u32(*dir, at + 24);
    const std::size_t name_length = u16(*dir, at + 28);
    const std::size_t extra_length = u16(*dir, at + 30);
    const std::size_t comment_length = u16(*dir, at + 32);
    const std::size_t extra_at = at + 46 + name_length;
    if (extra_at + extra_length + comment_length > dir->size()) return std::nullopt;
    if (unpacked == 0xffffffff) {
      // The ZIP64 extra field holds the real size first.
      for (std::size_t x = extra_at; x + 4 <= extra_at + extra_length;) {
        const std::uint16_t id = u16(*dir, x);
        const std::uint16_t length = u16(*dir, x + 2);
        if (id == 0x0001 && length >= 8 && x + 4 + 8 <= extra_at + extra_length) {
          unpacked = u64(*dir, x + 4);
          break;
        }
        x += 4 + length;
      }
    }
    total += unpacked;
    if (total < unpacked) return std::uint64_t{UINT64_MAX};  // past every cap
    at = extra_at + extra_length + comment_length;
  }
  return total;
}

std::optional<OfficeError> check_unpacked_size(const std::string& path, std::uint64_t cap) {
  auto declared = declared_unpacked_size(path);
  if (!declared)
    return OfficeError::conversion(fmt::format("failed to read the document: {}", declared.error()));
  if (*declared && **declared > cap)
    return OfficeError::conversion(fmt::format("the document unpacks to more than {} bytes", cap));
  return std::nullopt;
}

}  // namespace mirbex::office
