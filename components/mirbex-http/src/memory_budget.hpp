#pragma once
// One byte budget for the request bodies and WebSocket messages that all
// connections of a server hold in memory at once. A reader reserves bytes
// before it reads them; while the budget is spent it waits, reading nothing,
// until another hold shrinks or its deadline passes.
//
//   MemoryHold hold(budget);
//   if (!co_await hold.grow_to(length, deadline)) { /* still no room at the deadline */ }
//   ... read up to `length` bytes ...
//   hold.release();  // also done by the destructor
//
// A hold that is the only one may grow past the budget, so a single body
// larger than the budget is read when nothing else is held.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::http::detail {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // Bytes reserved by all holds.
  std::size_t in_use() const { return used_.load(); }
  // Holds waiting for room right now.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  friend class MemoryHold;
  // Takes `bytes` for a hold that already has `own`; false when they do not fit.
  bool try_take(std::size_t bytes, std::size_t own);
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};
  common::async::WaitSet freed_;
};

class MemoryHold {
 public:
  explicit MemoryHold(MemoryBudget& budget) : budget_(budget) {}
  ~MemoryHold() { release(); }
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  std::size_t size() const { return held_; }
  // Raises the hold to `bytes` (nothing to do when it is that large already).
  // False when the budget had no room before `deadline`; the hold is then
  // unchanged.
  boost::asio::awaitable<bool> grow_to(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  // Without waiting: false when there is no room now.
  bool try_grow_to(std::size_t bytes);
  void release();

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace mirbex::http::detail
