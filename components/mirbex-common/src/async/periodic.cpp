/*
 * Runs a callback at once and then on a fixed schedule until the stop signal is set. The signal is
 * checked between ticks, so a running tick finishes first, and an exception from a tick ends the
 * loop.
 */
#include "mirbex/common/async/periodic.hpp"

#include "mirbex/common/async/unless_stopped.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

asio::awaitable<void> run_periodic_async(std::chrono::steady_clock::duration period,
                                         std::function<asio::awaitable<void>()> tick,
                                         std::shared_ptr<Event> stop, std::shared_ptr<Clock> clock) {
  if (!clock) clock = steady_clock_source();
  auto next = clock->now();
  for (;;) {
    if (stop && stop->is_set()) co_return;
    const auto now = clock->now();
    if (now >= next) {
      co_await tick();
      next += period;
      // `now` dates from before the tick. With a 10 s period, a first tick lasting 25 s is
      // followed at once by the one due at 10, and the next is then due at 35.
      if (next <= now) next = now + period;  // late: skip what was missed
      continue;
    }
    // Ends early on the stop signal, seen at the top of the loop.
    (void)co_await sleep_or_stop(clock, next - now, stop);
  }
}

asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period, std::function<void()> tick,
                                   std::shared_ptr<Event> stop, std::shared_ptr<Clock> clock) {
  // The closure must outlive each coroutine it starts, because the coroutine reads `tick` through
  // it.
  std::function<asio::awaitable<void>()> awaited = [tick = std::move(tick)]() -> asio::awaitable<void> {
    tick();
    co_return;
  };
  co_await run_periodic_async(period, std::move(awaited), std::move(stop), std::move(clock));
}

}  // namespace mirbex::common::async
