#pragma once
// A clock that moves only when the test says: every sleep waits until the
// test has advanced the clock past its end, so a loop's delays and timers
// are read (sleeping(), the status it publishes) and then let pass by hand,
// and nothing depends on how fast the machine is. (The family of test
// clocks: see gate_clock.hpp.)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <set>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::testing {

class StepClock final : public common::async::Clock {
 public:
  explicit StepClock(std::chrono::steady_clock::time_point start = {}) : now_(start) {}

  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard hold(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    Registered registered(*this, delay);
    co_await sleep_registered(registered);
  }
  // Until the point itself, whatever the clock read when the caller chose
  // it (an alarm's task starts after its setting, a move may come between).
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) override {
    Registered registered(*this, at);
    co_await sleep_registered(registered);
  }
  // Whether a sleep that ends at `due` has begun (a test moves the clock
  // only once the sleep it means to end is there, so that the sleep does
  // not begin after the move and last a whole delay more).
  bool sleeping_until(std::chrono::steady_clock::time_point due) const {
    std::lock_guard hold(mutex_);
    return dues_.contains(due);
  }
  void advance(std::chrono::steady_clock::duration by) {
    {
      std::lock_guard hold(mutex_);
      now_ += by;
    }
    waits_.notify_all();
  }
  // Milliseconds since the clock's zero (its start, when that was the zero).
  std::int64_t elapsed_ms() const {
    std::lock_guard hold(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ -
                                                                 std::chrono::steady_clock::time_point{})
        .count();
  }
  // Coroutines in sleep() now.
  std::size_t sleeping() const { return waits_.waiting(); }

 private:
  // A sleep's end, known to the clock while the sleep lasts.
  struct Registered {
    Registered(StepClock& c, std::chrono::steady_clock::duration delay) : clock(c) {
      std::lock_guard hold(clock.mutex_);
      due = clock.now_ + delay;
      it = clock.dues_.insert(due);
    }
    Registered(StepClock& c, std::chrono::steady_clock::time_point at) : clock(c), due(at) {
      std::lock_guard hold(clock.mutex_);
      it = clock.dues_.insert(due);
    }
    ~Registered() {
      std::lock_guard hold(clock.mutex_);
      clock.dues_.erase(it);
    }
    StepClock& clock;
    std::chrono::steady_clock::time_point due;
    std::multiset<std::chrono::steady_clock::time_point>::iterator it;
  };

  boost::asio::awaitable<void> sleep_registered(const Registered& registered) {
    for (;;) {
      const auto seen = waits_.epoch();
      if (now() >= registered.due) break;
      co_await waits_.wait(seen);
    }
  }

  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::multiset<std::chrono::steady_clock::time_point> dues_;
  common::async::WaitSet waits_;
};

}  // namespace mirbex::common::testing
