#pragma once
// A one-permit notification: wakes a coroutine that waits for work, and
// keeps one wake for a coroutine that is busy when it comes.
//
//   Notify wake;
//   // worker                                // anyone, any thread
//   for (;;) {                               wake.notify_one();
//     co_await wake.notified();
//     drain_the_queue();
//   }
//
// - One permit: notify_one() stores a permit when none is stored; notified()
//   takes the stored permit and returns at once, or waits for the next
//   notify_one(). Several notifications before a wait collapse into one, so
//   the waiter must drain all pending work after each wake.
// - With several waiters each permit wakes exactly one of them.
// - Cancellation: a cancelled wait ends with operation_aborted and takes no
//   permit; a permit it did not take stays for the next wait.
//
// Thread-safe: notify_one and notified may run on any threads.

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

class Notify {
 public:
  void notify_one();
  // Waits for a permit and takes it.
  boost::asio::awaitable<void> notified();
  // Takes a stored permit without waiting; false when none was stored.
  bool try_take();
  // For a consumer that races this with other waits (wait_either,
  // wait_any): read `waits().epoch()` before try_take(), then wait for it
  // to move on. Every notify_one() moves it on.
  WaitSet& waits() noexcept { return waits_; }

 private:
  std::mutex mutex_;
  bool permit_ = false;  // guarded by mutex_
  WaitSet waits_;
};

}  // namespace mirbex::common::async
