#pragma once
// A clock's wait that a loop races with its other sources through wait_any,
// at no exception for either side (an `||` of a sleep and a read throws for
// the one that loses, at every pass of a loop):
//
//   Alarm due(clock);
//   for (;;) {
//     const auto commands_seen = commands.waits().epoch();  // epochs first,
//     if (auto c = commands.try_recv()) { ...; continue; }  // then the looks
//     if (clock->now() >= deadline) { on_timer(); continue; }
//     due.set(co_await asio::this_coro::executor, deadline);
//     co_await wait_either(commands.waits(), commands_seen, due.waits(), due.seen());
//   }
//
// The rule of the house: a loop races its waits with wait_either or
// wait_any (wait_set.hpp), a timer among them as an Alarm; an `||` of
// awaitables is written in mirbex-common only (scripts/tidy.sh holds it
// there), in the kit's own waits (unless_stopped.hpp, together.hpp).
//
// - set() arms it for a point of the clock (at once when it has passed), in
//   place of any earlier setting; setting the same point again keeps the
//   wait under way. Each setting rings a wait set of its own, so a ring of a
//   setting that was replaced wakes nobody.
// - Destroying the alarm (or clear()) withdraws the wait.
// - Not thread-safe: one loop uses it, on its own executor.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

class Alarm {
 public:
  // A null clock is steady_clock_source().
  explicit Alarm(std::shared_ptr<Clock> clock);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void set(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point at);
  void clear();
  // The set of the current setting, and its epoch when it was set: the
  // epoch moves on when it rings.
  WaitSet& waits() noexcept { return *rings_; }
  std::uint64_t seen() const noexcept { return 0; }
  bool rang() const noexcept { return rings_->epoch() != 0; }
  const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<WaitSet> rings_;
  std::shared_ptr<void> pending_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

}  // namespace mirbex::common::async
