#pragma once
// A clock whose sleeps last until the test lets them go (or they are
// cancelled): each sleep is recorded; one of no length, or one that
// `instant` passes (the back-off waits a test does not mean to hold), ends
// at once, the others wait for open() (one sleep of any length) or
// release(length) (one of that length). A sleep that ends moves the clock on
// by its length; advance() moves it by hand. A cancelled sleep never takes
// a permit: one let go just as a race cancels it stays for the next.
// Thread-safe.
//
//   auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
//   ...                                  // the 60 s wait is held
//   ASSERT_TRUE(wait_until([&] { return clock->waiting(60s) == 1; }));
//   clock->release(60s);
//
// The family of test clocks (common::async::Clock): ManualClock passes every
// sleep at once and records it, StepClock ends a sleep once the test has
// moved the clock past its end, GateClock holds it until the test lets it go.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::testing {

class GateClock final : public common::async::Clock {
 public:
  using Instant = std::function<bool(std::chrono::milliseconds)>;

  explicit GateClock(Instant instant = {}, std::chrono::steady_clock::time_point start = {})
      : instant_(std::move(instant)), now_(start) {}

  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard hold(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    bool instant = false;
    {
      std::lock_guard hold(mutex_);
      sleeps_.push_back(length);
      // A sleep of nothing (what is left of a wait whose time has passed)
      // ends at once, as a timer that is already due does.
      instant = delay <= std::chrono::steady_clock::duration::zero() || (instant_ && instant_(length));
      if (instant && delay > std::chrono::steady_clock::duration::zero()) now_ += delay;
    }
    if (instant) {
      // Through the executor, as a timer that is due at once completes.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_return;
    }
    Waiting waiting(*this, length.count());
    for (;;) {
      const auto seen = waits_.epoch();
      // A sleep raced against something else (`||`, within) that lost the
      // race is cancelled, but its wake-up may already be on the way: it
      // takes no permit then, or the permit would be spent on a sleep whose
      // end nobody sees, and the next sleep of its length, begun in its
      // place, would wait for good.
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      if (take_permit(length.count(), delay)) break;
      co_await waits_.wait(seen);
    }
  }

  // Lets one held sleep of any length go (one waiting now, or the next).
  void open() {
    {
      std::lock_guard hold(mutex_);
      ++opened_;
    }
    waits_.notify_all();
  }
  // Lets one held sleep of `length` go (one waiting now, or the next).
  void release(std::chrono::milliseconds length) {
    {
      std::lock_guard hold(mutex_);
      ++released_[length.count()];
    }
    waits_.notify_all();
  }
  // Which sleeps pass at once from now on.
  void set_instant(Instant instant) {
    std::lock_guard hold(mutex_);
    instant_ = std::move(instant);
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard hold(mutex_);
    now_ += by;
  }

  // Every sleep begun, in order.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard hold(mutex_);
    return sleeps_;
  }
  // The sleeps shorter than `below` (a loop's back-off waits among longer
  // ones).
  std::vector<std::chrono::milliseconds> sleeps_below(std::chrono::milliseconds below) const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : sleeps()) {
      if (d < below) out.push_back(d);
    }
    return out;
  }
  // Sleeps of `length` held now.
  std::size_t waiting(std::chrono::milliseconds length) const {
    std::lock_guard hold(mutex_);
    const auto it = waiting_.find(length.count());
    return it == waiting_.end() ? 0 : it->second;
  }
  // Sleeps of any length held now.
  std::size_t waiting() const {
    std::lock_guard hold(mutex_);
    std::size_t n = 0;
    for (const auto& [length, count] : waiting_) n += count;
    return n;
  }

 private:
  // A held sleep, counted while it lasts (also when it is cancelled).
  struct Waiting {
    Waiting(GateClock& c, std::chrono::milliseconds::rep k) : clock(c), key(k) {
      std::lock_guard hold(clock.mutex_);
      ++clock.waiting_[key];
    }
    ~Waiting() {
      std::lock_guard hold(clock.mutex_);
      --clock.waiting_[key];
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    GateClock& clock;
    std::chrono::milliseconds::rep key;
  };

  bool take_permit(std::chrono::milliseconds::rep length, std::chrono::steady_clock::duration delay) {
    std::lock_guard hold(mutex_);
    auto& released = released_[length];
    if (released > 0) {
      --released;
    } else if (opened_ > 0) {
      --opened_;
    } else {
      return false;
    }
    now_ += delay;
    return true;
  }

  mutable std::mutex mutex_;
  Instant instant_;                                            // guarded by mutex_
  std::chrono::steady_clock::time_point now_;                  // guarded by mutex_
  std::vector<std::chrono::milliseconds> sleeps_;              // guarded by mutex_
  std::size_t opened_ = 0;                                     // guarded by mutex_
  std::map<std::chrono::milliseconds::rep, std::size_t> released_;  // guarded by mutex_
  std::map<std::chrono::milliseconds::rep, std::size_t> waiting_;   // guarded by mutex_
  common::async::WaitSet waits_;
};

}  // namespace mirbex::common::testing
