#pragma once
// A task that is asked to stop before it is cancelled: the stop signal it
// watches (an Event) and its handle, together.
//
//   auto stop = std::make_shared<Event>();
//   StopHandle consumer(spawn(executor, consume(events, stop), "consumer"), stop);
//   ...
//   co_await consumer.stop_within(std::chrono::seconds(5));
//
// The task looks at its signal where it may stop cleanly (between items,
// racing its waits against `stop->waits()` with wait_either or wait_any,
// which throw nothing for the side that loses), and then writes what it holds
// and returns. stop_within sets the signal, waits at most `limit` for the
// task's end, and cancels the task when it has not ended by then (without
// waiting for the cancellation to land: a task that ignores it is left to
// end on its own).
//
// Thread-safe: copies share the task and the signal; every call may run on
// any thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

class StopHandle {
 public:
  StopHandle() = default;
  StopHandle(TaskHandle task, std::shared_ptr<Event> stop) : task_(std::move(task)), stop_(std::move(stop)) {}

  // Sets the stop signal; does not wait.
  void request_stop() const {
    if (stop_) stop_->set();
  }
  // Sets the stop signal and waits at most `limit` for the task to end; the
  // outcome when it did, nothing (and the task cancelled) when it did not.
  boost::asio::awaitable<std::optional<TaskOutcome>> stop_within(
      std::chrono::steady_clock::duration limit) const;

  const TaskHandle& task() const { return task_; }
  bool valid() const { return task_.valid(); }

 private:
  TaskHandle task_;
  std::shared_ptr<Event> stop_;
};

}  // namespace mirbex::common::async
