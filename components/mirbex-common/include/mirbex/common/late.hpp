#pragma once
// A promise of a shared T that arrives once, later than its holder is made:
// the way out of a cycle between two services (one of them is made first
// and holds the promise; the other keeps it once it exists). Readers on any
// thread see nothing until then, and the one value from then on.
//
//   auto delivery = std::make_shared<common::Late<ChannelTurnDelivery>>();
//   JobExecutor executor(..., delivery);        // reads delivery->get() per run
//   ...
//   delivery->fulfil(bridge.cron_delivery);     // once; a second is refused
//
// The start-up's module road (app/router/module.hpp) fulfils them between
// modules and fails the start-up when one is left empty.

#include <memory>
#include <mutex>
#include <utility>

namespace mirbex::common {

template <class T>
class Late {
 public:
  // The value once fulfilled; none before.
  std::shared_ptr<T> get() const {
    std::lock_guard hold(mutex_);
    return value_;
  }
  bool fulfilled() const {
    std::lock_guard hold(mutex_);
    return kept_;
  }
  // Keeps the promise with `value`: false, and nothing changed, when it was
  // kept already (a second keeper is a wiring fault its caller reports).
  [[nodiscard]] bool fulfil(std::shared_ptr<T> value) {
    std::lock_guard hold(mutex_);
    if (kept_) return false;
    kept_ = true;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool kept_ = false;         // guarded by mutex_
  std::shared_ptr<T> value_;  // guarded by mutex_
};

}  // namespace mirbex::common
