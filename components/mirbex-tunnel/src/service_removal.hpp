// The removals under way, one per device: a later revoke-and-remove of the
// same device answers what the running one did; a force removal waits for
// it to end and then runs itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/service.hpp"

namespace mirbex::tunnel {

// The outcome of one removal, seen by everyone who waits for it: a value,
// or nothing when the removal ended without publishing one.
class RemovalOutcome {
 public:
  void publish(RevokeAndRemove outcome) {
    std::lock_guard hold(mutex_);
    if (!value_) value_ = outcome;
  }
  void close() { ended_.set(); }
  boost::asio::awaitable<std::optional<RevokeAndRemove>> wait() {
    co_await ended_.wait();
    std::lock_guard hold(mutex_);
    co_return value_;
  }

 private:
  std::mutex mutex_;
  std::optional<RevokeAndRemove> value_;  // guarded by mutex_
  common::async::Event ended_;
};

class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // The claim on removing one device. Dropping it takes the device's entry
  // out of the map, then ends its outcome for the waiters.
  class Turn {
   public:
    Turn(std::shared_ptr<InFlight> owner, DeviceId device, std::shared_ptr<RemovalOutcome> outcome)
        : owner_(std::move(owner)), device_(device), outcome_(std::move(outcome)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (!owner_) return;
      owner_->release(device_, outcome_);
      outcome_->close();
    }
    void publish(RevokeAndRemove outcome) const { outcome_->publish(outcome); }

   private:
    std::shared_ptr<InFlight> owner_;
    DeviceId device_;
    std::shared_ptr<RemovalOutcome> outcome_;
  };

  using Taken = std::variant<Turn, std::shared_ptr<RemovalOutcome>>;

  // A turn when no removal of the device runs, else the running one's outcome.
  Taken take(const DeviceId& device) {
    std::lock_guard hold(mutex_);
    auto it = running_.find(device);
    if (it != running_.end()) return it->second;
    auto outcome = std::make_shared<RemovalOutcome>();
    running_.emplace(device, outcome);
    return Turn(shared_from_this(), device, std::move(outcome));
  }
  std::size_t size() const {
    std::lock_guard hold(mutex_);
    return running_.size();
  }

 private:
  void release(const DeviceId& device, const std::shared_ptr<RemovalOutcome>& outcome) {
    std::lock_guard hold(mutex_);
    auto it = running_.find(device);
    if (it != running_.end() && it->second == outcome) running_.erase(it);
  }

  mutable std::mutex mutex_;
  std::map<DeviceId, std::shared_ptr<RemovalOutcome>> running_;  // guarded by mutex_
};

}  // namespace mirbex::tunnel
