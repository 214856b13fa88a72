#include "install_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/private_files.hpp"
#include "mirbex/runtime/file_lock.hpp"

namespace mirbex::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    this->~FileLock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

asio::awaitable<std::expected<FileLock, std::error_code>> FileLock::acquire(fs::path path,
                                                                            std::function<void()> on_wait,
                                                                            std::chrono::milliseconds poll) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = common::create_private_directories(path.parent_path()); !made)
      co_return std::unexpected(made.error().code());
  }
  auto opened = common::open_private_file(path, O_RDWR | O_CREAT);
  if (!opened) co_return std::unexpected(opened.error().code());
  const int fd = opened->release();
  // The lock owns the descriptor from here on; it unlocks nothing it does
  // not hold (LOCK_UN on an unlocked file is harmless).
  FileLock unlocked(fd);
  bool reported = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(unlocked);
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR && reported)
      co_return std::unexpected(std::error_code(err, std::system_category()));
    if (!reported) {
      reported = true;
      if (on_wait) on_wait();
      if (err != EWOULDBLOCK && err != EINTR) continue;  // one more try shows whether it lasts
    }
    // No thread waits on the lock: the task sleeps between tries.
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace mirbex::runtime
