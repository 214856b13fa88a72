#include "mirbex/common/async/periodic.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>

#include "unless_stopped.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

asio::awaitable<void> run_periodic_async(std::chrono::steady_clock::duration period,
                                         std::function<asio::awaitable<void>()> tick, std::shared_ptr<Event> stop) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    if (stop && stop->is_set()) co_return;
    const auto now = Clock::now();
    if (now >= next) {
      co_await tick();
      next += period;
      if (next <= now) next = now + period;  // late: skip what was missed
      continue;
    }
    timer.expires_at(next);
    // Ends early on the stop signal, seen at the top of the loop.
    (void)co_await detail::unless_stopped(timer.async_wait(asio::use_awaitable), stop);
  }
}

asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period, std::function<void()> tick,
                                   std::shared_ptr<Event> stop) {
  std::function<asio::awaitable<void>()> awaited = [tick = std::move(tick)]() -> asio::awaitable<void> {
    tick();
    co_return;
  };
  co_await run_periodic_async(period, std::move(awaited), std::move(stop));
}

namespace detail {

asio::awaitable<bool> unless_stopped(asio::awaitable<void> work, const std::shared_ptr<Event>& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!stop) {
    co_await std::move(work);
    co_return true;
  }
  // Void operands only: GCC 12 rule 5 (task.hpp).
  auto stopping = stop->wait();
  std::variant<std::monostate, std::monostate> first;
  try {
    first = co_await (std::move(work) || std::move(stopping));
  } catch (const asio::multiple_exceptions& both) {
    // Cancelled: both waits were aborted; end as one cancelled wait does.
    std::rethrow_exception(both.first_exception());
  }
  co_return first.index() == 0;
}

}  // namespace detail

}  // namespace mirbex::common::async
