#include "data_folder_guard/guarded_tops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "data_folder_guard/mount_table.hpp"
#include "inotify_watcher.hpp"
#include "log.hpp"
#include "mirbex/common/async/thread_name.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/path_safety.hpp"

namespace mirbex::file::detail {

namespace fs = std::filesystem;

namespace {

// What changes a folder's entries: a name made (a file, a link, a folder, a
// hard link), removed, or renamed away or into it.
constexpr std::uint32_t kEntryNotices = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;
constexpr std::uint32_t kBcachefsMagic = 0xca451a4e;

// Whether the kernel gives notice of every change of the folder's entries:
// true on local file systems. A network file system changed from another
// machine, or one run in user space, may change without one.
bool notices_every_change(int dir) {
  struct statfs info {};
  if (::fstatfs(dir, &info) != 0) return false;
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsMagic:
    case kBcachefsMagic:
      return true;
    default:
      return false;
  }
}

// Said once a process: the guarded files are looked for by a listing at
// every check from then on, for this folder.
void warn_listing(const fs::path& folder, std::string_view why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  service_logger()->warn(
      "the data folder's guarded files are looked for by listing its top at every check folder={} reason={}",
      folder.string(), why);
}

}  // namespace

struct GuardedTops::Folder {
  Identity identity;
  common::UniqueFd dir;
  int watch = -1;
  bool stale = true;  // to be listed again before it answers
  // The guarded names at the top, each with the regular file it names, and
  // how many of those names each such file has.
  std::unordered_map<std::string, Identity> names;
  std::unordered_map<Identity, std::size_t, IdentityHash> files;
  // The guarded names at its top that are mount points, and what each of
  // those held before its mount covered it (when the record knew it).
  std::vector<std::string> mounted;
  std::unordered_map<std::string, Identity> covered;

  bool guards(const Identity& file) const {
    if (files.contains(file)) return true;
    return std::ranges::any_of(covered, [&](const auto& held) { return held.second == file; });
  }

  void set(const std::string& name, std::optional<Identity> file) {
    const auto found = names.find(name);
    if (found != names.end()) {
      const auto count = files.find(found->second);
      if (count != files.end() && --count->second == 0) files.erase(count);
      if (!file) {
        names.erase(found);
        return;
      }
      found->second = *file;
    } else {
      if (!file) return;
      names.emplace(name, *file);
    }
    ++files[*file];
  }
};

GuardedTops::GuardedTops(bool reader) : owner_(::getpid()), reader_(reader) {}

GuardedTops::~GuardedTops() {
  if (reader_thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    reader_thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  kept_.clear();
  if (notices_ >= 0) ::close(notices_);
  if (mounts_ >= 0) ::close(mounts_);
}

GuardedTops& GuardedTops::process() {
  // Never destroyed: checks may run on any thread until the process ends.
  static std::atomic<GuardedTops*> current{nullptr};
  GuardedTops* now = current.load(std::memory_order_acquire);
  while (now == nullptr || now->owner_ != ::getpid()) {
    // First use, or a forked child: the parent's record (and its lock) is
    // left as it was. Nothing of a record is made before its first check.
    auto* made = new GuardedTops(true);
    if (current.compare_exchange_strong(now, made, std::memory_order_acq_rel)) return *made;
    delete made;
  }
  return *now;
}

void GuardedTops::start_reader() {
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) return;
  try {
    reader_thread_ = std::thread([this] { read_notices(); });
  } catch (const std::system_error&) {
    // No thread: each check takes the notices itself.
    ::close(stop_);
    stop_ = -1;
  }
}

void GuardedTops::read_notices() {
  common::async::name_this_thread("mirbex-guard");
  for (;;) {
    pollfd waits[2] = {{notices_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    std::lock_guard lock(mutex_);
    if (!take_notices()) return;
  }
}

bool GuardedTops::take_notices() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(notices_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
      if ((notice->mask & IN_Q_OVERFLOW) != 0) {
        for (auto& folder : kept_) folder.stale = true;
        continue;
      }
      const auto found = by_watch_.find(notice->wd);
      if (found == by_watch_.end()) continue;
      if ((notice->mask & IN_IGNORED) != 0) {
        // The watch has gone (its folder removed, its file system unmounted).
        const auto folder = found->second;
        by_watch_.erase(found);
        folder->watch = -1;
        forget(folder);
        continue;
      }
      if (notice->len > 0 && !found->second->stale) look_again(*found->second, notice->name);
    }
  }
}

namespace {

// The guarded names at the top of the folder open as `dir` that are mount
// points in `table`: a mount there shows another file under the name.
std::vector<std::string> mounted_names(int dir, const std::vector<Mount>& table) {
  std::vector<std::string> names;
  std::error_code ec;
  const auto where = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
  if (ec) return names;
  for (const auto& mount : table) {
    if (mount.point == where || mount.point.parent_path() != where) continue;
    if (auto name = mount.point.filename().string(); is_guarded_name(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

void GuardedTops::take_mount_changes() {
  pollfd changed{mounts_, POLLPRI, 0};
  if (::poll(&changed, 1, 0) <= 0 || changed.revents == 0) return;
  // Mounts elsewhere change nothing here; one made or gone on a guarded
  // name at a kept folder's top has that folder listed again.
  const auto table = mount_table();
  for (auto& folder : kept_) {
    auto now = mounted_names(folder.dir.get(), table);
    if (!now.empty() || !folder.mounted.empty()) folder.stale = true;
    for (const auto& name : now) {
      // Newly covered: what the name held until now (the record is fresh
      // up to the notices just taken) stays guarded.
      if (std::ranges::find(folder.mounted, name) != folder.mounted.end()) continue;
      if (const auto held = folder.names.find(name); held != folder.names.end())
        folder.covered.insert_or_assign(name, held->second);
    }
    std::erase_if(folder.covered,
                  [&](const auto& held) { return std::ranges::find(now, held.first) == now.end(); });
    folder.mounted = std::move(now);
  }
}

void GuardedTops::forget(Folders::iterator at) {
  if (at->watch >= 0) {
    by_watch_.erase(at->watch);
    (void)::inotify_rm_watch(notices_, at->watch);
  }
  kept_.erase(at);
}

GuardedTops::Folder* GuardedTops::find_or_keep(int given, const Identity& identity) {
  for (auto at = kept_.begin(); at != kept_.end(); ++at) {
    if (at->identity != identity) continue;
    kept_.splice(kept_.begin(), kept_, at);
    return &kept_.front();
  }
  // Opened again: a descriptor of the record's own (its offset its own).
  common::UniqueFd dir(::openat(given, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return nullptr;
  const auto where = common::descriptor_path(dir.get());
  const fs::path folder = where ? *where : fs::path("(unknown)");
  struct stat st {};
  // Replaced since it was looked at: judged by a listing this time.
  if (::fstat(dir.get(), &st) != 0 || Identity{st.st_dev, st.st_ino} != identity) return nullptr;
  if (!notices_every_change(dir.get())) {
    warn_listing(folder, "its file system may change without notice");
    return nullptr;
  }
  // The watch is of the folder just opened, whatever its path names now.
  const std::string opened = "/proc/self/fd/" + std::to_string(dir.get());
  const int watch = ::inotify_add_watch(notices_, opened.c_str(), kEntryNotices);
  if (watch < 0) {
    if (errno != EMFILE && errno != ENFILE) warn_listing(folder, std::strerror(errno));
    return nullptr;
  }
  if (by_watch_.contains(watch)) return nullptr;
  // Folders removed since they were kept go first (the descriptor kept
  // holds a removed folder, so its watch stays), then the one used longest
  // ago beyond the bound.
  for (auto at = kept_.begin(); at != kept_.end();) {
    const auto next = std::next(at);
    struct stat kept {};
    if (::fstat(at->dir.get(), &kept) != 0 || kept.st_nlink == 0) forget(at);
    at = next;
  }
  while (kept_.size() >= kMaxFolders) forget(std::prev(kept_.end()));
  kept_.push_front(Folder{identity, std::move(dir), watch});
  by_watch_[watch] = kept_.begin();
  kept_.front().mounted = mounted_names(kept_.front().dir.get(), mount_table());
  return &kept_.front();
}

void GuardedTops::look_again(Folder& folder, const char* name) {
  if (!is_guarded_name(name)) return;
  struct stat st {};
  if (::fstatat(folder.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    folder.set(name, S_ISREG(st.st_mode) ? std::optional(Identity{st.st_dev, st.st_ino}) : std::nullopt);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    folder.set(name, std::nullopt);
  } else {
    folder.stale = true;
  }
}

bool GuardedTops::list(Folder& folder) {
  common::UniqueFd listed(::openat(folder.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return false;
  listed.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  ++listings_;
  folder.names.clear();
  folder.files.clear();
  folder.stale = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    look_again(folder, entry->d_name);
  }
  if (errno != 0) folder.stale = true;
  return !folder.stale;
}

std::optional<bool> GuardedTops::holds(const fs::path& folder, const struct stat& top, dev_t device,
                                       ino_t inode) {
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  return holds(dir.get(), top, device, inode);
}

std::optional<bool> GuardedTops::holds(int dir, const struct stat& top, dev_t device, ino_t inode) {
  std::lock_guard lock(mutex_);
  if (notices_ < 0) notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notices_ < 0) {
    // No instance left for the user, or no descriptor for the process: tried
    // again at the next check.
    const auto where = common::descriptor_path(dir);
    warn_listing(where ? *where : fs::path(), detail::inotify_init_error(errno));
    return std::nullopt;
  }
  if (mounts_ < 0) mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts_ < 0) return std::nullopt;
  if (reader_ && !reader_thread_.joinable() && stop_ < 0) start_reader();
  // Every change made before this check is in the queue by now.
  if (!take_notices()) return std::nullopt;
  take_mount_changes();
  Folder* kept = find_or_keep(dir, {top.st_dev, top.st_ino});
  if (kept == nullptr) return std::nullopt;
  if (kept->stale && !list(*kept)) return std::nullopt;
  return kept->guards({device, inode});
}

std::size_t GuardedTops::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

std::size_t GuardedTops::folders() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace mirbex::file::detail
