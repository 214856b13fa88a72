#include "memory_budget.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace mirbex::http::detail {

bool MemoryBudget::try_take(std::size_t bytes, std::size_t own) {
  std::size_t used = used_.load();
  for (;;) {
    // `used == own`: nobody else holds anything, so even an oversized hold goes ahead.
    if (used + bytes > limit_ && used != own) return false;
    if (used_.compare_exchange_weak(used, used + bytes)) return true;
  }
}

void MemoryBudget::give_back(std::size_t bytes) {
  used_.fetch_sub(bytes);
  // A waiter counts itself before it checks for room, so one that found no
  // room is seen here and woken.
  if (waiting_.load() > 0) freed_.notify_all();
}

bool MemoryHold::try_grow_to(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.try_take(bytes - held_, held_)) return false;
  held_ = bytes;
  return true;
}

asio::awaitable<bool> MemoryHold::grow_to(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  if (try_grow_to(bytes)) co_return true;
  struct Waiting {
    std::atomic<std::size_t>& count;
    explicit Waiting(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
  } waiting(budget_.waiting_);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    const auto seen = budget_.freed_.epoch();
    if (try_grow_to(bytes)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto freed = budget_.freed_.wait(seen);
    auto expired = timer.async_wait(asio::use_awaitable);
    co_await (std::move(freed) || std::move(expired));
  }
}

void MemoryHold::release() {
  if (held_ == 0) return;
  const std::size_t bytes = held_;
  held_ = 0;
  budget_.give_back(bytes);
}

}  // namespace mirbex::http::detail
