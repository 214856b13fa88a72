#pragma once
// How long to wait before trying again, and the clock a loop waits on. Every
// loop that retries (a reconnecting socket, a refresh, a turn that failed)
// takes its delays from a BackoffPolicy instead of a hand-written doubling:
//
//   BackoffPolicy policy{.first = 1s, .factor = 2.0, .cap = 30s};
//   Backoff backoff(policy);                      // jitter from a random source of its own
//   for (;;) {
//     const bool done = co_await attempt();
//     if (done) { backoff.reset(); continue; }
//     co_await clock->sleep(backoff.next());      // 1 s, 2 s, 4 s ... 30 s, 30 s
//   }
//
// - The n-th delay of a streak (n from 1) is first, then each next one is the
//   one before times `factor` plus `step`, never over `cap`: factor 2 and step
//   0 double it, factor 1 and step = first make first, 2 x first, 3 x first.
// - `jitter` adds up to that much at random to each delay (after the cap), so
//   that many clients that failed together do not come back together. The
//   random source is injectable (a value in [0, 1)); tests fix it.
// - reset() starts a new streak: the next delay is `first` again.
//
// Clock: now() and an awaitable sleep(). The real one is steady_clock_source();
// tests inject one that records each sleep and returns at once, so that a
// table of failures gives its delays without any time passing
// (mirbex/common/testing/manual_clock.hpp). A sleep that is cancelled ends
// with operation_aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace mirbex::common::async {

class WaitSet;

struct BackoffPolicy {
  std::chrono::milliseconds first{1000};
  double factor = 2.0;
  std::chrono::milliseconds step{0};
  std::chrono::milliseconds cap{60'000};
  std::chrono::milliseconds jitter{0};
};

// The delay after the `failures`-th failure in a row (1 and up; 0 counts as
// 1), without jitter.
std::chrono::milliseconds backoff_delay(const BackoffPolicy& policy, unsigned failures);

class Backoff {
 public:
  using Random = std::function<double()>;  // in [0, 1)
  explicit Backoff(BackoffPolicy policy, Random random = {});

  // The delay before the next attempt (counts one more failure).
  std::chrono::milliseconds next();
  void reset() { failures_ = 0; }
  // Failures counted since the last reset().
  unsigned failures() const { return failures_; }
  const BackoffPolicy& policy() const { return policy_; }

 private:
  BackoffPolicy policy_;
  Random random_;
  unsigned failures_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) = 0;
  // Sleeps until the clock reads `at` (at once when it has passed). The
  // default sleeps the delay left by now(); a test's clock that moves by
  // hand overrides it, so that a move between the look at now() and the
  // start of the sleep cannot push the end out by the move's length.
  virtual boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);
  // Moves `rings` on once `delay` has passed, on `executor`, unless the
  // returned handle was dropped first (the wait is then withdrawn): the
  // wait of an Alarm (alarm.hpp), which a loop races with its other sources
  // through wait_any. The real clock arms a timer, whose withdrawal throws
  // nothing. The default returns null: the alarm then runs sleep() in a
  // task of its own (what a test's clock records or holds).
  virtual std::shared_ptr<void> ring_after(boost::asio::any_io_executor executor,
                                           std::chrono::steady_clock::duration delay,
                                           std::shared_ptr<WaitSet> rings);
};

// std::chrono::steady_clock with a timer on the caller's executor.
std::shared_ptr<Clock> steady_clock_source();

}  // namespace mirbex::common::async
