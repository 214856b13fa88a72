#pragma once
// The assistant service's write gate: a fair asynchronous reader-writer lock
// that guards no data. Writes that must finish even when their request goes
// away hold it shared for their whole run; only shutdown takes it
// exclusively, to wait a bounded time for the writes under way. Once the
// shutdown waits, later shared takers wait behind it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace mirbex::assistant {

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

}  // namespace mirbex::assistant
