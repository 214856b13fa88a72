#pragma once
// Spawned tasks with a handle that can cancel and await them.
//
//   auto handle = spawn(executor, refresh_loop(state), "market-refresh");
//   handle.cancel();                 // from any thread
//   co_await handle.join();          // TaskOutcome::Cancelled
//
// The task is the awaitable of a coroutine function that takes its arguments
// by value (`refresh_loop(state)` copies `state` into its frame). Never a
// capturing lambda coroutine: its captures live in the lambda object, which
// is gone before the task runs. Background loops belong in a TaskGroup
// (task_group.hpp), which cancels and joins them at shutdown.
//
// Each task runs on a strand of its own over `executor`. A task that ends with
// an exception is logged with its name (logger "mirbex_common::task") and
// counts as Failed: its failure is never lost and never ends the process.
// Cancellation is Asio's terminal cancellation: the operation the task waits
// on ends with operation_aborted, which a task may catch to clean up.
//
// GCC 12 coroutine rules. GCC 12 miscompiles a few coroutine forms: the
// program frees an object twice, usually only when an await is cancelled or
// a frame is abandoned, so tests that never cancel do not see it. Every
// coroutine in this tree keeps to these rules; a comment that works around
// one names it as "GCC 12 rule N (task.hpp)".
//
//  1. No temporary inside a co_await expression. A lambda, a braced or class
//     temporary, or a std::string made from a literal, written inside
//     `co_await f(...)`, is destroyed twice. Name it first:
//       auto work = [&] { return count_rows(db); };
//       rows = co_await run_blocking(work);   // not run_blocking([&] {..})
//     run_blocking and Database::run refuse a lambda temporary at compile
//     time.
//  2. A variable is never initialised from a co_await. `T x = co_await f();`
//     is destroyed a second time when that await, or a later one in the same
//     frame, is cancelled. Declare it first, then assign:
//       std::expected<Output, Error> out;
//       out = co_await builder.output_within(limit);
//  3. No braced JSON list in a coroutine frame (`Json{{"id", id}}`): its
//     initializer_list is freed twice. Build the value in a plain function.
//  4. One result, returned after the loop. A `co_return` of a variable
//     declared in a condition (`if (auto v = take()) co_return v;`) frees it
//     twice: keep one result variable, break, and return it after the loop.
//  5. Asio's awaitable operators (`a || b`, `a && b`) with void operands
//     only: a result they pass on is freed twice. Let each operand store what
//     it got (in a shared outcome) and race void awaitables.
//  6. No coroutine lambdas with parameters taken by value: GCC 12 frees them
//     twice (and a capturing lambda's captures are gone before a spawned
//     task runs, see above). Write plain coroutine functions.
//  7. A braced temporary handed to a coroutine as an argument is copied bit
//     by bit, and the copy frees the temporary's inline buffer (a short
//     std::string's text). Make it a variable of its own and move it in.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common::async {

enum class TaskOutcome { Running, Completed, Failed, Cancelled };

std::string_view to_string(TaskOutcome outcome);

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop; harmless when it has ended. Thread-safe.
  void cancel() const;
  bool done() const;
  // Running until the task has ended.
  TaskOutcome outcome() const;
  // Waits for the task's end and tells how it ended.
  boost::asio::awaitable<TaskOutcome> join() const;
  // Waits at most `limit` for the task's end; nothing when it still runs.
  boost::asio::awaitable<std::optional<TaskOutcome>> join_for(
      std::chrono::steady_clock::duration limit) const;
  const std::string& name() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(boost::asio::any_io_executor, boost::asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand over `executor`. Dropping the handle does not
// stop the task.
TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string name);

}  // namespace mirbex::common::async
