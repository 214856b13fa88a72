#include "mirbex/common/async/task.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/wait_within.hpp"
#include "mirbex/common/log.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {
const ComponentLogger task_logger{"mirbex_common::task"};
}  // namespace

std::string_view to_string(TaskOutcome outcome) {
  switch (outcome) {
    case TaskOutcome::Running:
      return "running";
    case TaskOutcome::Completed:
      return "completed";
    case TaskOutcome::Failed:
      return "failed";
    case TaskOutcome::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

namespace detail {
struct TaskState {
  TaskState(std::string n, asio::strand<asio::any_io_executor> s)
      : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> cancel_requested{false};
  std::atomic<TaskOutcome> outcome{TaskOutcome::Running};
  Event finished;

  void finish(std::exception_ptr error) {
    TaskOutcome result = TaskOutcome::Completed;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && cancel_requested.load()) {
          result = TaskOutcome::Cancelled;
        } else {
          result = TaskOutcome::Failed;
          task_logger()->error("task failed task={} error={}", name, e.what());
        }
      } catch (const std::exception& e) {
        result = TaskOutcome::Failed;
        task_logger()->error("task failed task={} error={}", name, e.what());
      } catch (...) {
        result = TaskOutcome::Failed;
        task_logger()->error("task failed task={} error=unknown exception", name);
      }
    }
    outcome.store(result);
    finished.set();
  }
};
}  // namespace detail

void TaskHandle::cancel() const {
  if (!state_) return;
  state_->cancel_requested.store(true);
  asio::post(state_->strand, [state = state_] {
    if (state->outcome.load() == TaskOutcome::Running) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::done() const { return state_ && state_->outcome.load() != TaskOutcome::Running; }

TaskOutcome TaskHandle::outcome() const { return state_ ? state_->outcome.load() : TaskOutcome::Running; }

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  auto state = state_;
  co_await state->finished.wait();
  co_return state->outcome.load();
}

asio::awaitable<std::optional<TaskOutcome>> TaskHandle::join_for(
    std::chrono::steady_clock::duration limit) const {
  auto state = state_;
  // Without an exception when the task ends within its limit, the common
  // case (every turn's agent build is joined so).
  if (co_await wait_within(state->finished, limit)) co_return state->outcome.load();
  co_return std::nullopt;
}

const std::string& TaskHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(executor));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr error) { state->finish(error); }));
  return TaskHandle(state);
}

}  // namespace mirbex::common::async
