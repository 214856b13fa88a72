#pragma once
// A thread-safe set of coroutines waiting for "something changed".
//
// The waker bumps an epoch counter and resumes every waiter; a waiter reads
// the epoch BEFORE it checks its own condition and then waits for the epoch to
// move on, so a wake-up between the check and the wait is never lost:
//
//   for (;;) {
//     auto seen = waits.epoch();
//     if (ready()) break;          // under the caller's own lock
//     co_await waits.wait(seen);   // returns at once if the epoch moved
//   }
//
// No lock is held while a waiter is suspended. A waiting coroutine is resumed
// on its own executor. A cancelled wait ends with asio::error::operation_aborted
// (thrown by use_awaitable). Cancellation must be emitted on the waiter's
// executor, as for every Asio operation.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mirbex::common::async {

class WaitSet {
 public:
  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  std::uint64_t epoch() const noexcept;
  // Moves the epoch on and resumes every current waiter.
  void notify_all();
  // Coroutines suspended in wait() right now (for tests and diagnostics).
  std::size_t waiting() const;
  // Completes once the epoch differs from `seen`.
  boost::asio::awaitable<void> wait(std::uint64_t seen);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A manual-reset event: once set, every present and future wait completes.
class Event {
 public:
  void set();
  bool is_set() const noexcept;
  boost::asio::awaitable<void> wait();

 private:
  WaitSet waits_;
};

}  // namespace mirbex::common::async
