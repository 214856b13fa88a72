#include "mirbex/common/async/notify.hpp"

namespace mirbex::common::async {

void Notify::notify_one() {
  {
    std::lock_guard hold(mutex_);
    permit_ = true;
  }
  waits_.notify_all();
}

bool Notify::try_take() {
  std::lock_guard hold(mutex_);
  return std::exchange(permit_, false);
}

boost::asio::awaitable<void> Notify::notified() {
  for (;;) {
    // The epoch is read before the permit is checked, so a permit stored in
    // between moves the epoch and the wait returns at once.
    const auto seen = waits_.epoch();
    if (try_take()) co_return;
    co_await waits_.wait(seen);
  }
}

}  // namespace mirbex::common::async
