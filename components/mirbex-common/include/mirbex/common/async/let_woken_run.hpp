#pragma once
// Lets the handlers the running coroutine has just woken run before it goes
// on: it goes to the back of its executor's queue, behind them.
//
//   sender.send(first_piece);        // wakes the consumer, queued on this thread
//   co_await let_woken_run();        // the consumer takes the piece now
//   parse_the_rest();
//
// A handler woken from a handler runs only when the running one waits; a
// producer that goes on parsing or computing holds back what it handed over
// until then. One pass of the queue: what the woken handlers wake in turn
// runs after the caller, unless they let it run first in the same way.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirbex::common::async {

inline boost::asio::awaitable<void> let_woken_run() {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::defer(executor, boost::asio::use_awaitable);
}

}  // namespace mirbex::common::async
