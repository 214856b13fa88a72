#include "services/chat_wait_clock.hpp"

#ifdef MIRBEX_TEST_CLOCK_KNOB
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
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

// The same (at `speed`, 1 and up), standing still while a file exists at
// `hold`: its time does not move and none of its sleeps ends, whatever
// they wait for, until the file is gone. A test creates the file when the
// server is to be caught in a wait (its stand-in, before it answers the
// call the wait follows) and removes it once it has seen what it wanted.
// The file is looked at on each reading and, in each sleep, every few
// milliseconds.
class HeldClock final : public common::async::Clock, public std::enable_shared_from_this<HeldClock> {
 public:
  HeldClock(int speed, std::filesystem::path hold)
      : speed_(speed), hold_(std::move(hold)), origin_(Steady::now()), mark_(origin_) {}

  Steady::time_point now() const override {
    std::lock_guard lock(mutex_);
    return read_locked();
  }
  asio::awaitable<void> sleep(Steady::duration delay) override {
    const auto due = now() + delay;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto look = next_look(due); look; look = next_look(due)) {
      timer.expires_after(*look);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  std::shared_ptr<void> ring_after(asio::any_io_executor executor, Steady::duration delay,
                                   std::shared_ptr<common::async::WaitSet> rings) override {
    auto ring =
        std::make_shared<Ring>(asio::steady_timer(std::move(executor)), now() + delay, std::move(rings));
    arm(ring);
    return ring;
  }

 private:
  static constexpr Steady::duration kLook = std::chrono::milliseconds(10);

  // Dropping the handle destroys the timer, which ends its wait with an
  // error code: nothing rings.
  struct Ring {
    Ring(asio::steady_timer t, Steady::time_point d, std::shared_ptr<common::async::WaitSet> r)
        : timer(std::move(t)), due(d), rings(std::move(r)) {}
    asio::steady_timer timer;
    Steady::time_point due;
    std::shared_ptr<common::async::WaitSet> rings;
  };

  // Rings once a look finds the sleep ended (never from within
  // ring_after: a sleep of nothing rings on its executor as well).
  void arm(const std::shared_ptr<Ring>& ring) {
    ring->timer.expires_after(next_look(ring->due).value_or(Steady::duration::zero()));
    ring->timer.async_wait(
        [self = shared_from_this(), weak = std::weak_ptr<Ring>(ring)](const boost::system::error_code& ec) {
          if (ec) return;
          auto ring = weak.lock();
          if (!ring) return;
          if (self->next_look(ring->due)) {
            self->arm(ring);
          } else {
            ring->rings->notify_all();
          }
        });
  }

  // How long to wait before looking again at a sleep that ends at `due`
  // (none: it has ended).
  std::optional<Steady::duration> next_look(Steady::time_point due) const {
    std::lock_guard lock(mutex_);
    const auto left = due - read_locked();
    if (held_) return kLook;
    if (left <= Steady::duration::zero()) return std::nullopt;
    return std::min(kLook, std::max(Steady::duration(std::chrono::milliseconds(1)), left / speed_));
  }

  Steady::time_point read_locked() const {
    const auto real = Steady::now();
    std::error_code ec;
    const bool held = std::filesystem::exists(hold_, ec);
    if (held != held_) {
      if (!held_) ran_ += real - mark_;
      mark_ = real;
      held_ = held;
    }
    return origin_ + (ran_ + (held_ ? Steady::duration::zero() : real - mark_)) * speed_;
  }

  int speed_;
  std::filesystem::path hold_;
  Steady::time_point origin_;
  mutable std::mutex mutex_;
  mutable bool held_ = false;
  mutable Steady::time_point mark_;  // the last change between running and held
  mutable Steady::duration ran_{};   // steady time it ran before mark_
};

// MIRBEX_TEST_CLOCK_SPEED's number (1 when unset or not a whole number from
// 2 to 1000, said on stderr).
int speed_from_environment() {
  const char* text = std::getenv("MIRBEX_TEST_CLOCK_SPEED");
  if (text == nullptr || *text == '\0') return 1;
  const std::string_view value(text);
  int speed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
  if (ec != std::errc() || end != value.data() + value.size() || speed < 2 || speed > 1000) {
    std::fprintf(stderr,
                 "warning: ignoring MIRBEX_TEST_CLOCK_SPEED '%.64s': not a whole number from 2 to 1000\n",
                 text);
    return 1;
  }
  return speed;
}

std::shared_ptr<common::async::Clock> clock_from_environment() {
  const int speed = speed_from_environment();
  if (const char* hold = std::getenv("MIRBEX_TEST_CLOCK_HOLD"); hold != nullptr && *hold != '\0')
    return std::make_shared<HeldClock>(speed, hold);
  if (speed == 1) return nullptr;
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
