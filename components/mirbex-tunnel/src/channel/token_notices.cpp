/*
 * Collects notices that a device's push token is invalid and clears those registrations in
 * batches. push_token_invalid() adds the device to a pending set and starts a drain task if none
 * is running; the task takes the whole set, clears it through the registry and leaves kBatchGap
 * before the next batch, until nothing is pending. Sets, counters and the draining flag share one
 * mutex, which is released before each wait. Notices that led to no change are counted and logged
 * as an occasional summary.
 */
#include "mirbex/tunnel/channel/token_notices.hpp"

#include <limits>

#include "log.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {
namespace {

// Compares against the room left, so the test itself cannot wrap: with a at the maximum and b = 1,
// a exceeds maximum - 1 and the maximum is returned instead of 0.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Log fields are signed, so a larger count is capped rather than shown as negative.
std::int64_t as_field(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

void log_summary(const TokenNotices::Counts& counts) {
  common::log_event(*logger(), spdlog::level::warn, "push token notices from the relay were not acted on",
                    {{"ignored", as_field(counts.ignored)},
                     {"dropped", as_field(counts.dropped)},
                     {"failed", as_field(counts.failed)}});
}

}  // namespace

// Held by the drain task: a task that ends early (cancelled or failed)
// clears the draining flag and the batch in progress, so that the next
// notice starts a new task. A normal end disarms it first.
class TokenNotices::Draining {
 public:
  explicit Draining(TokenNotices& owner) : owner_(owner) {}
  Draining(const Draining&) = delete;
  Draining& operator=(const Draining&) = delete;
  ~Draining() {
    if (!armed_) return;
    std::lock_guard lock(owner_.mutex_);
    owner_.draining_ = false;
    owner_.in_progress_.clear();
  }
  // Under the owner's lock.
  void disarm() { armed_ = false; }

 private:
  TokenNotices& owner_;
  bool armed_ = true;
};

std::shared_ptr<TokenNotices> TokenNotices::create(std::shared_ptr<DeviceRegistry> devices,
                                                   OnChange on_change, common::async::TaskGroup& tasks,
                                                   std::shared_ptr<common::async::Clock> clock) {
  return std::make_shared<TokenNotices>(std::move(devices), std::move(on_change), tasks, std::move(clock));
}

TokenNotices::TokenNotices(std::shared_ptr<DeviceRegistry> devices, OnChange on_change,
                           common::async::TaskGroup& tasks, std::shared_ptr<common::async::Clock> clock)
    : devices_(std::move(devices)),
      on_change_(std::move(on_change)),
      tasks_(tasks),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()) {}

void TokenNotices::push_token_invalid(const DeviceId& device) {
  {
    std::lock_guard lock(mutex_);
    // The batch being cleared already covers this device, so the repeat is neither queued nor
    // counted.
    if (in_progress_.contains(device)) return;
    // A device already pending uses no new slot but still falls through to the draining check:
    // after a task ended early, the next notice has to restart the work for everything left
    // pending.
    if (!pending_.contains(device)) {
      if (pending_.size() >= kMaxPending) {
        counts_.dropped = add_saturating(counts_.dropped, 1);
        return;
      }
      pending_.insert(device);
    }
    if (draining_) return;
    // Set under the same lock as the check, so two concurrent notices cannot both start a task.
    draining_ = true;
  }
  // The task holds a shared pointer to this object, which must therefore be owned by one, as
  // create() arranges.
  tasks_.spawn(drain(shared_from_this()), "token-notices");
}

TokenNotices::NextBatch TokenNotices::next_batch_at(Draining& guard) {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) {
    // The empty check and the flag change happen under one lock: a notice that comes later sees
    // draining_ false and starts a new task. The guard is disarmed here too, or its destructor
    // could clear the flag of that new task.
    draining_ = false;
    guard.disarm();
    return {};
  }
  if (!next_batch_) return {NextBatch::Kind::AtOnce, {}};
  return {NextBatch::Kind::At, *next_batch_};
}

boost::asio::awaitable<void> TokenNotices::drain(std::shared_ptr<TokenNotices> self) {
  Draining guard(*self);
  for (;;) {
    const auto next = self->next_batch_at(guard);
    if (next.kind == NextBatch::Kind::Nothing) break;
    if (next.kind == NextBatch::Kind::At) {
      const auto now = self->clock_->now();
      // Notices that arrive during this sleep join the pending set and go out with the same batch.
      if (next.at > now) co_await self->clock_->sleep(next.at - now);
    }
    std::set<DeviceId> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->pending_);
      self->in_progress_ = batch;
    }
    const Counts handled = co_await self->clear(std::move(batch));
    std::optional<Counts> summary;
    {
      std::lock_guard lock(self->mutex_);
      self->in_progress_.clear();
      const auto now = self->clock_->now();
      // The gap runs from the end of the batch, so a slow batch does not shorten it.
      self->next_batch_ = now + kBatchGap;
      self->counts_.ignored = add_saturating(self->counts_.ignored, handled.ignored);
      self->counts_.failed = add_saturating(self->counts_.failed, handled.failed);
      summary = self->summarize(now);
    }
    if (summary) log_summary(*summary);
  }
}

boost::asio::awaitable<TokenNotices::Counts> TokenNotices::clear(std::set<DeviceId> batch) {
  Counts counts;
  auto roster = co_await devices_->roster();
  if (!roster) {
    // Without the roster nothing can be judged, so the whole batch counts as failed: three devices
    // give failed = 3.
    counts.failed = batch.size();
    co_return counts;
  }
  bool changed = false;
  for (const auto& device : batch) {
    const auto entry = std::find_if(roster->begin(), roster->end(),
                                    [&device](const RosterEntry& e) { return e.device == device; });
    // Already gone from the roster or without a usable token, so there is nothing to clear.
    if (entry == roster->end() || !entry->push) {
      ++counts.ignored;
      continue;
    }
    const auto cleared = co_await devices_->set_push(device, std::nullopt);
    if (cleared) {
      changed = true;
    } else if (cleared.error().kind() == TunnelError::Kind::DeviceNotFound) {
      ++counts.ignored;
    } else {
      ++counts.failed;
    }
  }
  for (auto& entry : *roster) {
    // The roster was read with tokens in the clear, so all its entries are wiped, not just those
    // of this batch.
    if (entry.push) wipe_text(entry.push->token);
  }
  // Called once per batch however many devices changed, and not at all if none did.
  if (changed && on_change_) on_change_();
  co_return counts;
}

// The caller must hold the mutex. Returns nothing while the counts are zero or the last summary is
// too recent; the counts then keep adding up and go out, reset to zero, with a later one.
std::optional<TokenNotices::Counts> TokenNotices::summarize(Instant now) {
  if (counts_ == Counts{}) return std::nullopt;
  if (last_summary_ && now - *last_summary_ < kSummaryEvery) return std::nullopt;
  last_summary_ = now;
  return std::exchange(counts_, Counts{});
}

std::size_t TokenNotices::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool TokenNotices::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

TokenNotices::Counts TokenNotices::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace mirbex::tunnel
