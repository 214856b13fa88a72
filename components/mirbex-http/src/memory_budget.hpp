#pragma once
// One byte budget for the request bodies and WebSocket messages that all
// connections of a server hold in memory at once. A reader reserves bytes
// before it reads them; while there is no room it waits, reading nothing,
// until another hold shrinks or its deadline passes.
//
//   MemoryHold hold(budget);
//   const bool room = co_await hold.grow_to(length, deadline);
//   if (!room) { /* still no room at the deadline */ }
//   ... read up to `length` bytes ...
//   hold.release();  // also done by the destructor
//
// Two rules keep a few large readers from starving the others:
// - Small holds (at most kSmallHold bytes: an ordinary JSON body or
//   message) never wait for large ones: holds that grow past kSmallHold
//   leave an eighth of the budget (the reserve) to small holds.
// - A large hold may take at most a fair share of what large holds may use:
//   that pool divided by the number of large holds, itself included. A hold
//   took its share when it grew; later holds lower the share of growing on,
//   they take nothing back.
// The only large hold, while small holds keep within the reserve, may grow
// past the budget, so a single body larger than the budget is read when no
// other large one is held.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::http::detail {

inline constexpr std::size_t kSmallHold = 64 * 1024;
inline constexpr std::size_t kGrowthStep = 8 * 1024 * 1024;

// The next size of a hold that grows as data arrives: `first`, then doubling
// up to kGrowthStep, then by kGrowthStep at a time (a large hold reserves
// little more than it fills), never past `limit`.
inline std::size_t next_hold_size(std::size_t held, std::size_t first, std::size_t limit) {
  const std::size_t next = held < first ? first : held + (held < kGrowthStep ? held : kGrowthStep);
  return next < limit ? next : limit;
}

class MemoryBudget {
 public:
  // `on_large_release` runs (outside the budget's lock) whenever a hold
  // larger than kSmallHold is released.
  explicit MemoryBudget(std::size_t limit, std::function<void()> on_large_release = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // Bytes that large holds may use together (the limit less the reserve).
  std::size_t large_pool() const { return pool_; }
  // Bytes reserved by all holds.
  std::size_t in_use() const;
  // Holds larger than kSmallHold right now.
  std::size_t large_holds() const;
  // Holds waiting for room right now.
  std::size_t waiting() const;

 private:
  friend class MemoryHold;
  // Raises a hold of `held` bytes (`large`: counted as a large hold) to at
  // most `wanted` and at least `least` bytes; the new size, or 0 when not
  // even `least` fits now.
  std::size_t try_take(std::size_t held, bool& large, std::size_t least, std::size_t wanted);
  void give_back(std::size_t held, bool large);

  const std::size_t limit_;
  const std::size_t pool_;
  const std::function<void()> on_large_release_;
  mutable std::mutex mutex_;
  std::size_t small_used_ = 0;  // bytes of holds of at most kSmallHold
  std::size_t large_used_ = 0;  // bytes of larger holds
  std::size_t large_count_ = 0;
  std::size_t waiting_ = 0;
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
  // Raises the hold to at least `least` bytes, and up to `wanted` where the
  // budget has room for more (for readers that grow as data arrives).
  boost::asio::awaitable<bool> grow_between(std::size_t least, std::size_t wanted,
                                            std::chrono::steady_clock::time_point deadline);
  // Without waiting: false when there is no room now.
  bool try_grow_to(std::size_t bytes) { return try_grow_between(bytes, bytes); }
  bool try_grow_between(std::size_t least, std::size_t wanted);
  void release();

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
  bool large_ = false;
};

}  // namespace mirbex::http::detail
