#pragma once
// A clock whose sleeps wait until the test lets them go: each sleep is
// recorded, waits for open(), then moves the clock on by its length. The
// test moves time by hand with advance(). Thread-safe.

#include <chrono>
#include <mutex>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/notify.hpp"

namespace mirbex::tunnel::testing {

class GateClock final : public common::async::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard hold(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    {
      std::lock_guard hold(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    }
    co_await gate_.notified();
    std::lock_guard hold(mutex_);
    now_ += delay;
  }
  // Lets one sleep go (now or the next one).
  void open() { gate_.notify_one(); }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard hold(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard hold(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::chrono::milliseconds> sleeps_;
  common::async::Notify gate_;
};

}  // namespace mirbex::tunnel::testing
