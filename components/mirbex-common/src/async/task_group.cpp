#include "mirbex/common/async/task_group.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "mirbex/common/log.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {
const ComponentLogger group_logger{"mirbex_common::task"};
}  // namespace

struct TaskGroup::State {
  State(asio::any_io_executor e, std::string n) : executor(std::move(e)), name(std::move(n)) {}
  const asio::any_io_executor executor;
  const std::string name;
  mutable std::mutex mutex;
  std::vector<TaskHandle> tasks;  // ended ones are pruned on spawn
  bool closed = false;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name)
    : state_(std::make_shared<State>(std::move(executor), std::move(name))) {}

TaskGroup::~TaskGroup() { cancel_all(); }

TaskHandle TaskGroup::spawn(asio::awaitable<void> task, std::string name) {
  TaskHandle handle = async::spawn(state_->executor, std::move(task), std::move(name));
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->tasks, [](const TaskHandle& t) { return t.done(); });
    state_->tasks.push_back(handle);
    closed = state_->closed;
  }
  if (closed) handle.cancel();
  return handle;
}

void TaskGroup::cancel_all() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(state_->mutex);
    tasks = state_->tasks;
  }
  for (const auto& t : tasks) t.cancel();
}

asio::awaitable<std::vector<std::string>> TaskGroup::shutdown(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    tasks = state->tasks;
  }
  for (const auto& t : tasks) t.cancel();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> left;
  for (const auto& t : tasks) {
    const auto remaining =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (co_await t.join_for(remaining)) continue;
    group_logger()->warn("task did not stop in time group={} task={}", state->name, t.name());
    left.push_back(t.name());
  }
  co_return left;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->tasks.begin(), state_->tasks.end(),
                                                [](const TaskHandle& t) { return !t.done(); }));
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& t : state_->tasks) {
    if (!t.done()) names.push_back(t.name());
  }
  return names;
}

const std::string& TaskGroup::name() const { return state_->name; }

}  // namespace mirbex::common::async
