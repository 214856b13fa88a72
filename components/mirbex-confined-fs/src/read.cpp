/*
 * Reads one slice of a regular file by position from the verified handle that resolve returns,
 * with size and time from the stat record of that same resolve.
 */
#include <unistd.h>

#include <cerrno>

#include "mirbex/confined_fs/root.hpp"

namespace mirbex::confined_fs {

std::expected<Slice, FsRefusal> slice_of(int fd, const Stat& st, std::uint64_t offset, std::uint32_t max) {
  Slice slice;
  slice.modified_ms = st.modified_ms();
  slice.size = st.size;
  if (st.size > kMaxReadFileBytes) return std::unexpected(FsRefusal::TooLarge);
  // An offset at or past the end is no failure: 500 in a 300-byte file gives an empty slice at 300
  // with eof set.
  if (offset >= st.size) {
    slice.offset = st.size;
    slice.eof = true;
    return slice;
  }
  slice.offset = offset;
  const std::uint64_t count = std::min<std::uint64_t>(st.size - offset, max);
  slice.bytes.resize(count);
  std::uint64_t got = 0;
  while (got < count) {
    // pread may return fewer bytes than asked, so each round continues at offset + got.
    const ssize_t n = ::pread(fd, slice.bytes.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsRefusal::Unavailable);
    }
    // The file shrank since its stat record was taken; the slice keeps what arrived.
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  slice.bytes.resize(got);
  slice.eof = offset + got == st.size;
  return slice;
}

std::expected<Slice, FsRefusal> Root::read(const RequestPath& path, std::uint64_t offset,
                                           std::uint32_t max) const {
  std::uint32_t steps = 0;
  auto file = resolve(path.components, steps);
  if (!file) return std::unexpected(file.error());
  if (file->is_dir) return std::unexpected(FsRefusal::NotFound);
  return slice_of(file->fd.get(), file->metadata, offset, max);
}

}  // namespace mirbex::confined_fs
