#pragma once
// The one way a loop tries again what a store failing for a while refused (a
// full disk, a write lock held past the busy timeout, a shared commit that
// another caller's failed write rolled back: is_store_failure): the waits of
// plugins::kStoreRetryPolicy, on a clock a test can hold, through one
// awaitable, retry_store.
//
//   StoreRetry retry(clock);                 // none: the steady clock
//   auto keep = [&]() -> boost::asio::awaitable<StoreTry> {
//     auto kept = co_await store();
//     if (kept) co_return StoreTry::Done;
//     co_return is_store_failure(kept.error()) ? StoreTry::Again : StoreTry::Over;
//   };
//   const StoreWaits waits{.told = [&](auto delay) { log("not kept, tried again", retry.failures(), delay);
//   }}; bool kept = co_await retry_store(retry, keep, waits);  // 250 ms, 500 ms, 1 s ... 15 s between tries
//   retry.reset();                           // the next failure waits 250 ms again
//
// - Each try says Done (over, kept: true), Over (over, not to be tried
//   again: false) or Again (tried again after the next wait; failures()
//   counts it).
// - `told` hears each wait before it begins (its delay), for the log line.
// - `first_waits`: the first try comes after a wait too (the caller's own
//   try failed already). `stop`: a wait ends at once when it is set, and
//   retry_store gives false (not done). `deadline`: no wait reaches past it
//   (false then).
// - The count of failures is not reset by retry_store: the caller that
//   logs a success after failures reads it first, then resets.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::channel {

class StoreRetry {
 public:
  // `jitter`: the random source of the waits' jitter, in [0, 1) (tests fix
  // it; empty: a random source, seeded at the first wait).
  explicit StoreRetry(std::shared_ptr<common::async::Clock> clock = nullptr,
                      common::async::Backoff::Random jitter = {})
      : clock_(clock ? std::move(clock) : common::async::steady_clock_source()),
        backoff_(plugins::kStoreRetryPolicy, std::move(jitter)) {}

  // The wait before the next try (one more failure counted).
  std::chrono::milliseconds next() { return backoff_.next(); }
  // Failures counted since the last reset().
  unsigned failures() const { return backoff_.failures(); }
  void reset() { backoff_.reset(); }
  const std::shared_ptr<common::async::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<common::async::Clock> clock_;
  common::async::Backoff backoff_;
};

// What one try of a loop under retry_store says.
enum class StoreTry : std::uint8_t { Done, Again, Over };

// How retry_store waits between the tries.
struct StoreWaits {
  bool first_waits = false;
  std::shared_ptr<common::async::Event> stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<void(std::chrono::milliseconds delay)> told;
};

using StoreAttempt = std::function<boost::asio::awaitable<StoreTry>()>;

// Tries `attempt` until it says Done (true) or Over (false), waiting as
// `retry` says after each Again; false too when a wait is stopped or would
// pass the deadline. `attempt` outlives the call.
boost::asio::awaitable<bool> retry_store(StoreRetry& retry, const StoreAttempt& attempt,
                                         StoreWaits waits = {});

}  // namespace mirbex::channel
