/*
 * Turns a count of failures into a growing, capped wait and supplies the real clock for such
 * waits. Backoff keeps the count, backoff_delay computes the wait from it, and jitter goes on top.
 * The shared steady clock serves both coroutines that sleep and wait sets that a timer rings.
 */
#include "mirbex/common/async/backoff.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <random>

#include "mirbex/common/async/jitter.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace mirbex::common::async {

// Each thread has its own engine, so concurrent callers need no lock.
double jitter_unit() {
  thread_local std::minstd_rand engine(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Counts 0 and 1 both give the first delay. With first 100 ms, factor 2, step 0 and cap 1000 ms, a
// count of 4 gives 800 ms and 5 gives 1000 ms, cut from 1600.
milliseconds backoff_delay(const BackoffPolicy& policy, unsigned failures) {
  const double cap = static_cast<double>(std::max(policy.cap, milliseconds(0)).count());
  double delay = std::min(static_cast<double>(policy.first.count()), cap);
  for (unsigned i = 1; i < failures && delay < cap; ++i)
    delay = std::min(delay * policy.factor + static_cast<double>(policy.step.count()), cap);
  return milliseconds(static_cast<milliseconds::rep>(std::max(delay, 0.0)));
}

Backoff::Backoff(BackoffPolicy policy, Random random) : policy_(policy), random_(std::move(random)) {}

milliseconds Backoff::next() {
  // Stays at the maximum, since wrapping to 0 would bring back the first delay.
  if (failures_ < std::numeric_limits<unsigned>::max()) ++failures_;
  auto delay = backoff_delay(policy_, failures_);
  if (policy_.jitter.count() > 0) {
    // Jitter is added after the cap, so a wait may exceed the cap by up to the whole jitter. The
    // clamp holds a supplied random source to that range.
    const double u = std::clamp(random_ ? random_() : jitter_unit(), 0.0, 1.0);
    delay += milliseconds(static_cast<milliseconds::rep>(u * static_cast<double>(policy_.jitter.count())));
  }
  return delay;
}

asio::awaitable<void> Clock::sleep_until(std::chrono::steady_clock::time_point at) {
  const auto left = at - now();
  if (left > std::chrono::steady_clock::duration::zero()) co_await sleep(left);
}

namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::shared_ptr<void> ring_after(asio::any_io_executor executor, std::chrono::steady_clock::duration delay,
                                   std::shared_ptr<WaitSet> rings) override {
    // Dropping the handle destroys the timer, which ends its wait with an
    // error code: nothing is thrown and nothing rings.
    auto timer = std::make_shared<asio::steady_timer>(std::move(executor), delay);
    // The handler captures the wait set but not the timer, which leaves the returned handle as the
    // timer's only owner.
    timer->async_wait([rings = std::move(rings)](const boost::system::error_code& ec) {
      if (!ec) rings->notify_all();
    });
    return timer;
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock_source() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace mirbex::common::async
