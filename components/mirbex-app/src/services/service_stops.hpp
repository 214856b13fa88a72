#pragma once
// The stop steps of what has started (the services of the container, the
// modules of the table), run in reverse order of start:
//
//   ServiceStops stops;                  // or ServiceStops stops("module");
//   stops.add("database", 5s, [db] { return close_database(db); });
//   ...
//   co_await stops.run(executor);        // last added first
//
// `stop` returns the coroutine that stops one service; write it as a function
// that takes its arguments by value (never a capturing lambda coroutine).
// Each step is logged as it begins ("shutdown: stopping service=database"),
// runs as a task of its own and is awaited at most its limit: a step that
// fails is logged ("task failed", with its name) and one that does not end
// in time is logged ("service did not stop in time") and left running;
// either way the next step runs. The kind word ("service", "module") names
// the steps in those lines.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mirbex::app {

class ServiceStops {
 public:
  using Stop = std::function<boost::asio::awaitable<void>()>;

  explicit ServiceStops(std::string kind = "service") : kind_(std::move(kind)) {}

  void add(std::string service, std::chrono::milliseconds limit, Stop stop);
  // Runs every step added so far, last added first; a second call finds
  // nothing left to run.
  boost::asio::awaitable<void> run(boost::asio::any_io_executor executor);

 private:
  struct Step {
    std::string service;
    std::chrono::milliseconds limit;
    Stop stop;
  };
  const std::string kind_;
  std::mutex mutex_;
  std::vector<Step> steps_;
};

}  // namespace mirbex::app
