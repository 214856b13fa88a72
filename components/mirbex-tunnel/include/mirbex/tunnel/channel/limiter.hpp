#pragma once
// The one rate limiter of remote control: a token bucket with fractional
// tokens, refilled lazily from the monotonic time its caller passes in (so a
// test steps time by hand). It has no lock: a bucket shared between tasks is
// held under its user's mutex.
//
//   TokenBucket handshakes(5.0, 5.0, clock.now());     // 5 per second, burst 5
//   if (!handshakes.try_take(clock.now())) refuse();
//   auto wait = pace.retry_after_many(cost, clock.now());

#include <chrono>
#include <cstdint>

namespace mirbex::tunnel {

class TokenBucket {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Full: tokens = capacity, last refill = `now`.
  TokenBucket(double rate, double capacity, Instant now);

  // Refills, then takes one token if there is one.
  bool try_take(Instant now);
  // Refills, then takes `n` tokens when there are that many.
  bool try_take_many(double n, Instant now);
  // How long until `n` tokens are there; changes nothing. The largest
  // duration when they never can be.
  std::chrono::nanoseconds retry_after_many(std::uint32_t n, Instant now) const;
  // Adds what the time since the last refill brought, up to the capacity.
  void refill(Instant now);

  double tokens() const { return tokens_; }
  double rate() const { return rate_; }
  double capacity() const { return capacity_; }

 private:
  double available_at(Instant now) const;

  double rate_;
  double capacity_;
  double tokens_;
  Instant last_;
};

// A retry time for the phone: whole milliseconds rounded up, at least 1.
std::uint64_t retry_ms_of(std::chrono::nanoseconds wait);

}  // namespace mirbex::tunnel
