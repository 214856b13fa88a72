/*
 * Decides whether a failed delivery is tried again and after how long. Each call of next counts a
 * failure and adds the wait it returns to a total, which is held against span_; ended_after gives
 * back the part of a wait that was cut short.
 */
#include "mirbex/channel/delivery_retry.hpp"

#include <algorithm>

#include "mirbex/common/async/jitter.hpp"

namespace mirbex::channel {

using std::chrono::milliseconds;

bool is_transient(const ChannelError& error) {
  return error.retry_after().has_value() || error.retries_spent() ||
         error.kind() == ChannelError::Kind::PluginNotFound;
}

bool outbox_keeps(const ChannelError& error) { return is_transient(error) || error.credential_refused(); }

DeliveryRetry::DeliveryRetry(Random random, milliseconds span) : random_(std::move(random)), span_(span) {}

std::optional<milliseconds> DeliveryRetry::next(const ChannelError& error) {
  if (is_transient(error) && !error.retries_spent()) return next_transient(error.retry_after());
  ++failures_;
  return std::nullopt;
}

std::optional<milliseconds> DeliveryRetry::next_transient(std::optional<milliseconds> retry_after) {
  ++failures_;
  // The total is checked before the new wait is added, so the last wait may run past the span.
  if (waited_ >= span_) return std::nullopt;
  if (retry_after && *retry_after > kLongestRetryWait) return std::nullopt;
  milliseconds floor = common::async::backoff_delay(kRetryBackoff, static_cast<unsigned>(failures_));
  if (retry_after) floor = std::max(floor, *retry_after);
  const double u = std::clamp(random_ ? random_() : common::async::jitter_unit(), 0.0, 1.0);
  // Jitter adds up to half the floor: 1000 ms with u = 0.5 gives 1250 ms.
  const milliseconds wait =
      floor + milliseconds(static_cast<milliseconds::rep>(u * static_cast<double>(floor.count()) / 2));
  waited_ += wait;
  return wait;
}

void DeliveryRetry::ended_after(milliseconds planned, milliseconds passed) {
  // Planned 1000 ms, passed 400 ms: 600 ms are taken back.
  if (passed < planned) waited_ -= planned - std::max(passed, milliseconds(0));
}

}  // namespace mirbex::channel
