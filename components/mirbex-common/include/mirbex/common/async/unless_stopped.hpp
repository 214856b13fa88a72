#pragma once
// Waiting for something unless an owner's stop signal comes first (the
// periodic task, the reconnect loop, the back-off waits and the stop waits
// of every connection loop):
//
//   const bool slept = co_await sleep_or_stop(clock, delay, stop);
//   if (!slept) co_return;                                        // stopped
//   const bool drained = co_await unless_stopped(drain(), stop);
//   if (!drained) co_return;                                      // stopped
//
// - sleep_or_stop: true once `delay` has passed on `clock` (null: the real
//   one), false as soon as `stop` is set (at once when it already is). The
//   clock's alarm wait (Clock::ring_after) and the signal are raced by
//   wait_either, so the side that loses throws nothing; a test's clock
//   without one has its sleep raced, ended by the time this returns.
// - unless_stopped: awaits `work` raced against `stop`: true when `work`
//   ended first, false when the signal was set first (`work` is then
//   cancelled and waited for). Use it for work that is no wait of a clock
//   or of a wait set (those go through sleep_or_stop and wait_any).
// - unless_stopped with a stop that is a wait of its own (a wait set's
//   next change, a revocation, a polled flag): true when `work` ended first,
//   false when `stopped` did (`work` is then cancelled and waited for). As
//   first_to_end: one that fails does not end the wait.
// - A step with a time limit is `within` (within.hpp, included here).
// - A null signal never wins. Cancelled as a whole, each ends with
//   operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/within.hpp"

namespace mirbex::common::async {

boost::asio::awaitable<bool> unless_stopped(boost::asio::awaitable<void> work,
                                            const std::shared_ptr<Event>& stop);

boost::asio::awaitable<bool> sleep_or_stop(std::shared_ptr<Clock> clock,
                                           std::chrono::steady_clock::duration delay,
                                           std::shared_ptr<Event> stop);

boost::asio::awaitable<bool> unless_stopped(boost::asio::awaitable<void> work,
                                            boost::asio::awaitable<void> stopped);

}  // namespace mirbex::common::async
