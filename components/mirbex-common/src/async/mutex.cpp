#include "mirbex/common/async/mutex.hpp"

#include <algorithm>

namespace asio = boost::asio;

namespace mirbex::common::async {

struct Mutex::State {
  std::mutex mutex;
  std::uint64_t next = 0;                // the ticket the next lock() takes
  std::uint64_t serving = 0;             // the ticket that holds the lock (free: == next)
  std::vector<std::uint64_t> abandoned;  // tickets of cancelled waiters
  WaitSet turns;

  // Under mutex: moves past the tickets of waiters that gave up.
  void skip_abandoned() {
    for (auto it = std::find(abandoned.begin(), abandoned.end(), serving); it != abandoned.end();
         it = std::find(abandoned.begin(), abandoned.end(), serving)) {
      abandoned.erase(it);
      ++serving;
    }
  }
  void unlock() {
    {
      std::lock_guard hold(mutex);
      ++serving;
      skip_abandoned();
    }
    turns.notify_all();
  }
  void give_up(std::uint64_t ticket) {
    bool moved = false;
    {
      std::lock_guard hold(mutex);
      if (ticket == serving) {
        // Granted while it was being cancelled: the lock passes on.
        ++serving;
        skip_abandoned();
        moved = true;
      } else {
        abandoned.push_back(ticket);
      }
    }
    if (moved) turns.notify_all();
  }
};

// A waiter's place in line. Given up when the waiter leaves without the
// lock: its wait was cancelled, or its coroutine frame was destroyed.
struct Mutex::Place {
  std::shared_ptr<State> state;
  std::uint64_t ticket = 0;
  bool granted = false;
  ~Place() {
    if (!granted) state->give_up(ticket);
  }
};

void Mutex::Guard::release() {
  if (state_) std::exchange(state_, nullptr)->unlock();
}

Mutex::Mutex() : state_(std::make_shared<State>()) {}
Mutex::~Mutex() = default;

asio::awaitable<Mutex::Guard> Mutex::lock() {
  Place place;
  place.state = state_;
  {
    std::lock_guard hold(place.state->mutex);
    place.ticket = place.state->next++;
  }
  for (;;) {
    const auto seen = place.state->turns.epoch();
    {
      std::lock_guard hold(place.state->mutex);
      if (place.state->serving == place.ticket) {
        place.granted = true;
        break;
      }
    }
    co_await place.state->turns.wait(seen);
  }
  co_return Guard(place.state);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard hold(state_->mutex);
  if (state_->serving != state_->next) return std::nullopt;
  ++state_->next;
  return std::optional<Guard>(Guard(state_));
}

bool Mutex::locked() const {
  std::lock_guard hold(state_->mutex);
  return state_->serving != state_->next;
}

std::size_t Mutex::waiting() const {
  std::lock_guard hold(state_->mutex);
  if (state_->serving == state_->next) return 0;
  return static_cast<std::size_t>(state_->next - state_->serving - 1) - state_->abandoned.size();
}

}  // namespace mirbex::common::async
