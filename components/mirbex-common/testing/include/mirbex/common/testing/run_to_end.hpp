#pragma once
// Runs one coroutine on a fresh io_context and gives its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "mirbex/common/async/runtime.hpp"

namespace mirbex::common::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  common::async::detail::WaitedOutcome<T> outcome;
  common::async::detail::spawn_and_run(io, common::async::detail::keep_outcome(std::move(work), outcome));
  return outcome.take();
}

// The same on `io`, for work that leaves objects made on its context (a
// child process a manager keeps): they must go before their context does,
// so the caller's context outlives them.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  common::async::detail::WaitedOutcome<T> outcome;
  io.restart();
  common::async::detail::spawn_and_run(io, common::async::detail::keep_outcome(std::move(work), outcome));
  return outcome.take();
}

}  // namespace mirbex::common::testing
