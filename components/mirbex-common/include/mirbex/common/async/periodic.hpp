#pragma once
// A periodic task: runs `tick` at once and then once every `period`, until
// its stop signal is set (it then returns) or it is cancelled (it then ends
// with operation_aborted). Spawn it into a task group like any loop:
//
//   auto stop = std::make_shared<Event>();
//   std::function<void()> sweep = [limiter] { limiter->cleanup(); };
//   tasks.spawn(run_periodic(std::chrono::minutes(1), std::move(sweep), stop), "rate-limit-cleanup");
//   ...
//   stop->set();   // or the group's shutdown cancels it
//
// - The period runs from the start of one tick to the start of the next. A
//   tick that starts late (a busy runtime, a long tick) is followed by the
//   next one a period later: missed ticks are skipped, never run in a burst.
// - The stop signal is looked at before every tick, so a tick never starts
//   after the signal was seen; a tick under way is not interrupted.
// - `tick` runs on the task's strand and must not block: hand heavy work to
//   run_blocking or spawn it. An exception from it ends the task (and is
//   logged by the task, task.hpp).
// - `stop` may be null: the task then ends only when cancelled. `period`
//   must be more than zero.
// - `clock` (null: the real one) gives the ticks' times and the waits
//   between them; a test hands its own and reads the waits it recorded.
//
// A tick that awaits (a database query, a request) takes run_periodic_async:
// the same rules, the tick awaited on the task's strand before the next wait
// starts, so ticks never overlap; a tick that takes longer than `period` is
// followed by the next one at once, never by a burst.
//
//   std::function<boost::asio::awaitable<void>()> sweep = [store] { return store->purge_expired(); };
//   tasks.spawn(run_periodic_async(std::chrono::minutes(5), std::move(sweep), stop), "purge");

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period,
                                          std::function<void()> tick, std::shared_ptr<Event> stop = nullptr,
                                          std::shared_ptr<Clock> clock = nullptr);

boost::asio::awaitable<void> run_periodic_async(std::chrono::steady_clock::duration period,
                                                std::function<boost::asio::awaitable<void>()> tick,
                                                std::shared_ptr<Event> stop = nullptr,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace mirbex::common::async
