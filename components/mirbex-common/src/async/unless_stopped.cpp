#include "mirbex/common/async/unless_stopped.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <variant>

#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/together.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

// Whether `work` ended before `other`; the loser is cancelled and waited
// for.
asio::awaitable<bool> ends_first(asio::awaitable<void> work, asio::awaitable<void> other) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::monostate, std::monostate> first;
  try {
    first = co_await (std::move(work) || std::move(other));
  } catch (const asio::multiple_exceptions& both) {
    // Cancelled: both were aborted; end as one cancelled wait does.
    std::rethrow_exception(both.first_exception());
  }
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<bool> unless_stopped(asio::awaitable<void> work, const std::shared_ptr<Event>& stop) {
  if (!stop) {
    co_await std::move(work);
    co_return true;
  }
  bool ended = false;
  ended = co_await ends_first(std::move(work), stop->wait());
  co_return ended;
}

asio::awaitable<bool> sleep_or_stop(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration delay,
                                    std::shared_ptr<Event> stop) {
  if (!clock) clock = steady_clock_source();
  if (!stop) {
    co_await clock->sleep(delay);
    co_return true;
  }
  if (stop->is_set()) co_return false;
  auto rings = std::make_shared<WaitSet>();
  const auto pending = clock->ring_after(co_await asio::this_coro::executor, delay, rings);
  if (!pending) {
    // A clock without a wait of its own for alarms (a test's): its sleep,
    // raced here, so that it has ended when this returns.
    bool slept = false;
    slept = co_await unless_stopped(clock->sleep(delay), stop);
    co_return slept;
  }
  // The event's epoch is 0 until it is set.
  (void)co_await wait_either(stop->waits(), 0, *rings, 0);
  co_return !stop->is_set();
}

asio::awaitable<bool> unless_stopped(asio::awaitable<void> work, asio::awaitable<void> stopped) {
  std::size_t first = 0;
  first = co_await first_to_end(std::move(work), std::move(stopped));
  co_return first == 0;
}

namespace {

// `work`, with its failure kept in `failure` instead of thrown: a work that
// fails has ended, and ends the race as one that ended well does.
asio::awaitable<void> failure_kept(asio::awaitable<void> work, std::exception_ptr& failure) {
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

asio::awaitable<bool> within(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration limit,
                             asio::awaitable<void> work) {
  // (Beside unless_stopped: the two race their work alike.)
  if (!clock) clock = steady_clock_source();
  std::exception_ptr failure;
  auto kept = failure_kept(std::move(work), failure);
  bool in_time = false;
  in_time = co_await ends_first(std::move(kept), clock->sleep(limit));
  // A failure before the limit is the work's answer (and a cancel of the
  // whole, the abort its work ended with); one after it, the abort the
  // limit's cancel threw, or what the work made of it, is too late.
  if (in_time && failure) std::rethrow_exception(failure);
  co_return in_time;
}

namespace {

// The helper, then nothing until it is cancelled.
asio::awaitable<void> then_idle(asio::awaitable<void> helper) {
  co_await std::move(helper);
  WaitSet never;
  co_await never.wait(never.epoch());
}

}  // namespace

asio::awaitable<void> alongside(asio::awaitable<void> main, asio::awaitable<void> helper) {
  using namespace asio::experimental::awaitable_operators;
  auto idle_after = then_idle(std::move(helper));
  co_await (std::move(main) || std::move(idle_after));
}

}  // namespace mirbex::common::async
