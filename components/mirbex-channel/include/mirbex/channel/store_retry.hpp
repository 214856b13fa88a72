#pragma once
// The one way a loop tries again what a store failing for a while refused (a
// full disk, a write lock held past the busy timeout, a shared commit that
// another caller's failed write rolled back: is_store_failure): the waits of
// plugins::kStoreRetryPolicy, on a clock a test can hold.
//
//   StoreRetry retry(clock);                 // none: the steady clock
//   for (;;) {
//     auto kept = co_await keep();
//     if (kept) break;
//     const auto delay = retry.next();       // 250 ms, 500 ms, 1 s ... 15 s
//     log("not kept, tried again", retry.failures(), delay);
//     co_await retry.wait(delay);
//   }
//   retry.reset();                           // the next failure waits 250 ms again

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/backoff.hpp"

namespace mirbex::channel {

class StoreRetry {
 public:
  // `jitter`: the random source of the waits' jitter, in [0, 1) (tests fix
  // it; empty: a random source).
  explicit StoreRetry(std::shared_ptr<common::async::Clock> clock = nullptr,
                      common::async::Backoff::Random jitter = {})
      : clock_(clock ? std::move(clock) : common::async::steady_clock_source()),
        backoff_(plugins::kStoreRetryPolicy, std::move(jitter)) {}

  // The wait before the next try (one more failure counted).
  std::chrono::milliseconds next() { return backoff_.next(); }
  // Waits `delay` (of next()) on the clock; a cancelled wait ends with
  // operation_aborted. The StoreRetry outlives the wait.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) { return clock_->sleep(delay); }
  // Failures counted since the last reset().
  unsigned failures() const { return backoff_.failures(); }
  void reset() { backoff_.reset(); }

 private:
  std::shared_ptr<common::async::Clock> clock_;
  common::async::Backoff backoff_;
};

}  // namespace mirbex::channel
