#pragma once
// A fair asynchronous mutex: coroutines wait for it without blocking their
// thread, and get it in the order they asked for it.
//
//   Mutex lock;                               // outlives every guard
//   {
//     auto guard = co_await lock.lock();      // waits its turn
//     co_await write_both_files();            // may be held across co_await
//   }                                         // released when the guard goes
//   if (auto guard = lock.try_lock()) { ... } // only when nobody holds or waits
//
// - Fair: lock() takes a place in line and is granted the lock only when all
//   who asked before it have had it; try_lock() succeeds only when the lock
//   is free and nobody waits, so it never overtakes a waiter.
// - Cancellation: a waiter that is cancelled (operation_aborted) gives up its
//   place; the lock passes on to the next in line, also when the grant and
//   the cancellation met.
// - Release: the guard releases when dropped, moved over, or on release().
//   A guard abandoned in a destroyed coroutine frame releases as well.
// - There is no close: waiters wait until they get the lock or are
//   cancelled. A guard may outlive the mutex.
//
// Thread-safe: lock, try_lock and release may run on any threads. No thread
// lock is held while a coroutine waits.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

class Mutex {
 public:
  struct State;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases now; harmless when nothing is held.
    void release();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits its turn, then holds the lock until the guard goes.
  boost::asio::awaitable<Guard> lock();
  // The lock at once when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> try_lock();

  // Whether somebody holds the lock, and how many wait (for tests and
  // diagnostics).
  bool locked() const;
  std::size_t waiting() const;

 private:
  struct Place;
  // Shared with the guards and with the frames of waiting coroutines, so
  // that a frame destroyed late (its executor gone) touches nothing freed.
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::common::async
