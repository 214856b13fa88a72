#include "mirbex/common/async/task.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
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
#include <optional>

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
  // The task's strand while its frame lives. Dropped as the frame ends,
  // also when its context is destroyed under it (the task then never
  // completes): a handle that outlives that context holds nothing of it.
  std::mutex strand_mutex;
  std::optional<asio::strand<asio::any_io_executor>> strand;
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

  void frame_ended() {
    std::lock_guard lock(strand_mutex);
    strand.reset();
  }
};

namespace {

// The task's completion handler. It lives as long as the task's frame and
// tells the state when the frame ends, however it ends. Its cancellation
// slot is the state's signal; having no executor of its own, it leaves the
// signal holding nothing of the task's context (the signal is emitted on the
// task's strand, see cancel()), so a state that outlives that context frees
// nothing of it.
class FrameCompletion {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  explicit FrameCompletion(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  FrameCompletion(FrameCompletion&&) noexcept = default;
  FrameCompletion& operator=(FrameCompletion&&) = delete;
  FrameCompletion(const FrameCompletion&) = delete;
  FrameCompletion& operator=(const FrameCompletion&) = delete;
  ~FrameCompletion() {
    if (state_) state_->frame_ended();
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return state_->signal.slot(); }
  void operator()(std::exception_ptr error) { state_->finish(error); }

 private:
  std::shared_ptr<TaskState> state_;
};

}  // namespace
}  // namespace detail

void TaskHandle::cancel() const {
  if (!state_) return;
  state_->cancel_requested.store(true);
  // Posted under the lock, with no copy of the strand taken: the frame's end
  // drops the strand under the same lock, and its context ends only after
  // that, so a cancel from another thread never queues into (nor frees a
  // strand of) a context that has gone.
  std::lock_guard lock(state_->strand_mutex);
  if (!state_->strand) return;  // its frame has ended
  asio::post(*state_->strand, [state = state_] {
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
  const bool ended = co_await wait_within(state->finished, limit);
  if (ended) co_return state->outcome.load();
  co_return std::nullopt;
}

const std::string& TaskHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
  auto strand = asio::make_strand(executor);
  auto state = std::make_shared<detail::TaskState>(std::move(name), strand);
  asio::co_spawn(strand, std::move(task), detail::FrameCompletion(state));
  return TaskHandle(state);
}

}  // namespace mirbex::common::async
