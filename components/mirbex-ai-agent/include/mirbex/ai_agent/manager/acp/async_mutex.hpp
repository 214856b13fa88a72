/*
 * A flag under a briefly held std::mutex says whether the lock is taken. Both lock and try_lock
 * set it and hand out a Guard, whose release clears it and wakes the waiters to compete for it
 * again, in no set order.
 */
#pragma once
// AsyncMutex: a mutual-exclusion lock that coroutines wait for without
// blocking their thread, and that can be tried without waiting. The guard
// releases it when dropped.

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::ai_agent::manager::acp {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      // Without this test a self-move would give up the lock.
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    // Null when nothing is held; otherwise the mutex must outlive the guard.
    AsyncMutex* owner_ = nullptr;
  };

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return std::optional<Guard>(std::in_place, this);
  }

  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      // Taken before held_ is tested, so that an unlock between the test and the wait is not
      // missed.
      const auto seen = waits_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (!held_) {
          held_ = true;
          break;
        }
      }
      co_await waits_.wait(seen);
    }
    co_return Guard(this);
  }

 private:
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    waits_.notify_all();
  }

  std::mutex mutex_;
  bool held_ = false;
  common::async::WaitSet waits_;
};

}  // namespace mirbex::ai_agent::manager::acp
