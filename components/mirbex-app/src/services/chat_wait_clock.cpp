#include "services/chat_wait_clock.hpp"

#ifdef MIRBEX_TEST_CLOCK_KNOB
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mirbex/common/async/wait_set.hpp"
#endif

namespace mirbex::app {

#ifdef MIRBEX_TEST_CLOCK_KNOB

namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// Reads `speed` times the steady clock's time since its start; each sleep
// lasts the delay over `speed` of steady time.
class FastClock final : public common::async::Clock {
 public:
  explicit FastClock(int speed) : speed_(speed), origin_(Steady::now()) {}
  Steady::time_point now() const override { return origin_ + (Steady::now() - origin_) * speed_; }
  asio::awaitable<void> sleep(Steady::duration delay) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, steady_part(delay));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::shared_ptr<void> ring_after(asio::any_io_executor executor, Steady::duration delay,
                                   std::shared_ptr<common::async::WaitSet> rings) override {
    auto timer = std::make_shared<asio::steady_timer>(std::move(executor), steady_part(delay));
    timer->async_wait([rings = std::move(rings)](const boost::system::error_code& ec) {
      if (!ec) rings->notify_all();
    });
    return timer;
  }

 private:
  Steady::duration steady_part(Steady::duration delay) const {
    return delay <= Steady::duration::zero() ? Steady::duration::zero() : delay / speed_;
  }
  int speed_;
  Steady::time_point origin_;
};

std::shared_ptr<common::async::Clock> clock_from_environment() {
  const char* text = std::getenv("MIRBEX_TEST_CLOCK_SPEED");
  if (text == nullptr || *text == '\0') return nullptr;
  const std::string_view value(text);
  int speed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
  if (ec != std::errc() || end != value.data() + value.size() || speed < 2 || speed > 1000) {
    std::fprintf(stderr,
                 "warning: ignoring MIRBEX_TEST_CLOCK_SPEED '%.64s': not a whole number from 2 to 1000\n",
                 text);
    return nullptr;
  }
  return std::make_shared<FastClock>(speed);
}

}  // namespace

std::shared_ptr<common::async::Clock> chat_wait_clock() {
  static const std::shared_ptr<common::async::Clock> clock = clock_from_environment();
  return clock;
}

#else

std::shared_ptr<common::async::Clock> chat_wait_clock() { return nullptr; }

#endif

}  // namespace mirbex::app
