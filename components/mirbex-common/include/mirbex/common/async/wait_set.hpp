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
//
// A waiter is never resumed into a context that has gone. When its
// executor's context shuts down (an io_context's destructor: a Runtime's
// end) while it waits, the context takes it out of the set and drops it
// there, as it drops every other frame still waiting in it: the coroutine
// never resumes, its frame ends (its task leaves its group, task_group.hpp).
// So a set may outlive the context of its waiters: waking or destroying it
// afterwards (a scheduler that a fixture drops after its runtime) touches
// nothing of that context. A wait begun on a context that has shut down is
// dropped at once. A waker on another thread (a child's end on the blocking
// pool) hands each waiter to its context and lets go of its copy of the
// waiter's executor under that context's presence (context_presence.hpp):
// the woken coroutine may end and its short-lived io_context be destroyed
// at once, and that destruction waits until the waker holds nothing of it.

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
  friend boost::asio::awaitable<std::size_t> wait_either(WaitSet& first, std::uint64_t first_seen,
                                                         WaitSet& second, std::uint64_t second_seen);
  friend boost::asio::awaitable<std::size_t> wait_any(WaitSet& first, std::uint64_t first_seen,
                                                      WaitSet& second, std::uint64_t second_seen,
                                                      WaitSet& third, std::uint64_t third_seen);
  friend boost::asio::awaitable<std::size_t> wait_any(WaitSet& first, std::uint64_t first_seen,
                                                      WaitSet& second, std::uint64_t second_seen,
                                                      WaitSet& third, std::uint64_t third_seen,
                                                      WaitSet& fourth, std::uint64_t fourth_seen);
  std::shared_ptr<State> state_;
};

// Completes once the epoch of `first` differs from `first_seen` (0) or that
// of `second` from `second_seen` (1), whichever comes first, and tells which
// one. The other side's wait is withdrawn without completing, so a race of
// two waits costs no exception (an `||` of two waits throws for the loser).
// Cancelling the whole wait ends it with asio::error::operation_aborted, as
// for wait().
boost::asio::awaitable<std::size_t> wait_either(WaitSet& first, std::uint64_t first_seen, WaitSet& second,
                                                std::uint64_t second_seen);
// The same for three sets (0, 1 or 2): the first to move on wins, the
// other two waits are withdrawn.
boost::asio::awaitable<std::size_t> wait_any(WaitSet& first, std::uint64_t first_seen, WaitSet& second,
                                             std::uint64_t second_seen, WaitSet& third,
                                             std::uint64_t third_seen);
// And for four (0 to 3): a loop with two inputs, its stop signal and a
// timer (alarm.hpp), say.
boost::asio::awaitable<std::size_t> wait_any(WaitSet& first, std::uint64_t first_seen, WaitSet& second,
                                             std::uint64_t second_seen, WaitSet& third,
                                             std::uint64_t third_seen, WaitSet& fourth,
                                             std::uint64_t fourth_seen);

// A manual-reset event: once set, every present and future wait completes.
class Event {
 public:
  void set();
  bool is_set() const noexcept;
  boost::asio::awaitable<void> wait();
  // Its set, for wait_either: the epoch is 0 until the event is set.
  WaitSet& waits() noexcept { return waits_; }

 private:
  WaitSet waits_;
};

}  // namespace mirbex::common::async
