#pragma once
// Pieces of work that run at once until the first of them ends: the reader,
// the writer and the watchers of a connection, any one of which ending ends
// the connection; a reply's body and the client that may leave under it.
// The others are then cancelled and waited for, and the caller learns which
// one ended:
//
//   std::size_t ended = 0;
//   ended = co_await first_to_end(read_frames(session), send_events(session, events));
//   if (ended == 1) ...                       // the sender ended first
//
//   std::optional<Output> output;             // a result: kept in a place of the caller's
//   auto running = keeping(run_probe(command), output);
//   ended = co_await first_to_end(std::move(running), stop_requested(stop));
//
// - The first to end without an exception wins. One that fails does not
//   end the wait: the others go on, and when every one failed the first
//   failure comes out (operation_aborted when the whole was cancelled).
// - All run on the caller's strand (a caller on a context itself, not on a
//   strand, gets one of their own, so that no cancel is lost between the
//   context's threads); cancelling the caller cancels them all. The loser's cancellation is thrown inside it
//   (an unwind each): for a loop's waits of a clock or a wait set take wait_either / wait_any with an Alarm
//   (alarm.hpp), which throw nothing.
// - Say the narrower thing where it is meant: a step with a time limit is
//   `within`, work cut by a stop signal `unless_stopped`, a sleep cut by
//   one `sleep_or_stop` (unless_stopped.hpp).
// - keeping(work, place) runs `work` and puts its result in `place`, which
//   outlives the await: the pieces race without results, which go to
//   places of the caller's. A piece made with a capturing lambda or an
//   aggregate made on the spot is named before the awaiting statement
//   (GCC 12 rule 1, task.hpp).
// - A context that one thread runs (an HTTP worker's) says so once with
//   mark_run_by_one_thread: a race on it needs no strand of its own, since
//   nothing of it can run beside another part.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace mirbex::common::async {

boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> first,
                                                 boost::asio::awaitable<void> second);
boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> first,
                                                 boost::asio::awaitable<void> second,
                                                 boost::asio::awaitable<void> third);
boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> first,
                                                 boost::asio::awaitable<void> second,
                                                 boost::asio::awaitable<void> third,
                                                 boost::asio::awaitable<void> fourth);

// Marks `context` as run by one thread only, for as long as it lives.
void mark_run_by_one_thread(boost::asio::io_context& context);

template <class T>
boost::asio::awaitable<void> keeping(boost::asio::awaitable<T> work, std::optional<T>& place) {
  place = co_await std::move(work);
}

}  // namespace mirbex::common::async
