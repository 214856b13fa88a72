#include "mirbex/common/async/mutex.hpp"

#include <algorithm>

namespace asio = boost::asio;

namespace mirbex::common::async {

// A waiter's place in line. Given up when the waiter leaves without the
// lock: its wait was cancelled, or its coroutine frame was destroyed.
struct Mutex::Place {
  Mutex* owner = nullptr;
  std::uint64_t ticket = 0;
  bool granted = false;
  ~Place() {
    if (!granted) owner->give_up(ticket);
  }
};

void Mutex::give_up(std::uint64_t ticket) {
  bool moved = false;
  {
    std::lock_guard hold(mutex_);
    if (ticket == serving_) {
      // Granted while it was being cancelled: the lock passes on.
      ++serving_;
      skip_abandoned();
      moved = true;
    } else {
      abandoned_.push_back(ticket);
    }
  }
  if (moved) turns_.notify_all();
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
  Place place;
  place.owner = this;
  {
    std::lock_guard hold(mutex_);
    place.ticket = next_++;
  }
  for (;;) {
    const auto seen = turns_.epoch();
    {
      std::lock_guard hold(mutex_);
      if (serving_ == place.ticket) {
        place.granted = true;
        break;
      }
    }
    co_await turns_.wait(seen);
  }
  co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard hold(mutex_);
  if (serving_ != next_) return std::nullopt;
  ++next_;
  return std::optional<Guard>(Guard(this));
}

bool Mutex::locked() const {
  std::lock_guard hold(mutex_);
  return serving_ != next_;
}

std::size_t Mutex::waiting() const {
  std::lock_guard hold(mutex_);
  if (serving_ == next_) return 0;
  return static_cast<std::size_t>(next_ - serving_ - 1) - abandoned_.size();
}

void Mutex::skip_abandoned() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

void Mutex::unlock() {
  {
    std::lock_guard hold(mutex_);
    ++serving_;
    skip_abandoned();
  }
  turns_.notify_all();
}

}  // namespace mirbex::common::async
