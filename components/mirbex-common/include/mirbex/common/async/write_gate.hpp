#pragma once
// A write gate: a fair asynchronous reader-writer lock that guards no data,
// for a service whose writes must finish even when their request goes away.
// Each such write holds the gate shared for its whole run; only shutdown
// takes it exclusively, to wait a bounded time for the writes under way.
//
//   auto hold = co_await gate->lock_shared();          // in each write
//   co_await write_files_and_rows();                   // runs to its end
//   ...
//   bool drained = co_await gate->drain_within(5s);    // at shutdown
//
// - Once a drain waits, later shared takers wait behind it (a stream of
//   writes cannot hold shutdown off), and go on when the drain ends.
// - drain_within takes the gate and releases it at once: it tells that the
//   writes under way ended (true) or that the time ran out first (false; the
//   shared holders then go on). A drain that is cancelled stops waiting and
//   lets the shared takers go on.
//
// Thread-safe: every call may run on any thread; a hold may be released on
// any thread. No thread lock is held while a coroutine waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace mirbex::common::async {

class WriteGate {
 public:
  struct State;

  // A shared hold; released when the value goes.
  class SharedHold {
   public:
    SharedHold() = default;
    explicit SharedHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    SharedHold(SharedHold&&) noexcept = default;
    SharedHold& operator=(SharedHold&& other) noexcept;
    ~SharedHold();

   private:
    void release();
    std::shared_ptr<State> state_;
  };

  WriteGate();

  // Waits while the gate is held, or asked for, exclusively.
  boost::asio::awaitable<SharedHold> lock_shared();
  // Takes the gate exclusively within `limit` and releases it at once; false
  // when the time ran out first (the shared holders then go on).
  boost::asio::awaitable<bool> drain_within(std::chrono::steady_clock::duration limit);
  // Shared holds, and exclusive takers waiting, right now (for tests and
  // diagnostics).
  std::size_t shared_holders() const;
  std::size_t exclusive_waiters() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::common::async
