#pragma once
// Waiting for an event with a time limit, without an exception for the side
// that loses: the event and the limit are raced by wait_either, so an event
// set in time withdraws the limit's wait, and a limit that passes withdraws
// the event's (an `||` of the two throws for the loser, and a loop that
// waits with a short limit would throw at every round).

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

// Completes once `event` is set (true) or `limit` has passed (false),
// whichever comes first. Cancelling the wait ends it with
// asio::error::operation_aborted, as for Event::wait.
boost::asio::awaitable<bool> wait_within(Event& event, std::chrono::steady_clock::duration limit);

}  // namespace mirbex::common::async
