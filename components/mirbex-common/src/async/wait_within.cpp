#include "mirbex/common/async/wait_within.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace asio = boost::asio;

namespace mirbex::common::async {

asio::awaitable<bool> wait_within(Event& event, std::chrono::steady_clock::duration limit) {
  if (event.is_set()) co_return true;
  // The timer's own wait sets a wait set of its own; its handler may run
  // after this wait has ended (it is cancelled then), so it shares it.
  auto expired = std::make_shared<WaitSet>();
  const auto seen = expired->epoch();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([expired](const boost::system::error_code& ec) {
    if (!ec) expired->notify_all();
  });
  // The event's epoch is 0 until it is set.
  (void)co_await wait_either(event.waits(), 0, *expired, seen);
  co_return event.is_set();
}

}  // namespace mirbex::common::async
