#include "mirbex/common/async/alarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "mirbex/common/async/unless_stopped.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

// The default wait of an alarm: the clock's own sleep until the alarm's
// point, ended early by the withdrawal. It sleeps until the point, not for
// the delay seen when the alarm was set: this task starts later, and a
// clock moved in between must not push the ring out by the move.
asio::awaitable<void> ring_later(std::shared_ptr<Clock> clock, std::chrono::steady_clock::time_point at,
                                 std::shared_ptr<WaitSet> rings, std::shared_ptr<Event> withdrawn) {
  bool slept = false;
  try {
    slept = co_await unless_stopped(clock->sleep_until(at), withdrawn);
  } catch (const std::exception&) {
    co_return;  // cancelled with its context, or the clock failed: nobody waits any more
  }
  if (slept) rings->notify_all();
}

// Withdraws the default wait when the alarm drops it.
struct Withdrawal {
  Withdrawal() = default;
  Withdrawal(const Withdrawal&) = delete;
  Withdrawal& operator=(const Withdrawal&) = delete;
  ~Withdrawal() { withdrawn->set(); }
  std::shared_ptr<Event> withdrawn = std::make_shared<Event>();
};

}  // namespace

std::shared_ptr<void> Clock::ring_after(asio::any_io_executor, std::chrono::steady_clock::duration,
                                        std::shared_ptr<WaitSet>) {
  return nullptr;
}

Alarm::Alarm(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : steady_clock_source()), rings_(std::make_shared<WaitSet>()) {}

void Alarm::set(asio::any_io_executor executor, std::chrono::steady_clock::time_point at) {
  if (at_ && *at_ == at && (pending_ || rang())) return;
  at_ = at;
  pending_.reset();
  rings_ = std::make_shared<WaitSet>();
  const auto now = clock_->now();
  if (at <= now) {
    rings_->notify_all();
    return;
  }
  pending_ = clock_->ring_after(executor, at - now, rings_);
  if (pending_) return;
  auto withdrawal = std::make_shared<Withdrawal>();
  asio::co_spawn(executor, ring_later(clock_, at, rings_, withdrawal->withdrawn), asio::detached);
  pending_ = std::move(withdrawal);
}

void Alarm::clear() {
  pending_.reset();
  at_.reset();
  rings_ = std::make_shared<WaitSet>();
}

}  // namespace mirbex::common::async
