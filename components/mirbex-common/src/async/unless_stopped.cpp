#include "mirbex/common/async/unless_stopped.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <variant>

#include "mirbex/common/async/alarm.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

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

asio::awaitable<bool> sleep_or_stop(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration delay,
                                    std::shared_ptr<Event> stop) {
  if (!clock) clock = steady_clock_source();
  if (!stop) {
    co_await clock->sleep(delay);
    co_return true;
  }
  if (stop->is_set()) co_return false;
  Alarm alarm(clock);
  alarm.set(co_await asio::this_coro::executor, clock->now() + delay);
  // The event's epoch is 0 until it is set.
  (void)co_await wait_either(stop->waits(), 0, alarm.waits(), alarm.seen());
  co_return !stop->is_set();
}

}  // namespace mirbex::common::async
