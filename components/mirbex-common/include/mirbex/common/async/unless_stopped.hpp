#pragma once
// Waiting for something unless an owner's stop signal comes first (the
// periodic task, the reconnect loop, the back-off waits and the stop waits
// of every connection loop):
//
//   if (!co_await sleep_or_stop(clock, delay, stop)) co_return;   // stopped
//   if (!co_await unless_stopped(drain(), stop)) co_return;       // stopped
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
// - within: awaits `work` raced against a time limit on `clock` (null: the
//   real one): true when `work` ended in time, false when the limit passed
//   first (`work` is then cancelled and waited for). The step of a
//   connection with its limit (a dial, a handshake, an answer); `work`
//   keeps its result in a place of the caller's.
// - result_within: within for work with a result: the result when `work`
//   ended in time, none when the limit passed first (also when the work
//   answered its cancellation with a result).
//
//     std::optional<std::expected<Rows, DbError>> rows;
//     rows = co_await result_within(nullptr, 5s, read_rows(db));
//     if (!rows) ...;                                           // too late
// - A null signal never wins. Cancelled as a whole, each ends with
//   operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

boost::asio::awaitable<bool> unless_stopped(boost::asio::awaitable<void> work,
                                            const std::shared_ptr<Event>& stop);

boost::asio::awaitable<bool> sleep_or_stop(std::shared_ptr<Clock> clock,
                                           std::chrono::steady_clock::duration delay,
                                           std::shared_ptr<Event> stop);

boost::asio::awaitable<bool> within(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration limit,
                                    boost::asio::awaitable<void> work);

// The result goes through a place of this frame, not out of Asio's
// operator: GCC 12 rule 5 (task.hpp).
template <class T>
boost::asio::awaitable<std::optional<T>> result_within(std::shared_ptr<Clock> clock,
                                                       std::chrono::steady_clock::duration limit,
                                                       boost::asio::awaitable<T> work) {
  std::optional<T> out;
  auto storing = keeping(std::move(work), out);
  bool in_time = false;
  in_time = co_await within(std::move(clock), limit, std::move(storing));
  // Work that answers its cancellation with a result (a request that
  // reports the abort as its failure) is still too late.
  if (!in_time) out.reset();
  co_return out;
}

}  // namespace mirbex::common::async
