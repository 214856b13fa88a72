#pragma once
// A step that a stop must not cut in two: one that makes a row and then
// records it elsewhere (a conversation and its place in a team's list), so
// that a stop landing between the two would leave the first made and never
// recorded:
//
//   auto storing = store_new_slot(service, team_id, input);   // named first
//   TeamResult<TeamAgent> stored;
//   stored = co_await to_the_end(std::move(storing));
//   // cancelled meanwhile: the step still ran whole; the caller's next wait
//   // ends with operation_aborted
//
// - The work runs on the caller's executor (its strand) as a coroutine of
//   its own, which the caller's cancellation does not reach: it ends as it
//   would have ended uncancelled, and the caller gets its result (or its
//   exception). A cancel that came meanwhile stays in the caller's state,
//   so the caller's next wait is cut by it.
// - A caller cancelled before the step begins never starts it (the await
//   itself ends with operation_aborted).
// - So the step must be bounded by itself: a few database writes under a
//   lock, never a wait for a peer. It also runs when a task group's stop
//   has given up waiting for its task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace mirbex::common::async {

template <class T>
boost::asio::awaitable<T> to_the_end(boost::asio::awaitable<T> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // An empty slot: nothing of the caller's cancellation is handed on.
  co_return co_await boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace mirbex::common::async
