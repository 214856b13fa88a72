#include "mirbex/office/preview_document.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/id.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::office {

namespace {

std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Copies the whole of `from` (from its start) into `to`, at most `cap`
// bytes; the errno of a failure (EFBIG past the cap).
int copy_all(int from, int to, std::uint64_t cap) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t done = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    done += static_cast<std::uint64_t>(n);
    if (done > cap) return EFBIG;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(to, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      written += w;
    }
    at += n;
  }
}

// Whether the open files `a` and `b` hold the same bytes, each read whole
// from its start.
bool same_bytes(int a, int b) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> left(kChunk);
  std::vector<char> right(kChunk);
  // The bytes of `fd` at `at`, as many as there are up to the chunk.
  const auto read_at = [](int fd, std::vector<char>& into, off_t at) -> ssize_t {
    std::size_t got = 0;
    while (got < into.size()) {
      const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  for (off_t at = 0;;) {
    const ssize_t n = read_at(a, left, at);
    const ssize_t m = read_at(b, right, at);
    if (n < 0 || m < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_content(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

// Whether the times of `st` (the open file `fd`) lay before the tick
// `tick` read just before them: a write after that is stamped at `tick` or
// later, so it moves them. The file systems that stamp in nanoseconds from
// that clock are trusted to the tick; any other (a FAT disk keeps two
// seconds, and no change time of its own) only two seconds on.
bool settled_before(const struct stat& st, struct timespec tick, int fd) {
  struct statfs fs {};
  constexpr long kExact[] = {0xEF53 /* ext2-4 */, 0x01021994 /* tmpfs */, 0x9123683E /* btrfs */,
                             0x58465342 /* xfs */, 0xF2F52010 /* f2fs */};
  const bool exact =
      ::fstatfs(fd, &fs) == 0 && std::ranges::find(kExact, static_cast<long>(fs.f_type)) != std::end(kExact);
  if (!exact) tick.tv_sec -= 2;
  const auto before = [&](const struct timespec& t) {
    return t.tv_sec < tick.tv_sec || (t.tv_sec == tick.tv_sec && t.tv_nsec < tick.tv_nsec);
  };
  return before(st.st_mtim) && before(st.st_ctim);
}

// The events of the user's folder that may put another file under the
// document's name.
constexpr std::uint32_t kFollowed = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;

}  // namespace

PreviewDocument::PreviewDocument(const asio::any_io_executor& executor, Reopen reopen, Clock clock)
    : reopen_(std::move(reopen)),
      clock_(std::move(clock)),
      strand_(asio::make_strand(executor)),
      events_(strand_) {}

struct timespec PreviewDocument::coarse_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

PreviewDocument::~PreviewDocument() { remove_folder(); }

std::expected<std::shared_ptr<PreviewDocument>, PreviewDocument::Failure> PreviewDocument::make(
    const asio::any_io_executor& executor, const file::UserFile& opened, const fs::path& folder,
    Reopen reopen, Clock clock) {
  const common::UniqueFd& document = opened.fd;
  const fs::path& where = opened.path;
  auto made = std::make_shared<PreviewDocument>(executor, std::move(reopen), std::move(clock));
  made->name_ = where.filename().string();
  if (made->name_.empty() || made->name_ == "." || made->name_ == "..")
    return std::unexpected(Failure{false, "the document has no name to hand over"});
  const fs::path base = folder / kPreviewsFolder;
  if (auto dir = common::create_private_directories(base); !dir)
    return std::unexpected(Failure{false, "cannot create " + base.string() + ": " + dir.error().reason()});
  const common::UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(Failure{false, base.string() + " is not a private folder of the server's user"});
  std::string id;
  for (int attempt = 0;; ++attempt) {
    id = common::generate_short_id() + common::generate_short_id();
    if (::mkdirat(parent.get(), id.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 8)
      return std::unexpected(Failure{false, errno_text("cannot create a preview folder", errno)});
  }
  made->own_path_ = base / id;
  made->own_ =
      common::UniqueFd(::openat(parent.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made->own_)
    return std::unexpected(Failure{false, errno_text("cannot open the preview folder", errno)});
  made->tool_path_ = made->own_path_ / made->name_;
  if (auto put = made->put(document.get()); !put)
    return std::unexpected(Failure{false, std::move(put.error())});
  // The user's folder, watched as the folder that holds what was opened
  // (through its own descriptor: the watch is on that folder, whatever its
  // name names later).
  const fs::path holder = where.has_relative_path() ? where.parent_path() : where;
  const common::UniqueFd dir(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat doc {};
  struct stat held {};
  if (!dir || ::fstat(document.get(), &doc) != 0 ||
      ::fstatat(dir.get(), made->name_.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
      doc.st_dev != held.st_dev || doc.st_ino != held.st_ino)
    return std::unexpected(Failure{true, "the document changed while it was being opened"});
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events < 0) return std::unexpected(Failure{false, errno_text("cannot follow the document", errno)});
  made->events_.assign(events);
  made->events_fd_ = events;
  const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
  made->watch_ = ::inotify_add_watch(events, self.c_str(), kFollowed);
  if (made->watch_ < 0)
    return std::unexpected(Failure{false, errno_text("cannot follow the document", errno)});
  return made;
}

std::expected<void, std::string> PreviewDocument::put(int fd) {
  std::lock_guard lock(mutex_);
  if (removed_) return {};
  constexpr const char* kNext = ".next";
  ::unlinkat(own_.get(), kNext, 0);
  // The open file itself under a new name (through this process's link of
  // the descriptor, which names the open file, not a path).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::optional<Source> copied;
  if (::linkat(AT_FDCWD, self.c_str(), own_.get(), kNext, AT_SYMLINK_FOLLOW) != 0) {
    // Another file system: a private copy of its bytes, and what it was
    // copied from (the clock read first: a time stamped before this tick
    // is never stamped again by a later write).
    const struct timespec tick = clock_();
    struct stat before {};
    if (::fstat(fd, &before) != 0) return std::unexpected(errno_text("cannot read the document", errno));
    common::UniqueFd copy(
        ::openat(own_.get(), kNext, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return std::unexpected(errno_text("cannot create the preview's copy", errno));
    if (const int error = copy_all(fd, copy.get(), kMaxPreviewCopyBytes); error != 0) {
      ::unlinkat(own_.get(), kNext, 0);
      return std::unexpected(error == EFBIG
                                 ? "the document is larger than " + std::to_string(kMaxPreviewCopyBytes) +
                                       " bytes and lies on another file system than the data folder"
                                 : errno_text("cannot copy the document", error));
    }
    // Written to meanwhile: a copy, but not one to keep trusting.
    struct stat after {};
    const bool still = ::fstat(fd, &after) == 0 && same_content(before, after);
    copied = Source{before.st_dev,  before.st_ino,  before.st_size,
                    before.st_mtim, before.st_ctim, still && settled_before(before, tick, fd)};
  }
  if (::renameat(own_.get(), kNext, own_.get(), name_.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(own_.get(), kNext, 0);
    return std::unexpected(errno_text("cannot hand the document over", error));
  }
  copied_ = copied;
  return {};
}

PreviewDocument::Refresh PreviewDocument::refresh() {
  auto reopened = reopen_();
  if (!reopened) {
    // Folded: a name that keeps failing, or is switched in a loop, writes
    // one line and then a count, not one line an event.
    bool line = false;
    std::uint64_t since = 0;
    {
      std::lock_guard lock(mutex_);
      line = take_line(refusals_, since);
    }
    if (line && since == 0) {
      watch_logger()->info(
          "preview keeps what it read: the document's name no longer passes path={} reason={}",
          own_path_.string(), reopened.error());
    } else if (line) {
      watch_logger()->info("preview's document name refused again path={} times={} reason={}",
                           own_path_.string(), since, reopened.error());
    }
    return Refresh::Refused;
  }
  {
    std::lock_guard lock(mutex_);
    struct stat now {};
    if (::fstat(reopened->get(), &now) != 0) return Refresh::Failed;
    // The same file, written in place: the tool reads it already.
    struct stat handed {};
    if (!copied_ && ::fstatat(own_.get(), name_.c_str(), &handed, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == handed.st_dev && now.st_ino == handed.st_ino)
      return Refresh::Same;
    // A copy of this very file, which nothing wrote to since.
    if (copied_ && copied_->settled && copied_->device == now.st_dev && copied_->inode == now.st_ino &&
        copied_->size == now.st_size && same_time(copied_->modified, now.st_mtim) &&
        same_time(copied_->changed, now.st_ctim))
      return Refresh::Same;
    // A copy of the same bytes (a close that changed nothing while the
    // times could not tell, a save that wrote the same text): nothing is
    // copied, and the copy counts as taken from this file as it is now.
    if (copied_ && copied_->size == now.st_size) {
      const struct timespec tick = clock_();
      struct stat before {};
      const common::UniqueFd held(::openat(own_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (held && ::fstat(reopened->get(), &before) == 0 && before.st_size == now.st_size &&
          same_bytes(reopened->get(), held.get())) {
        struct stat after {};
        const bool still = ::fstat(reopened->get(), &after) == 0 && same_content(before, after);
        copied_ =
            Source{before.st_dev,  before.st_ino,  before.st_size,
                   before.st_mtim, before.st_ctim, still && settled_before(before, tick, reopened->get())};
        return Refresh::Same;
      }
    }
  }
  if (auto put_now = put(reopened->get()); !put_now) {
    bool line = false;
    std::uint64_t since = 0;
    {
      std::lock_guard lock(mutex_);
      line = take_line(failures_, since);
    }
    if (line && since == 0) {
      watch_logger()->warn("preview could not follow the document path={} error={}", own_path_.string(),
                           put_now.error());
    } else if (line) {
      watch_logger()->warn("preview could not follow the document again path={} times={} error={}",
                           own_path_.string(), since, put_now.error());
    }
    return Refresh::Failed;
  }
  return Refresh::Put;
}

asio::awaitable<void> PreviewDocument::follow(std::shared_ptr<PreviewDocument> self) {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto reading = self->events_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;
    bool ours = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // The watch was removed: close(), or the folder is gone.
      if ((event->mask & IN_IGNORED) != 0) co_return;
      if (event->len > 0 && std::string_view(event->name) == self->name_) ours = true;
      at += sizeof(inotify_event) + event->len;
    }
    if (!ours) continue;
    auto again = [&self] { (void)self->refresh(); };
    co_await common::async::run_blocking(again);
  }
}

bool PreviewDocument::take_line(Folded& folded, std::uint64_t& since) {
  const auto now = std::chrono::steady_clock::now();
  if (!folded.logged) {
    folded.logged = true;
    folded.last = now;
    since = 0;
    return true;
  }
  ++folded.since;
  if (now - folded.last < kFoldedLogWindow) return false;
  since = std::exchange(folded.since, 0);
  folded.last = now;
  return true;
}

void PreviewDocument::log_folded_counts() {
  std::uint64_t refused = 0;
  std::uint64_t failed = 0;
  {
    std::lock_guard lock(mutex_);
    refused = std::exchange(refusals_.since, 0);
    failed = std::exchange(failures_.since, 0);
  }
  if (refused > 0)
    watch_logger()->info("preview's document name refused again path={} times={}", own_path_.string(),
                         refused);
  if (failed > 0)
    watch_logger()->warn("preview could not follow the document again path={} times={}", own_path_.string(),
                         failed);
}

void PreviewDocument::close() {
  // Removing the watch wakes follow() (IN_IGNORED), which then ends; the
  // descriptor itself is closed with this object.
  if (events_fd_ >= 0 && watch_ >= 0) ::inotify_rm_watch(events_fd_, watch_);
  log_folded_counts();
  remove_folder();
}

void PreviewDocument::remove_folder() {
  std::lock_guard lock(mutex_);
  if (removed_ || own_path_.empty()) return;
  removed_ = true;
  std::error_code ec;
  fs::remove_all(own_path_, ec);
}

}  // namespace mirbex::office
