/*
 * Accounts for the bytes that readers reserve and suspends those that find no room. A MemoryHold
 * asks try_take() for a new size and, when refused, waits until give_back() wakes it or its
 * deadline passes, then tries again. The budget's mutex guards the counters; a hold's own fields
 * have no lock, so a hold serves one reader at a time. Waiters have no queue: the first to retry
 * takes the room.
 */
#include "memory_budget.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/async/alarm.hpp"

namespace asio = boost::asio;

namespace mirbex::http::detail {

MemoryBudget::MemoryBudget(std::size_t limit, std::function<void()> on_large_release)
    : limit_(limit), pool_(limit - limit / 8), on_large_release_(std::move(on_large_release)) {}

// May exceed limit_ while a lone large hold is bigger than the budget.
std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return small_used_ + large_used_;
}

std::size_t MemoryBudget::large_holds() const {
  std::lock_guard lock(mutex_);
  return large_count_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Needs `least` above `held`, which try_grow_between() ensures: the subtraction for small holds
// then cannot wrap, and 0 can only mean a refusal.
std::size_t MemoryBudget::try_take(std::size_t held, bool& large, std::size_t least, std::size_t wanted) {
  std::lock_guard lock(mutex_);
  if (!large && least <= kSmallHold) {
    // Small holds may use the whole budget but what large holds use of their
    // pool: the reserve is always theirs.
    const std::size_t base = small_used_ + std::min(large_used_, pool_);
    const std::size_t room = base < limit_ ? limit_ - base : 0;
    // A hold turns large only when `least` demands it: with 8 KiB needed and 1 MiB wanted it gets
    // at most 64 KiB and stays small.
    const std::size_t grant = std::min({wanted, kSmallHold, held + room});
    if (grant < least) return 0;
    small_used_ += grant - held;
    return grant;
  }
  const std::size_t reserve = limit_ - pool_;
  const std::size_t own_small = large ? 0 : held;
  const std::size_t others = large_used_ - (large ? held : 0);
  const std::size_t holds = large_count_ + (large ? 0 : 1);
  const std::size_t small_after = small_used_ - own_small;
  // Small holds past the reserve use the large holds' pool.
  const std::size_t small_excess = small_after > reserve ? small_after - reserve : 0;
  std::size_t grant = wanted;
  // A lone large hold skips this block and gets all it wants, whatever the limit.
  if (holds > 1 || small_excess > 0) {
    const std::size_t taken = others + small_excess;
    const std::size_t room = taken < pool_ ? pool_ - taken : 0;
    // With a limit of 64 MiB the pool is 56 MiB. If one hold has 40 MiB, a second may get its
    // share of 28 MiB but finds room for 16, so it gets 16 or, if it needs more, nothing.
    grant = std::min({wanted, pool_ / holds, room});
  }
  if (grant < least) return 0;
  // A small hold that turns large moves its old bytes out of the small count; `grant` covers its
  // whole new size.
  small_used_ -= own_small;
  large_used_ = others + grant;
  if (!large) {
    large = true;
    ++large_count_;
  }
  return grant;
}

void MemoryBudget::give_back(std::size_t held, bool large) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (large) {
      large_used_ -= held;
      --large_count_;
    } else {
      small_used_ -= held;
    }
    // A waiter counts itself before it checks for room, so one that found no
    // room is seen here and woken.
    wake = waiting_ > 0;
  }
  if (wake) freed_.notify_all();
  if (large && on_large_release_) on_large_release_();
}

bool MemoryHold::try_grow_between(std::size_t least, std::size_t wanted) {
  if (least <= held_) return true;
  const std::size_t got = budget_.try_take(held_, large_, least, std::max(least, wanted));
  if (got == 0) return false;
  held_ = got;
  return true;
}

asio::awaitable<bool> MemoryHold::grow_to(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  co_return co_await grow_between(bytes, bytes, deadline);
}

asio::awaitable<bool> MemoryHold::grow_between(std::size_t least, std::size_t wanted,
                                               std::chrono::steady_clock::time_point deadline) {
  if (try_grow_between(least, wanted)) co_return true;
  // Counted by constructor and destructor, so that every way out of the coroutine, its destruction
  // while suspended included, takes the waiter off again.
  struct Waiting {
    MemoryBudget& budget;
    explicit Waiting(MemoryBudget& b) : budget(b) {
      std::lock_guard lock(budget.mutex_);
      ++budget.waiting_;
    }
    ~Waiting() {
      std::lock_guard lock(budget.mutex_);
      --budget.waiting_;
    }
  } waiting(budget_);
  common::async::Alarm expiry(nullptr);
  expiry.set(co_await asio::this_coro::executor, deadline);
  for (;;) {
    // Read before the try, so that a release between the try and the wait is not missed.
    const auto seen = budget_.freed_.epoch();
    if (try_grow_between(least, wanted)) co_return true;
    // Checked after the try, so room that is free at the deadline is still taken.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    (void)co_await common::async::wait_either(budget_.freed_, seen, expiry.waits(), expiry.seen());
  }
}

void MemoryHold::release() {
  if (held_ == 0) return;
  const std::size_t bytes = held_;
  const bool large = large_;
  // Cleared before the bytes go back, so a second call, such as the destructor's, returns early
  // and nothing is given back twice.
  held_ = 0;
  large_ = false;
  budget_.give_back(bytes, large);
}

}  // namespace mirbex::http::detail
