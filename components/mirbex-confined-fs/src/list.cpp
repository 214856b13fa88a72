/*
 * Turns a folder below the root into a sorted list of entries. The path is resolved to a verified
 * handle, a second handle on the same folder feeds the directory stream, and each well-spelled
 * name is examined relative to the first handle. One step counter runs through the folder's own
 * resolve and the links followed for its entries, so a folder full of links has a single allowance
 * of 4096 steps. A stream error or a passed deadline discards what was gathered.
 */
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "mirbex/common/text.hpp"
#include "mirbex/confined_fs/order.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "probe.hpp"

namespace mirbex::confined_fs {

std::expected<DirStream, FsRefusal> DirStream::open(int dir_fd, std::uint64_t dev, std::uint64_t ino) {
  // A fresh open gets its own directory position; a duplicate of dir_fd would share one with it.
  auto fd = open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(refusal_of_errno(fd.error()));
  const auto st = stat_at(fd->get(), {});
  if (!st) return std::unexpected(refusal_of_errno(st.error()));
  if (st->dev != dev || st->ino != ino) return std::unexpected(FsRefusal::NotFound);
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::unexpected(refusal_of_errno(errno));
  // The stream owns the descriptor from here and closedir closes it; without the release it would
  // be closed twice. If fdopendir fails, fd still owns it.
  fd->release();
  return DirStream(dir);
}

DirStream::DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::expected<std::optional<std::string_view>, FsRefusal> DirStream::next() {
  // readdir returns null both at the end and on failure, and sets errno only on failure, so a
  // stale value must be cleared first.
  errno = 0;
  const dirent* entry = ::readdir(dir_);
  if (entry == nullptr) {
    if (errno == 0) return std::optional<std::string_view>{};
    return std::unexpected(refusal_of_errno(errno));
  }
  return std::optional<std::string_view>{std::string_view(entry->d_name)};
}

std::expected<std::vector<RawEntry>, FsRefusal> Root::list(const RequestPath& path) const {
  return list_until(path, std::chrono::steady_clock::now() + kListingTimeLimit);
}

std::expected<std::vector<RawEntry>, FsRefusal> Root::list_until(
    const RequestPath& path, std::chrono::steady_clock::time_point deadline) const {
  std::uint32_t steps = 0;
  auto dir = resolve(path.components, steps);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->is_dir) return std::unexpected(FsRefusal::NotFound);
  auto stream = DirStream::open(dir->fd.get(), dir->metadata.dev, dir->metadata.ino);
  if (!stream) return std::unexpected(stream.error());

  std::vector<RawEntry> entries;
  // The last element is a slot for the entry's name: for folder a/b and link c, the walk resolves
  // a/b/c from the root.
  std::vector<std::string> link_path = path.components;
  link_path.emplace_back();
  for (;;) {
    auto next = stream->next();
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) break;
    const std::string_view name = **next;
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(FsRefusal::Unavailable);
    if (!check_spelling(name) || name.starts_with('.')) continue;
    probe::hit(probe::Point::ListingEntry, name);

    RawEntry entry;
    entry.name = std::string(name);
    const auto st = stat_at(dir->fd.get(), name);
    if (!st) {
      // An entry removed since readdir is dropped; with another error it stays in the list as
      // Other.
      if (st.error() == ENOENT) continue;
    } else if (!same_mount(*st)) {
      // a mount point: listed, never described
    } else if (st->is_regular()) {
      entry.kind = EntryKind::File;
      entry.size = st->size;
      entry.modified_ms = st->modified_ms();
    } else if (st->is_dir()) {
      entry.kind = EntryKind::Dir;
      entry.modified_ms = st->modified_ms();
    } else if (st->is_link() && steps <= kMaxStepsPerOperation - 1) {
      link_path.back() = entry.name;
      // A link that leads nowhere allowed stays Other, without size or time.
      if (auto target = resolve(link_path, steps)) {
        entry.modified_ms = target->metadata.modified_ms();
        if (target->is_dir) {
          entry.kind = EntryKind::Dir;
        } else {
          entry.kind = EntryKind::File;
          entry.size = target->metadata.size;
        }
      }
    }
    entries.push_back(std::move(entry));
  }

  std::vector<std::pair<OrderKey, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The key views the name inside `entries`, so entries must stay unmoved until the sort is
    // done; afterwards only the index is used.
    keys.emplace_back(order_key(entries[i].kind != EntryKind::Dir, entries[i].name), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RawEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
  return sorted;
}

}  // namespace mirbex::confined_fs
