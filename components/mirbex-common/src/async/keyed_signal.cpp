#include "mirbex/common/async/keyed_signal.hpp"

#include <utility>

namespace mirbex::common::async {

std::shared_ptr<Event> KeyedSignal::next(std::string_view key) {
  std::lock_guard hold(mutex_);
  auto it = signals_.find(key);
  if (it == signals_.end()) it = signals_.emplace(std::string(key), std::make_shared<Event>()).first;
  return it->second;
}

bool KeyedSignal::announce(std::string_view key) {
  std::shared_ptr<Event> signal;
  {
    std::lock_guard hold(mutex_);
    auto it = signals_.find(key);
    if (it == signals_.end()) return false;
    signal = std::move(it->second);
    signals_.erase(it);
  }
  // Set outside the lock: the woken waiters may ask for the next signal.
  signal->set();
  return true;
}

}  // namespace mirbex::common::async
