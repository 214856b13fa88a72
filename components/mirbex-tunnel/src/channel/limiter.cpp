#include "mirbex/tunnel/channel/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirbex::tunnel {
namespace {

double seconds_between(TokenBucket::Instant from, TokenBucket::Instant to) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

double capped(double value, double capacity) {
  if (std::isnan(value)) return capacity;
  return std::min(capacity, value);
}

}  // namespace

TokenBucket::TokenBucket(double rate, double capacity, Instant now)
    : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

void TokenBucket::refill(Instant now) {
  if (now <= last_) return;
  tokens_ = capped(tokens_ + seconds_between(last_, now) * rate_, capacity_);
  last_ = now;
}

bool TokenBucket::try_take(Instant now) { return try_take_many(1.0, now); }

bool TokenBucket::try_take_many(double n, Instant now) {
  refill(now);
  if (tokens_ < n) return false;
  tokens_ -= n;
  return true;
}

double TokenBucket::available_at(Instant now) const {
  const double elapsed = now > last_ ? seconds_between(last_, now) : 0.0;
  return capped(tokens_ + elapsed * rate_, capacity_);
}

std::chrono::nanoseconds TokenBucket::retry_after_many(std::uint32_t n, Instant now) const {
  constexpr auto kNever = std::chrono::nanoseconds::max();
  const double available = available_at(now);
  const double wanted = static_cast<double>(n);
  if (wanted <= available) return std::chrono::nanoseconds::zero();
  if (wanted > capacity_) return kNever;
  const double nanos = std::round((wanted - available) / rate_ * 1e9);
  if (!(nanos < static_cast<double>(kNever.count()))) return kNever;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::uint64_t retry_ms_of(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return 1;
  const auto ms =
      static_cast<std::uint64_t>(wait.count() / 1'000'000) + (wait.count() % 1'000'000 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(ms, 1);
}

}  // namespace mirbex::tunnel
