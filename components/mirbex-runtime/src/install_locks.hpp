#pragma once
// The locks of the installers: a process-wide lock whose waiters are
// suspended coroutines, and (file_lock.hpp) an exclusive file lock that no
// thread waits on.

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <utility>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/runtime/file_lock.hpp"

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

}  // namespace mirbex::runtime
