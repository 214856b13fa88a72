#pragma once
// Every background loop lives in a task group, so that shutdown can stop it:
//
//   TaskGroup tasks(executor, "market");
//   tasks.spawn(refresh_loop(state), "market-refresh");  // arguments by value
//   ...
//   auto left = co_await tasks.shutdown(std::chrono::seconds(5));
//
// Each task runs on a strand of its own (task.hpp); a task that fails is
// logged with its name and ends only itself. shutdown() cancels every task
// and waits for them at most `limit` in all; a task still running then is
// logged by name ("task did not stop in time") and left to end on its own,
// with nobody waiting for it. A task spawned after shutdown() is cancelled at
// once. Destroying the group cancels what still runs without waiting.
// A task leaves the group as its frame ends, also when the context it runs on
// is destroyed under it (a task waiting on a wait set too: the context drops
// its waiters, wait_set.hpp): the group then holds nothing of that context,
// so it may outlive it (a task may even drop the last holder of its own
// group).
//
// Thread-safe: spawn, cancel_all and shutdown may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/task.hpp"

namespace mirbex::common::async {

class TaskGroup {
 public:
  TaskGroup(boost::asio::any_io_executor executor, std::string name);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  TaskHandle spawn(boost::asio::awaitable<void> task, std::string name);
  // The same on `executor` instead of the group's own (a task that must run
  // where its caller runs, for a group whose callers come from several
  // contexts).
  TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                   std::string name);
  // Asks every running task to stop; does not wait.
  void cancel_all();
  // Cancels every task and waits at most `limit` for them; returns the names
  // of the tasks still running then (logged as well).
  boost::asio::awaitable<std::vector<std::string>> shutdown(std::chrono::steady_clock::duration limit);
  // Tasks that have not ended yet.
  std::size_t running() const;
  // Their names, in the order they were spawned (tests check a group by
  // name rather than by count).
  std::vector<std::string> running_names() const;
  const std::string& name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::common::async
