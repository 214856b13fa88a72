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
// A task whose context is destroyed while it waits ends there without
// completing (its handle stays Running); a handle may outlive that context:
// it holds nothing of it once the task's frame has ended, and cancel() is
// then harmless.
//
// The GCC 12 coroutine rules. GCC 12 (12.2, as the tree builds with it)
// miscompiles these coroutine forms, whether or not an await is cancelled:
//
//  1. No aggregate temporary, and no conditional expression whose value is
//     an object made on the spot, in a statement that holds a co_await.
//     A lambda (with captures), or a struct without constructors made on
//     the spot (`Parts{a, b}`, `Parts(a, b)`, a bare `{a, b}` for such a
//     parameter), written anywhere in that statement (an argument of the
//     awaited call, of a call the awaitable comes from, or of a call beside
//     the await) is destroyed twice. So is the value of a conditional
//     expression that is an object of a class with a destructor, aggregate
//     or not: `c ? Owner() : Owner(id)` (an optional), `c ? std::string(a)
//     : b`, `c ? text_of(x) : text_of(y)`, `c ? nullptr : shared` (the
//     shared_ptr made from nullptr). Name it in a statement of its own
//     first:
//       auto work = [&] { return count_rows(db); };
//       rows = co_await run_blocking(work);   // not run_blocking([&] {..})
//       Owner owner = local ? Owner() : Owner(id);
//       co_await check_job_cap(std::move(owner));
//     A class with constructors (std::string, std::vector, error_code) made
//     on the spot outside a conditional is not affected, braced or not; nor
//     is `Parts()`, an aggregate a call returns, a conditional of two names
//     of one type or of two literals, or a temporary inside a branch whose
//     value is a number. run_blocking and Database::run refuse a lambda
//     temporary at compile time; scripts/tidy.sh refuses, in such a
//     statement of the server's code, a capturing lambda, a braced
//     temporary (std:: types aside), an aggregate of the server's code made
//     with parentheses and arguments, and a conditional with a branch that
//     makes an object of a class (a branch that calls a function returning
//     one it cannot tell from one returning a number; a nullptr branch
//     beside anything but an address, `&x` or `x.get()`). A comment that works
//     around it names it as "GCC 12 rule 1 (task.hpp)".
//
//  2. No co_await in the condition of an if or a switch. `if (co_await x)`,
//     `if (!co_await x)`, `if (co_await n == 2)`, `if ((co_await o).y())`,
//     `if (f(co_await x))`, `switch (co_await n)`, whatever the branch holds
//     (a co_return, a throw, another await, nothing), lays the frame out
//     too small or resumes it at a bad index: an illegal instruction, or a
//     write past the frame. Name the awaited value in a statement of its
//     own first:
//       const bool sent = co_await sender.send(std::move(event));
//       if (!sent) co_return;            // not if (!co_await sender.send(..))
//     A co_await in the condition of a while, a for or a do, as the right
//     operand of && or || in a condition, in a conditional expression, in
//     the declaration or the init-statement of an if (`if (auto r =
//     co_await x)`, `if (auto r = co_await x; r)`), in an assignment in
//     parentheses, in a co_return, or in the branch of an if whose
//     condition holds none, is not affected. Some frames happen to survive
//     the form; it is never written all the same (nor `if (co_await x &&
//     y)`, which ran clean once but is the form's first operand).
//     scripts/tidy.sh refuses it in the server's code, over as many lines
//     as the condition takes, naming "GCC 12 rule 2 (task.hpp)".
//
// Each form is run under AddressSanitizer by
// mirbex-common/tests/coroutine_rules/gcc12_coroutine_forms.cpp, to its end
// and cancelled at its await or a later one (-O0, -O2 and -O3 give the same
// outcome): the forms of rule 1 end in a double or bad free, those of rule
// 2 in an illegal instruction. The forms once
// listed beside them run clean, and are no rules: a variable initialised
// from a co_await, a braced JSON list in a frame (one written inside a
// co_await's statement does not compile), a co_return of a variable
// declared in a condition, Asio's awaitable operators with results, a
// coroutine lambda with parameters taken by value, a braced temporary
// handed to a coroutine in a statement without a co_await, a std::string
// made from a literal inside one, structured bindings (of an awaited value,
// of one named first, or of a loop's elements around an await).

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
