/*
 * Collects stop steps under a mutex, then runs them one at a time from the last added to the
 * first, each with its own time limit.
 */
#include "services/service_stops.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task.hpp"
#include "services/stop_steps.hpp"

namespace mirbex::app {

void ServiceStops::add(std::string service, std::chrono::milliseconds limit, Stop stop) {
  std::lock_guard lock(mutex_);
  steps_.push_back(Step{std::move(service), limit, std::move(stop)});
}

boost::asio::awaitable<void> ServiceStops::run(boost::asio::any_io_executor executor) {
  std::vector<Step> steps;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list and lets the lock go before the first co_await; a step added
    // during the run waits for another run.
    steps.swap(steps_);
  }
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    services_logger()->info("shutdown: stopping {}={}", kind_, step->service);
    const StopStep named(kind_ + " " + step->service);
    auto task = common::async::spawn(executor, step->stop(), "stop " + step->service);
    const auto outcome = co_await task.join_for(step->limit);
    // Empty only when the limit ran out.
    if (!outcome) {
      services_logger()->warn("{} did not stop in time {}={} limit_ms={}", kind_, kind_, step->service,
                              step->limit.count());
    }
  }
}

}  // namespace mirbex::app
