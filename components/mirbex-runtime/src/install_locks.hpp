#pragma once
// The locks of the installers: a process-wide lock whose waiters are
// suspended coroutines, and an exclusive file lock that no thread waits on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::runtime {

// A lock whose waiters are suspended coroutines, never blocked threads; a
// cancelled waiter leaves the queue, a holder's guard releases it (also when
// the holder is abandoned). Waiters are all woken and the first to retry wins.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  common::async::WaitSet waits_;
};

// An exclusive flock on a file (created 0600, never through a link), held
// while the value lives.
class FileLock {
 public:
  // Waits for the lock without holding a thread: a refused try calls
  // `on_wait` once and is retried every `poll`; cancelling the caller ends
  // the wait (the descriptor is closed).
  static boost::asio::awaitable<std::expected<FileLock, std::error_code>> acquire(
      std::filesystem::path path, std::function<void()> on_wait, std::chrono::milliseconds poll);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the locked descriptor up (its owner unlocks and closes it).
  int release() { return std::exchange(fd_, -1); }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mirbex::runtime
