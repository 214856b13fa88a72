/*
 * Opens the root and walks paths below it one component at a time. resolve keeps a stack of open
 * folder handles and a queue of components still to walk: a folder is pushed on the stack, ".."
 * pops it, and a link's target goes to the front of the queue. Names are examined with stat_at and
 * opened with open_at, and what was opened is examined again, because the tree may change between
 * the two calls. The final handle is checked against the device, mount and components that
 * open_verified recorded for the root.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "probe.hpp"

namespace mirbex::confined_fs {

using common::UniqueFd;

namespace probe {

namespace {
std::atomic<Fn> installed_probe{nullptr};
std::atomic<void*> installed_probe_context{nullptr};
std::atomic<bool> plain_openat_only{false};
}  // namespace

void use_plain_openat(bool plain) { plain_openat_only.store(plain); }
bool plain_openat() { return plain_openat_only.load(std::memory_order_relaxed); }

void set(Fn fn, void* context) {
  // The context goes first, so a thread that sees the new function finds its context already
  // stored.
  installed_probe_context.store(context);
  installed_probe.store(fn);
}

void hit(Point point, std::string_view name) {
  if (const Fn fn = installed_probe.load(std::memory_order_acquire)) {
    fn(installed_probe_context.load(), point, name);
  }
}

}  // namespace probe

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
// Without O_DIRECTORY, as the last component may be a file. O_NONBLOCK keeps the open from waiting
// for a writer if a FIFO took the name's place.
constexpr int kFinalOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
// A lookup that raced a rename elsewhere on the file system is tried again
// this often before the plain single-name open is used.
constexpr int kOpenat2Retries = 8;

// "/a//b/" gives "a" and "b". The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_nonempty(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

std::expected<UniqueFd, FsRefusal> duplicate_handle(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(refusal_of_errno(errno));
  return UniqueFd(copy);
}

}  // namespace

bool Stat::is_dir() const { return S_ISDIR(mode); }
bool Stat::is_regular() const { return S_ISREG(mode); }
bool Stat::is_link() const { return S_ISLNK(mode); }

std::optional<std::int64_t> Stat::modified_ms() const {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(mtime_sec, std::int64_t{1000}, &ms)) return std::nullopt;
  // Times before 1970 work too: -1 s and 500,000,000 ns give -1000 + 500 = -500.
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(mtime_nsec / 1'000'000), &ms)) return std::nullopt;
  return ms;
}

std::expected<Stat, int> stat_at(int fd, std::string_view name) {
  const std::string owned(name);
  struct statx sx {};
  const int flags = name.empty() ? AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW : AT_SYMLINK_NOFOLLOW;
  if (::statx(fd, owned.c_str(), flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    return std::unexpected(errno);
  }
  Stat st;
  st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.ino = sx.stx_ino;
  st.mode = sx.stx_mode;
  st.size = sx.stx_size;
  st.mtime_sec = sx.stx_mtime.tv_sec;
  st.mtime_nsec = sx.stx_mtime.tv_nsec;
  // The kernel sets the mask bit only when it filled the field; otherwise the id stays empty and
  // same_mount goes by device alone.
  if ((sx.stx_mask & STATX_MNT_ID) != 0) st.mount_id = sx.stx_mnt_id;
  return st;
}

std::expected<UniqueFd, int> open_at(int dir_fd, std::string_view name, int flags) {
  // One plain component only: a slash would let the system walk several, and a zero byte would cut
  // the name at c_str().
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(EINVAL);
  }
  const std::string owned(name);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (common::has_openat2() && !probe::plain_openat()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    // After eight EAGAIN or EINTR results the plain openat below takes over. It still refuses a
    // link through O_NOFOLLOW but does not refuse a mount point; resolve catches that with
    // same_mount on the opened handle.
    for (int attempt = 0; attempt < kOpenat2Retries; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir_fd, owned.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno != EAGAIN && errno != EINTR) return std::unexpected(errno);
    }
  }
  for (;;) {
    const int fd = ::openat(dir_fd, owned.c_str(), flags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

bool Root::same_mount(const Stat& st) const {
  if (st.dev != dev_) return false;
  // An id missing on either side cannot be compared, so the equal device number decides.
  return !mount_id_ || !st.mount_id || *mount_id_ == *st.mount_id;
}

std::expected<Root, FsRefusal> Root::open_verified(std::string_view real_path) {
  if (real_path.find('\0') != std::string_view::npos) return std::unexpected(FsRefusal::NotFound);
  const std::string owned(real_path);
  UniqueFd fd(::open(owned.c_str(), kDirOpenFlags));
  if (!fd) return std::unexpected(refusal_of_errno(errno));
  const auto reported = real_path_of_handle(fd.get());
  // O_NOFOLLOW guards only the last component of the path; this comparison also catches a link in
  // an earlier one, and a trailing or doubled slash.
  if (!reported || *reported != real_path) return std::unexpected(FsRefusal::NotFound);
  const auto st = stat_at(fd.get(), {});
  if (!st) return std::unexpected(refusal_of_errno(st.error()));
  std::vector<std::string> components;
  for (const auto piece : split_nonempty(real_path)) components.emplace_back(piece);
  return Root(std::move(components), st->dev, st->mount_id, std::move(fd));
}

std::expected<Resolved, FsRefusal> Root::resolve(std::span<const std::string> components,
                                                 std::uint32_t& steps) const {
  std::vector<UniqueFd> stack;
  stack.reserve(8);
  {
    // The bottom of the stack is a duplicate, so the walk can close all its handles while fd_
    // stays open.
    auto bottom = duplicate_handle(fd_.get());
    if (!bottom) return std::unexpected(bottom.error());
    stack.push_back(std::move(*bottom));
  }
  std::deque<std::string> queue(components.begin(), components.end());
  std::uint32_t links = 0;
  UniqueFd final_fd;
  const auto steps_spent = [&steps] { return steps > kMaxStepsPerOperation - 1; };

  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // Only an empty queue makes a component the last: in "a/." the "a" is not, so it must be a
    // folder.
    const bool last = queue.empty();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Only the root's handle is left, so ".." would climb out of the root.
      if (stack.size() == 1) return std::unexpected(FsRefusal::NotFound);
      stack.pop_back();
      continue;
    }
    // Must follow the "." and ".." cases above. It applies to names from link targets as well as
    // to requested ones.
    if (name.starts_with('.')) return std::unexpected(FsRefusal::NotFound);
    if (name.find('\0') != std::string::npos) return std::unexpected(FsRefusal::NotFound);
    const int top = stack.back().get();
    const auto st = stat_at(top, name);
    if (!st) return std::unexpected(refusal_of_errno(st.error()));

    if (st->is_link()) {
      if (links >= kMaxLinksPerResolve) return std::unexpected(FsRefusal::NotFound);
      if (steps_spent()) return std::unexpected(FsRefusal::NotFound);
      ++links;
      ++steps;
      // One byte more than the limit: a result that fills all 1025 bytes shows a target longer
      // than 1024.
      char target[kMaxLinkTargetBytes + 1];
      const ssize_t n = ::readlinkat(top, name.c_str(), target, sizeof target);
      if (n < 0) {
        const int error = errno;
        // EINVAL means the name is no longer a link, so it was replaced after the stat.
        return std::unexpected(error == EINVAL ? FsRefusal::NotFound : refusal_of_errno(error));
      }
      if (static_cast<std::size_t>(n) == sizeof target) return std::unexpected(FsRefusal::NotFound);
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (!common::text::is_valid_utf8(text)) return std::unexpected(FsRefusal::NotFound);
      auto pieces = split_nonempty(text);
      std::size_t skip = 0;
      if (text.starts_with('/')) {
        // An absolute target must begin with the root's own components. With root /srv/a, the
        // target /srv/a/b/c skips two pieces, drops the stack to the root and goes on with b and
        // c. A relative target continues from the folder that holds the link.
        if (pieces.size() < components_.size()) return std::unexpected(FsRefusal::NotFound);
        for (std::size_t i = 0; i < components_.size(); ++i) {
          if (pieces[i] != components_[i]) return std::unexpected(FsRefusal::NotFound);
        }
        skip = components_.size();
        stack.resize(1);
      }
      // Pushed from last to first, so that b/c is walked as b, then c, ahead of what was still
      // queued.
      for (std::size_t i = pieces.size(); i > skip; --i) queue.emplace_front(pieces[i - 1]);
      continue;
    }

    if (!last) {
      // The root's handle counts too, so the stack never holds more than 64.
      if (!st->is_dir() || stack.size() > kMaxHeldHandles - 1 || steps_spent()) {
        return std::unexpected(FsRefusal::NotFound);
      }
      ++steps;
      probe::hit(probe::Point::BeforeOpen, name);
      auto opened = open_at(top, name, kDirOpenFlags);
      if (!opened) return std::unexpected(refusal_of_errno(opened.error()));
      // Examines the handle, not the name, which may have come to mean another folder since the
      // first stat.
      const auto held = stat_at(opened->get(), {});
      if (!held) return std::unexpected(refusal_of_errno(held.error()));
      if (!same_mount(*held)) return std::unexpected(FsRefusal::NotFound);
      stack.push_back(std::move(*opened));
      continue;
    }

    // Devices, sockets and FIFOs are refused before the open, since opening one can itself have
    // effects.
    if (!(st->is_dir() || st->is_regular()) || steps_spent()) return std::unexpected(FsRefusal::NotFound);
    ++steps;
    probe::hit(probe::Point::BeforeOpen, name);
    auto opened = open_at(top, name, kFinalOpenFlags);
    if (!opened) return std::unexpected(refusal_of_errno(opened.error()));
    final_fd = std::move(*opened);
  }

  // No last component was opened: the path was empty or ended in "." or "..", so the result is the
  // folder on top of the stack.
  if (!final_fd) {
    auto copy = duplicate_handle(stack.back().get());
    if (!copy) return std::unexpected(copy.error());
    final_fd = std::move(*copy);
  }
  stack.clear();

  const auto st = stat_at(final_fd.get(), {});
  if (!st) return std::unexpected(refusal_of_errno(st.error()));
  if (!(st->is_dir() || st->is_regular())) return std::unexpected(FsRefusal::NotFound);
  if (!same_mount(*st)) return std::unexpected(FsRefusal::NotFound);
  // A held handle follows its folder when that is moved, so a folder moved out of the root during
  // the walk shows up only in its real path.
  const auto real = real_path_of_handle(final_fd.get());
  if (!real) return std::unexpected(FsRefusal::NotFound);
  const auto pieces = split_nonempty(*real);
  if (pieces.size() < components_.size()) return std::unexpected(FsRefusal::NotFound);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i < components_.size()) {
      if (pieces[i] != components_[i]) return std::unexpected(FsRefusal::NotFound);
      continue;
    }
    // Names below the root must meet the rules of a request even when a link led there. The root
    // itself has no such pieces and passes.
    if (!common::text::is_valid_utf8(pieces[i]) || !check_spelling(pieces[i]) || pieces[i].starts_with('.')) {
      return std::unexpected(FsRefusal::NotFound);
    }
  }
  return Resolved{*st, std::move(final_fd), st->is_dir()};
}

}  // namespace mirbex::confined_fs
