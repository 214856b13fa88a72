/*
 * Counts the shared holders of a gate and lets a drain wait, up to a time limit, until none is
 * left. Takers enter only while no drain has a claim; a drain claims first, then waits for the
 * holder count to reach zero. Both loops read the epoch of `changed`, check a count under the
 * mutex and then wait on that epoch, while releases and ended claims change a count first and
 * notify after.
 */
#include "mirbex/common/async/write_gate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <variant>

#include "mirbex/common/async/wait_set.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

struct WriteGate::State {
  mutable std::mutex mutex;
  std::size_t readers = 0;
  // A count, not a flag: with two drains under way, takers stay out until both claims are gone.
  std::size_t writers_waiting = 0;
  WaitSet changed;
};

WriteGate::SharedHold& WriteGate::SharedHold::operator=(SharedHold&& other) noexcept {
  if (this != &other) {
    release();
    // The move leaves `other` without a state, so its own release() then does nothing.
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteGate::SharedHold::~SharedHold() { release(); }

void WriteGate::SharedHold::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->readers;
  }
  // Notified through `state_`, which keeps the wait set alive, so the reset comes last.
  state_->changed.notify_all();
  state_.reset();
}

WriteGate::WriteGate() : state_(std::make_shared<State>()) {}

asio::awaitable<WriteGate::SharedHold> WriteGate::lock_shared() {
  auto state = state_;
  for (;;) {
    // Read before the check: a change between the check and the wait moves the epoch, and the wait
    // then ends at once instead of missing it.
    const auto seen = state->changed.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->writers_waiting == 0) {
        ++state->readers;
        break;
      }
    }
    co_await state->changed.wait(seen);
  }
  co_return SharedHold(state);
}

namespace {

// A drain's claim on the gate: shared takers wait while it stands. Dropped
// when the drain ends, also when its wait is cancelled.
struct DrainClaim {
  std::shared_ptr<WriteGate::State> state;
  explicit DrainClaim(std::shared_ptr<WriteGate::State> s) : state(std::move(s)) {
    std::lock_guard lock(state->mutex);
    ++state->writers_waiting;
  }
  DrainClaim(const DrainClaim&) = delete;
  DrainClaim& operator=(const DrainClaim&) = delete;
  ~DrainClaim() {
    {
      std::lock_guard lock(state->mutex);
      --state->writers_waiting;
    }
    // Without this, takers parked in lock_shared() could sleep on after the last claim is gone.
    state->changed.notify_all();
  }
};

}  // namespace

asio::awaitable<bool> WriteGate::drain_within(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  DrainClaim claim(state_);
  const auto& state = claim.state;
  // One deadline for all rounds: a wait ended by a change leaves the expiry as it was, so wake-ups
  // never extend the limit.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  bool drained = false;
  for (;;) {
    const auto seen = state->changed.epoch();
    {
      std::lock_guard lock(state->mutex);
      // Checked before the deadline, so a limit of zero still gives true when nobody holds the
      // gate.
      if (state->readers == 0) {
        drained = true;
        break;
      }
    }
    if (deadline.expiry() <= std::chrono::steady_clock::now()) break;
    std::variant<std::monostate, std::monostate> first;
    try {
      first = co_await (state->changed.wait(seen) || deadline.async_wait(asio::use_awaitable));
    } catch (const asio::multiple_exceptions& both) {
      // Cancelled: both waits were aborted; end as one cancelled wait does.
      std::rethrow_exception(both.first_exception());
    }
    if (first.index() == 1) break;
  }
  co_return drained;
}

std::size_t WriteGate::shared_holders() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

std::size_t WriteGate::exclusive_waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->writers_waiting;
}

}  // namespace mirbex::common::async
