/*
 * Watches paths, and folder trees where asked, through one inotify instance and passes what
 * happens to a handler. inotify reports nothing from below a watched folder's own entries, so
 * watch() places one watch per folder; run() reads the events and dispatch() decodes them, adding
 * watches for folders that appear later. by_wd_ and by_path_ tie kernel watch numbers to paths
 * under mutex_. A watch counts in held_ and in the shared budget, if there is one, and has to be
 * given back once, by whichever step drops it.
 */
#include "inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include "log.hpp"

namespace asio = boost::asio;

namespace mirbex::file::detail {

namespace {

constexpr std::uint32_t kMask = IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_MOVE_SELF;

// A rename within the watched folders arrives as two events, so it shows as Remove for the old
// path and Create for the new one. IN_ATTRIB falls through to Other.
WatchEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return WatchEvent::Kind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) return WatchEvent::Kind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return WatchEvent::Kind::Modify;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return WatchEvent::Kind::Access;
  return WatchEvent::Kind::Other;
}

}  // namespace

bool WatchBudget::take() {
  std::lock_guard lock(mutex_);
  if (left_ == 0) return false;
  --left_;
  return true;
}

void WatchBudget::give_back(std::size_t count) {
  std::lock_guard lock(mutex_);
  left_ += count;
}

std::size_t WatchBudget::left() const {
  std::lock_guard lock(mutex_);
  return left_;
}

std::string inotify_init_error(int error) {
  if (error != EMFILE) return std::strerror(error);
  // EMFILE stands for two limits, the process's descriptors and the user's inotify instances. If
  // another file can still be opened, it is the second.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return "no file descriptor is left for the process (Too many open files)";
  ::close(probe);
  return "no inotify instance is left for the server's user (fs.inotify.max_user_instances)";
}

std::expected<std::shared_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(Handler handler,
                                                                                   WatchLimits limits) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(inotify_init_error(errno));
  return std::shared_ptr<InotifyWatcher>(new InotifyWatcher(fd, std::move(handler), std::move(limits)));
}

// run() holds a shared_ptr to the watcher, so this does not happen while its loop is still going.
InotifyWatcher::~InotifyWatcher() {
  if (fd_ >= 0) ::close(fd_);
  if (limits_.shared) limits_.shared->give_back(held_);
}

bool InotifyWatcher::take_allowance() {
  std::lock_guard lock(mutex_);
  // The watcher's own limit is checked first, so a refusal here takes nothing from the shared
  // budget.
  if (held_ >= limits_.per_watcher) return false;
  if (limits_.shared && !limits_.shared->take()) return false;
  ++held_;
  return true;
}

// Locks mutex_ itself, so it must be called with the mutex free.
void InotifyWatcher::give_back(std::size_t count) {
  std::lock_guard lock(mutex_);
  held_ -= count;
  if (limits_.shared) limits_.shared->give_back(count);
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return by_wd_.size();
}

// The allowance is taken before the kernel is asked, so that threads adding at once cannot pass
// the limits together; it is returned if the watch fails or turns out not to be new.
std::expected<int, std::string> InotifyWatcher::add_one(const std::string& path, bool recursive) {
  if (!take_allowance()) return std::unexpected(std::string(kLimitText));
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_DONT_FOLLOW);
  if (wd < 0) {
    // Read before give_back(), whose calls could change errno.
    const std::string error = std::strerror(errno);
    give_back(1);
    return std::unexpected(error);
  }
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = by_wd_.contains(wd);  // the same folder again: no new watch
    by_wd_[wd] = Watch{path, recursive};
    by_path_[path] = wd;
  }
  // Adding the same folder twice takes held_ from 1 to 2 and back to 1, as the kernel returns the
  // existing watch number.
  if (known) give_back(1);
  return wd;
}

// Watches every folder it can reach below `dir`, but not `dir` itself, which the caller has added.
// With `report` set, entries other than folders are collected in `found`.
void InotifyWatcher::add_below(const std::string& dir, bool report, std::vector<std::string>& found) {
  // Nearest folders first, so that a watch cut short by the limits covers
  // the folders closest to its root.
  std::deque<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string current = std::move(pending.front());
    pending.pop_front();
    struct Closer {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> d(::opendir(current.c_str()));
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = current + "/" + e->d_name;
      struct stat st {};
      // lstat does not follow links, so a link to a folder counts as a plain entry and cannot lead
      // the walk out of the tree or round in a loop.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (auto wd = add_one(path, true); !wd) {
          // A limit ends the walk, with the watches placed so far kept; another error skips just
          // this folder.
          if (wd.error() == kLimitText) {
            service_logger()->warn("office watcher error: {} below {}; the folders beyond are not watched",
                                   kLimitText, dir);
            return;
          }
          service_logger()->warn("office watcher error: cannot watch {}: {}", path, wd.error());
          continue;
        }
        pending.push_back(path);
      } else if (report) {
        found.push_back(path);
      }
    }
  }
}

std::expected<void, std::string> InotifyWatcher::watch(const std::filesystem::path& path, bool recursive) {
  auto wd = add_one(path.native(), recursive);
  if (!wd) return std::unexpected(wd.error());
  if (recursive) {
    std::vector<std::string> ignored;
    add_below(path.native(), false, ignored);
  }
  return {};
}

void InotifyWatcher::unwatch(const std::filesystem::path& path) {
  int wd = -1;
  {
    std::lock_guard lock(mutex_);
    const auto it = by_path_.find(path.native());
    if (it == by_path_.end()) return;
    wd = it->second;
    // The entries go before the kernel watch does: the IN_IGNORED event that follows then finds
    // nothing in dispatch(), and the allowance is not given back twice.
    by_path_.erase(it);
    by_wd_.erase(wd);
  }
  ::inotify_rm_watch(fd_, wd);
  give_back(1);
}

void InotifyWatcher::unwatch_all() {
  std::map<int, Watch> removed;
  {
    std::lock_guard lock(mutex_);
    // Swapped out whole under the lock, so the count given back below is exactly the number of
    // entries removed here.
    removed.swap(by_wd_);
    by_path_.clear();
  }
  for (const auto& [wd, watch] : removed) ::inotify_rm_watch(fd_, wd);
  give_back(removed.size());
}

void InotifyWatcher::dispatch(const char* data, std::size_t size) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event header{};
    // Copied out because the byte buffer promises no alignment for the struct.
    std::memcpy(&header, data + at, sizeof header);
    const char* name = data + at + sizeof(inotify_event);
    // `len` is the space the name takes with its padding: a name field of 16 bytes puts the next
    // event 16 + 16 = 32 bytes on.
    at += sizeof(inotify_event) + header.len;
    // This event carries watch number -1 and belongs to no watch, so it is handled before the
    // lookup.
    if (header.mask & IN_Q_OVERFLOW) {
      service_logger()->warn("file watcher error: event queue overflowed");
      continue;
    }
    // A copy, so that the lock can be released before add_one(), which takes it again, and before
    // the handler runs.
    Watch watch;
    {
      std::lock_guard lock(mutex_);
      const auto it = by_wd_.find(header.wd);
      if (it == by_wd_.end()) continue;
      watch = it->second;
      // The kernel has dropped the watch, for example because the folder was deleted. The path
      // entry goes only if it still names this watch, since the path may have been watched anew
      // under another number.
      if (header.mask & IN_IGNORED) {
        if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == header.wd)
          by_path_.erase(p);
        by_wd_.erase(it);
        // Done by hand, as give_back() would lock mutex_ a second time.
        --held_;
        if (limits_.shared) limits_.shared->give_back(1);
        continue;
      }
    }
    const std::size_t name_length = header.len == 0 ? 0 : ::strnlen(name, header.len);
    WatchEvent event;
    event.kind = kind_of(header.mask);
    // An event without a name is about the watched path itself.
    event.paths.push_back(name_length == 0 ? watch.path : watch.path + "/" + std::string(name, name_length));
    std::vector<std::string> found;
    if (watch.recursive && name_length > 0 && (header.mask & IN_ISDIR) &&
        (header.mask & (IN_CREATE | IN_MOVED_TO))) {
      // The new folder is watched before it is listed; the other way round, a file made in between
      // would go unnoticed. A file may be reported twice instead.
      if (add_one(event.paths.front(), true)) add_below(event.paths.front(), true, found);
    }
    // The folder's own event goes out before those of the files found in it.
    handler_(event);
    for (auto& path : found) handler_(WatchEvent{WatchEvent::Kind::Create, {std::move(path)}});
  }
}

asio::awaitable<void> InotifyWatcher::run(std::shared_ptr<InotifyWatcher> self) {
  auto executor = co_await asio::this_coro::executor;
  // The loop reads through a descriptor of its own, closed when it ends; the
  // watcher's stays open for adding and removing watches.
  const int fd = ::fcntl(self->fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    service_logger()->warn("file watcher error: {}", std::strerror(errno));
    co_return;
  }
  asio::posix::stream_descriptor stream(executor, fd);
  // inotify hands out whole events only, and the largest takes 272 bytes with its name, so none is
  // split between two reads.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // A failed or cancelled read throws with use_awaitable, which ends the loop.
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    self->dispatch(buffer.data(), n);
  }
}

}  // namespace mirbex::file::detail
