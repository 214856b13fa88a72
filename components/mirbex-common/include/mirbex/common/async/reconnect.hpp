#pragma once
// A loop that keeps a session up (a WebSocket to a platform, a link to a
// relay): it runs the session, and when the session ends it waits a back-off
// delay (backoff.hpp) and runs it again, until its owner stops it. Spawn it
// into the owner's task group like any loop:
//
//   ReconnectOptions options;
//   options.policy = {.first = 1s, .factor = 2.0, .cap = 60s, .jitter = 1s};
//   options.healthy_after = 30s;                 // a session this long resets the delays
//   options.stop = stop;                         // std::shared_ptr<Event> of the owner
//   std::function<boost::asio::awaitable<SessionEnd>()> session = [link] { return link->run(); };
//   tasks.spawn(run_reconnecting(std::move(session), std::move(options)), "relay-link");
//   ...
//   stop->set();                                 // the loop ends at once
//
// - A session ends Failed (it could not connect, or its connection broke),
//   Lost (it came up and its connection broke later: the delays start over,
//   this loss the first failure of the new streak), Healthy (it ran well
//   and ended: the delays start over) or Done (the loop ends, nothing more
//   to keep up). A Failed session that lasted at least
//   `healthy_after` counts as Healthy. An exception from the session counts
//   as Failed and is logged with `name`.
// - After each session the loop waits the policy's next delay (the first
//   delay again after a healthy one) on `clock`, and calls `on_retry` (for
//   the owner's log line) with the delay and the failures in a row.
// - `max_attempts` (0: no limit) ends the loop after that many sessions.
// - Stop: the loop looks at `stop` before every session and races both the
//   session and the wait against it, so setting it ends the loop at once
//   (the session is cancelled). Cancelling the task does the same.
// - A session that watches the stop signal itself (it closes its connection
//   properly and then ends) takes `stop_ends = StopEnds::Waits`: a stop ends
//   the waits, not the session, and the loop ends once the session has.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

enum class SessionEnd { Failed, Lost, Healthy, Done };

// What setting the stop signal ends: the session and the waits, or only the
// waits.
enum class StopEnds { SessionAndWaits, Waits };

struct ReconnectOptions {
  BackoffPolicy policy;
  std::chrono::steady_clock::duration healthy_after = std::chrono::steady_clock::duration::max();
  unsigned max_attempts = 0;
  std::shared_ptr<Clock> clock;  // null: steady_clock_source()
  std::shared_ptr<Event> stop;   // null: the loop ends only when cancelled or Done
  StopEnds stop_ends = StopEnds::SessionAndWaits;
  Backoff::Random random;        // jitter source; empty: a random one
  std::function<void(std::chrono::milliseconds delay, unsigned failures)> on_retry;
  std::string name = "reconnect";
};

boost::asio::awaitable<void> run_reconnecting(std::function<boost::asio::awaitable<SessionEnd>()> session,
                                              ReconnectOptions options);

}  // namespace mirbex::common::async
