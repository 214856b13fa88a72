#include "mirbex/common/async/periodic.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>

namespace asio = boost::asio;

namespace mirbex::common::async {

asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period, std::function<void()> tick,
                                   std::shared_ptr<Event> stop) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    if (stop && stop->is_set()) co_return;
    const auto now = Clock::now();
    if (now >= next) {
      tick();
      next += period;
      if (next <= now) next = now + period;  // late: skip what was missed
      continue;
    }
    timer.expires_at(next);
    if (!stop) {
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    // Void operands only: GCC 12 rule 5 (task.hpp).
    auto due = timer.async_wait(asio::use_awaitable);
    auto stopping = stop->wait();
    std::variant<std::monostate, std::monostate> first;
    try {
      first = co_await (std::move(due) || std::move(stopping));
    } catch (const asio::multiple_exceptions& both) {
      // Cancelled: both waits were aborted; end as one cancelled wait does.
      std::rethrow_exception(both.first_exception());
    }
  }
}

}  // namespace mirbex::common::async
