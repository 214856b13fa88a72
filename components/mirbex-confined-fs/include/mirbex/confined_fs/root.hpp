#pragma once
// An open, verified root folder and the read-only operations below it.
//
// Four rules keep every operation inside the root:
// - every component is opened relative to the handle of its parent without
//   following a link (openat2 confined below the parent with no links and no
//   mount crossing where the kernel has it, else openat with O_NOFOLLOW);
// - links are read and followed by the walk itself, never by the system,
//   at most 40 per resolve;
// - the walk holds the handles of the folders it went through, so ".." pops
//   a held handle and can never pop the root;
// - the final handle is verified afterwards against the root: same device,
//   same mount, and a real path below the root's.
//
// A mount point below the root is told by its device number or, where the
// kernel reports it (statx STATX_MNT_ID), its mount id: a bind mount of the
// same file system keeps the device number but not the mount id.
//
// Every operation is synchronous and blocking (callers run it on the
// blocking pool), writes nothing and closes every handle it opened before
// it returns.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/private_files.hpp"
#include "mirbex/confined_fs/refusal.hpp"
#include "mirbex/confined_fs/request_path.hpp"

struct __dirstream;

namespace mirbex::confined_fs {

inline constexpr std::uint32_t kMaxLinksPerResolve = 40;
inline constexpr std::uint32_t kMaxStepsPerOperation = 4096;
inline constexpr std::size_t kMaxHeldHandles = 64;
inline constexpr std::size_t kMaxLinkTargetBytes = 1024;
inline constexpr std::uint64_t kMaxReadFileBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kListingTimeLimit{10};

// What the walk keeps of a stat record.
struct Stat {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::optional<std::uint64_t> mount_id;  // where the kernel reports it

  bool is_dir() const;
  bool is_regular() const;
  bool is_link() const;
  // Seconds × 1000 + nanoseconds ÷ 1,000,000; none on overflow.
  std::optional<std::int64_t> modified_ms() const;
};

struct Resolved {
  Stat metadata;
  common::UniqueFd fd;
  bool is_dir = false;
};

enum class EntryKind : std::uint8_t { File = 0, Dir = 1, Other = 2 };

struct RawEntry {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;
  std::string name;
  EntryKind kind = EntryKind::Other;
};

struct Slice {
  std::optional<std::int64_t> modified_ms;
  std::string bytes;
  std::uint64_t offset = 0;  // where `bytes` begin in the file
  std::uint64_t size = 0;    // the file's size
  bool eof = false;          // `bytes` end at the end of the file
};

class Root {
 public:
  // Opens `real_path`, a folder's real path: refused (NotFound) when the
  // kernel's real path of the opened folder differs from it byte for byte,
  // so a root that is, or lies below, a link or was moved is never opened.
  static std::expected<Root, FsRefusal> open_verified(std::string_view real_path);

  // Resolves `components` below the root (".", ".." and empty components
  // are walked as such; links are followed within the root). `steps` counts
  // the opens and link reads of one operation and may be shared by several
  // calls: past 4096 every further step is refused.
  std::expected<Resolved, FsRefusal> resolve(std::span<const std::string> components,
                                             std::uint32_t& steps) const;

  // The entries of a folder in entry_order: list_until with a deadline 10
  // seconds away.
  std::expected<std::vector<RawEntry>, FsRefusal> list(const RequestPath& path) const;
  std::expected<std::vector<RawEntry>, FsRefusal> list_until(
      const RequestPath& path, std::chrono::steady_clock::time_point deadline) const;

  // At most `max` bytes of a file of at most 4 MiB, from `offset`.
  std::expected<Slice, FsRefusal> read(const RequestPath& path, std::uint64_t offset,
                                       std::uint32_t max) const;

  const std::vector<std::string>& components() const { return components_; }
  std::uint64_t dev() const { return dev_; }
  int fd() const { return fd_.get(); }

 private:
  Root(std::vector<std::string> components, std::uint64_t dev, std::optional<std::uint64_t> mount_id,
       common::UniqueFd fd)
      : components_(std::move(components)), dev_(dev), mount_id_(mount_id), fd_(std::move(fd)) {}

  // Whether `st` lies on the root's file system and mount.
  bool same_mount(const Stat& st) const;

  std::vector<std::string> components_;
  std::uint64_t dev_ = 0;
  std::optional<std::uint64_t> mount_id_;
  common::UniqueFd fd_;
};

// Opens `name` (one component, no "/") relative to the folder `dir_fd` with
// `flags` (O_NOFOLLOW and O_CLOEXEC are added); the error number of a
// failure (EXDEV for a mount point where the kernel refuses to cross).
std::expected<common::UniqueFd, int> open_at(int dir_fd, std::string_view name, int flags);

// A stat record of `fd` itself, or of `name` relative to it without
// following a link (`name` empty: the handle); the error number of a failure.
std::expected<Stat, int> stat_at(int fd, std::string_view name);

// An open stream of a resolved folder, closed when it goes.
class DirStream {
 public:
  // Opens "." below `dir_fd` afresh and checks it is the same folder (by
  // device and inode) before streaming it.
  static std::expected<DirStream, FsRefusal> open(int dir_fd, std::uint64_t dev, std::uint64_t ino);

  DirStream(DirStream&& other) noexcept;
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  // The next name; none at the end; the refusal of a read error.
  std::expected<std::optional<std::string_view>, FsRefusal> next();

 private:
  explicit DirStream(::__dirstream* dir) : dir_(dir) {}
  ::__dirstream* dir_ = nullptr;
};

// Reads at most `max` bytes from `offset` of the open file `fd` whose stat
// record is `st`.
std::expected<Slice, FsRefusal> slice_of(int fd, const Stat& st, std::uint64_t offset, std::uint32_t max);

}  // namespace mirbex::confined_fs
