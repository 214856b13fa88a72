#pragma once
// A clock that moves only when the test says: every sleep waits until the
// test has advanced the clock past its end, so a loop's delays and timers
// are read (sleeping(), the status it publishes) and then let pass by hand,
// and nothing depends on how fast the machine is.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::tunnel::testing {

class StepClock final : public common::async::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard hold(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard hold(mutex_);
      due = now_ + delay;
    }
    for (;;) {
      const auto seen = waits_.epoch();
      if (now() >= due) break;
      co_await waits_.wait(seen);
    }
  }
  void advance(std::chrono::steady_clock::duration by) {
    {
      std::lock_guard hold(mutex_);
      now_ += by;
    }
    waits_.notify_all();
  }
  // Milliseconds the clock has moved since it began.
  std::int64_t elapsed_ms() const {
    std::lock_guard hold(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ -
                                                                 std::chrono::steady_clock::time_point{})
        .count();
  }
  // Coroutines in sleep() now.
  std::size_t sleeping() const { return waits_.waiting(); }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  common::async::WaitSet waits_;
};

}  // namespace mirbex::tunnel::testing
