#pragma once
// A step that a stop must not cut in two: one that makes a row and then
// records it elsewhere (a conversation and its place in a team's list), so
// that a stop landing between the two would leave the first made and never
// recorded; and a write a request asks for that must end whole even when
// the request goes away (an install's files and rows):
//
//   auto storing = store_slot(service, team_id, agent);       // named first
//   TeamResult<TeamAgent> stored;
//   stored = co_await to_the_end(std::move(storing));
//   // cancelled meanwhile: the step still ran whole; the caller's next wait
//   // ends with operation_aborted
//
//   auto installing = install(service, package);
//   result = co_await to_the_end(service->write_gate(), std::move(installing));
//   ...
//   co_await gate->drain_within(5s);      // at the stop: waits for the steps under way
//
//   auto making = make_conversation(service, team_id, made);   // a stop may cut it
//   auto undoing = delete_made(service, made);
//   id = co_await or_taken_back(std::move(making), std::move(undoing));
//
// - The work runs on the caller's executor (its strand) as a coroutine of
//   its own, which the caller's cancellation does not reach: it ends as it
//   would have ended uncancelled, and the caller gets its result (or its
//   exception). A cancel that came meanwhile stays in the caller's state,
//   so the caller's next wait is cut by it. The caller waits for the step
//   to its end: nothing of the step outlives the caller's frame.
// - A caller cancelled before the step begins never starts it (the await
//   itself ends with operation_aborted).
// - With a write gate (write_gate.hpp): the step runs under a shared hold of
//   the gate, taken before it begins (that wait is cut by a cancel as any
//   wait, and waits behind a drain that has begun) and released once the
//   step has ended. A stop that drains the gate waits for every step under
//   way, also for one whose caller is gone (a request's task that the
//   server stopped waiting for). With an executor as well, the step runs
//   there, on a strand of its own (the service's runtime, which outlives
//   the HTTP server's contexts that a request runs on); the caller is
//   resumed on its own.
// - or_taken_back(work, undo) runs `work`, which a cancel may cut (the
//   waits before a step: a creation, a peer); when it ends by an exception
//   (a cut, or a failure of its own), `undo` runs whole, also though the
//   cancel has landed, then the exception goes on to the caller. `undo`
//   finds what `work` made in a place the two share, and does nothing when
//   it made nothing; a failure of its own is logged. With `failed`, a
//   predicate of the result, `undo` also runs when `work` ends with a
//   result it calls failed (an error it returned), which then goes on.
// - So the step must be bounded by itself: a few database writes under a
//   lock, never a wait for a peer, a process's end or a whole creation.
//   What may wait comes before the step and is cut by a stop as any wait;
//   what it made is then taken back (or_taken_back) or stored by the step,
//   which takes it back itself when the store cannot be written. The step
//   also runs when a task group's stop has given up waiting for its task.
//
// The one home of "to the end": scripts/tidy.sh refuses a second one (a
// task spawned to be joined at once, a cancellation slot cut off by hand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "mirbex/common/async/write_gate.hpp"

namespace mirbex::common::async {

template <class T>
boost::asio::awaitable<T> to_the_end(boost::asio::awaitable<T> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // An empty slot: nothing of the caller's cancellation is handed on.
  co_return co_await boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

namespace detail {

// `work`, with the hold released once it has ended (the frame's end).
template <class T>
boost::asio::awaitable<T> holding(WriteGate::SharedHold hold, boost::asio::awaitable<T> work) {
  const WriteGate::SharedHold held = std::move(hold);
  co_return co_await std::move(work);
}

// What a step ended with (nothing for void).
template <class T>
struct Ended {
  explicit Ended(T v) : value(std::move(v)) {}
  T value;
};
template <>
struct Ended<void> {};

// An undoing that failed itself: logged, the step's own failure goes on.
void log_undo_failure(std::exception_ptr failure);

}  // namespace detail

template <class T>
boost::asio::awaitable<T> to_the_end(boost::asio::any_io_executor where, std::shared_ptr<WriteGate> gate,
                                     boost::asio::awaitable<T> work) {
  WriteGate::SharedHold hold;
  hold = co_await gate->lock_shared();
  auto held = detail::holding(std::move(hold), std::move(work));
  if (!where) co_return co_await to_the_end(std::move(held));
  // A strand of its own there; the caller is resumed on its own executor.
  co_return co_await boost::asio::co_spawn(
      boost::asio::make_strand(where), std::move(held),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

template <class T>
boost::asio::awaitable<T> to_the_end(std::shared_ptr<WriteGate> gate, boost::asio::awaitable<T> work) {
  co_return co_await to_the_end(boost::asio::any_io_executor(), std::move(gate), std::move(work));
}

template <class T, class Failed>
boost::asio::awaitable<T> or_taken_back(boost::asio::awaitable<T> work, boost::asio::awaitable<void> undo,
                                        Failed failed) {
  std::exception_ptr failure;
  std::optional<detail::Ended<T>> ended;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      ended.emplace();
    } else {
      T value = co_await std::move(work);
      ended.emplace(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (ended) {
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      if (!failed(std::as_const(ended->value))) co_return std::move(ended->value);
    }
  }
  // A cancel in the state would refuse the await of the undoing: it is
  // let through for that await alone.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  try {
    auto undoing = to_the_end(std::move(undo));
    co_await std::move(undoing);
  } catch (...) {
    detail::log_undo_failure(std::current_exception());
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(ended->value);
}

template <class T>
boost::asio::awaitable<T> or_taken_back(boost::asio::awaitable<T> work, boost::asio::awaitable<void> undo) {
  const auto never = [](const auto&) { return false; };
  co_return co_await or_taken_back(std::move(work), std::move(undo), never);
}

}  // namespace mirbex::common::async
