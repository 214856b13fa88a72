/*
 * Limits what one device may ask for: token buckets for creations and read bytes, and a budget of
 * places for file jobs. The buckets refuse at once with a time to retry, while a job place is
 * waited for. Buckets and budgets live in two maps, each under its own mutex, and entries that no
 * longer hold back a device are swept out when the next request comes.
 */
#include "mirbex/tunnel/rpc/allowances.hpp"

#include <cmath>
#include <limits>

namespace mirbex::tunnel::rpc {

namespace {

using Instant = std::chrono::steady_clock::time_point;

// The bucket refilled to `now`, without changing it, is full.
bool full_at(const TokenBucket& bucket, Instant now) {
  TokenBucket copy = bucket;
  copy.refill(now);
  // A count that is not a number is treated as full, so it does not keep the entry from being
  // swept.
  return std::isnan(copy.tokens()) || copy.tokens() >= copy.capacity();
}

// Whole microseconds, divided by 1000 and rounded up, at least 1,
// saturating.
std::uint64_t retry_ms_of_wait(std::chrono::nanoseconds wait) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  if (micros <= 0) return 1;
  const auto us = static_cast<std::uint64_t>(micros);
  // For example, 2000 microseconds give 2 ms and 2001 give 3, so a caller is not told to come back
  // too early.
  const std::uint64_t ms = us / 1000 + (us % 1000 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(ms, 1);
}

}  // namespace

DeviceAllowances::DeviceAllowances(std::shared_ptr<common::async::Clock> clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point DeviceAllowances::now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

std::expected<void, RpcError> DeviceAllowances::take_create(const DeviceId& device) {
  return take(device, true, 1.0);
}

std::expected<void, RpcError> DeviceAllowances::take_read_bytes(const DeviceId& device, std::uint32_t n) {
  return take(device, false, static_cast<double>(n));
}

std::expected<void, RpcError> DeviceAllowances::take(const DeviceId& device, bool create, double amount) {
  std::lock_guard hold(pairs_mutex_);
  // Read under the lock, so callers use their times in the order in which they get the buckets.
  const Instant at = now();
  // Both buckets must be full before a pair goes, otherwise a device would win back spent tokens.
  // This sweep keeps the map from growing with devices that have gone quiet.
  std::erase_if(pairs_, [&](const auto& entry) {
    return full_at(entry.second.read, at) && full_at(entry.second.create, at);
  });
  auto it = pairs_.find(device);
  if (it == pairs_.end()) {
    it = pairs_
             .emplace(device, Pair{TokenBucket(kReadRate, kReadCapacity, at),
                                   TokenBucket(kCreateRate, kCreateCapacity, at)})
             .first;
  }
  TokenBucket& bucket = create ? it->second.create : it->second.read;
  if (bucket.try_take_many(amount, at)) return {};
  // Converting a double beyond the range of the integer is undefined, so the amount is capped
  // first.
  const auto whole = amount >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                         ? std::numeric_limits<std::uint32_t>::max()
                         : static_cast<std::uint32_t>(amount);
  return std::unexpected(
      RpcError::with_retry(ErrorCode::TooManyRequests, retry_ms_of_wait(bucket.retry_after_many(whole, at))));
}

boost::asio::awaitable<Permit> DeviceAllowances::wait_file_job_place(DeviceId device) {
  std::shared_ptr<Budget> places;
  {
    std::lock_guard hold(places_mutex_);
    // A count of one means that the map is the last holder. A waiting call has its own copy, so
    // its budget stays in the map and later calls share it.
    std::erase_if(places_, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto& slot = places_[device];
    if (!slot) slot = Budget::make(kFileJobs);
    places = slot;
  }
  // The budget is never closed, so the wait ends with a permit.
  std::optional<Permit> permit;
  // The lock is released by now; holding a mutex across the wait would block other devices.
  permit = co_await places->acquire(1);
  co_return permit ? std::move(*permit) : Permit{};
}

// The two locks are taken one after the other, not nested. A job already waiting goes on with its
// copy of the old budget.
void DeviceAllowances::forget_device(const DeviceId& device) {
  {
    std::lock_guard hold(pairs_mutex_);
    pairs_.erase(device);
  }
  std::lock_guard hold(places_mutex_);
  places_.erase(device);
}

std::size_t DeviceAllowances::pairs() const {
  std::lock_guard hold(pairs_mutex_);
  return pairs_.size();
}

std::size_t DeviceAllowances::places() const {
  std::lock_guard hold(places_mutex_);
  return places_.size();
}

}  // namespace mirbex::tunnel::rpc
