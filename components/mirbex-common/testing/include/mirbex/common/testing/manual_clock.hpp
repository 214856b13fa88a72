#pragma once
// A clock for loops that wait (common::async::Clock): each sleep is recorded
// and moves the clock on by its length at once, so a test reads the delays a
// loop chose without any time passing.
//
//   auto clock = std::make_shared<ManualClock>();
//   options.clock = clock;
//   rt.block_on(run_reconnecting(session, options));
//   EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
//
// advance() moves it on by hand (a session that "lasts" a while calls it).
// Thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::testing {

class ManualClock final : public common::async::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard hold(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    {
      std::lock_guard hold(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
      now_ += delay;
    }
    // Through the executor, as a timer that is due at once completes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  // An alarm's wait: recorded and passed at once, as a sleep is.
  std::shared_ptr<void> ring_after(boost::asio::any_io_executor executor,
                                   std::chrono::steady_clock::duration delay,
                                   std::shared_ptr<common::async::WaitSet> rings) override {
    {
      std::lock_guard hold(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
      now_ += delay;
    }
    boost::asio::post(executor, [rings] { rings->notify_all(); });
    return rings;
  }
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
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace mirbex::common::testing
