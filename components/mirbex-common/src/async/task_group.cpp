#include "mirbex/common/async/task_group.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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
  // Each task leaves the list when its frame ends (see LeaveGroup). Keyed
  // by id, in spawn order: a task's leaving costs the same however many
  // others run beside it.
  std::map<std::uint64_t, TaskHandle> tasks;
  // Tasks whose frame ended before spawn() could list them.
  std::set<std::uint64_t> left_early;
  // Tasks spawned but not listed yet: a task may already run on another
  // thread before spawn() has its handle, and it counts as running then.
  std::map<std::uint64_t, std::string> starting;
  std::uint64_t next_id = 0;
  bool closed = false;

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (tasks.erase(id) != 0) return;
    left_early.insert(id);
    starting.erase(id);
  }
};

namespace {

// Takes a task out of its group's list when the task's frame ends: at its
// end, on a failure, or when its executor's context is destroyed while it
// waits (its handle then never completes). So the group holds nothing of a
// task that is gone: a group that outlives its tasks' context (a test's
// io_context, a stopped runtime) neither posts to it nor frees a strand of it
// later.
class LeaveGroup {
 public:
  LeaveGroup(std::weak_ptr<TaskGroup::State> group, std::uint64_t id) : group_(std::move(group)), id_(id) {}
  LeaveGroup(const LeaveGroup&) = delete;
  LeaveGroup& operator=(const LeaveGroup&) = delete;
  ~LeaveGroup() {
    if (auto group = group_.lock()) group->leave(id_);
  }

 private:
  std::weak_ptr<TaskGroup::State> group_;
  std::uint64_t id_;
};

asio::awaitable<void> run_listed(std::weak_ptr<TaskGroup::State> group, std::uint64_t id,
                                 asio::awaitable<void> task) {
  const LeaveGroup leave(std::move(group), id);
  co_await std::move(task);
}

}  // namespace

namespace {

std::vector<TaskHandle> listed(TaskGroup::State& state) {
  std::lock_guard lock(state.mutex);
  std::vector<TaskHandle> tasks;
  tasks.reserve(state.tasks.size());
  for (const auto& [id, t] : state.tasks) tasks.push_back(t);
  return tasks;
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name)
    : state_(std::make_shared<State>(std::move(executor), std::move(name))) {}

TaskGroup::~TaskGroup() { cancel_all(); }

TaskHandle TaskGroup::spawn(asio::awaitable<void> task, std::string name) {
  return spawn(state_->executor, std::move(task), std::move(name));
}

TaskHandle TaskGroup::spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->starting.emplace(id, name);
  }
  TaskHandle handle =
      async::spawn(std::move(executor), run_listed(state_, id, std::move(task)), std::move(name));
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    closed = state_->closed;
    state_->starting.erase(id);
    if (state_->left_early.erase(id) == 0) state_->tasks.emplace(id, handle);
  }
  if (closed) handle.cancel();
  return handle;
}

void TaskGroup::cancel_all() {
  for (const auto& t : listed(*state_)) t.cancel();
}

asio::awaitable<std::vector<std::string>> TaskGroup::shutdown(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> left;
  // A spawn under way when the group closed lists its task just after (and
  // cancels it, seeing the group closed): it is waited for like the others,
  // or the stop would end while that task still runs. One still not listed
  // when the limit has passed is named among those left running.
  std::set<std::uint64_t> seen;
  for (;;) {
    std::vector<std::pair<std::uint64_t, TaskHandle>> fresh;
    std::vector<std::string> starting;
    {
      std::lock_guard lock(state->mutex);
      for (const auto& [id, t] : state->tasks) {
        if (!seen.contains(id)) fresh.emplace_back(id, t);
      }
      for (const auto& [id, name] : state->starting) starting.push_back(name);
    }
    if (fresh.empty()) {
      if (starting.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (auto& name : starting) {
          group_logger()->warn("task did not stop in time group={} task={}", state->name, name);
          left.push_back(std::move(name));
        }
        break;
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    for (const auto& [id, t] : fresh) {
      seen.insert(id);
      t.cancel();
    }
    for (const auto& [id, t] : fresh) {
      const auto remaining =
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      const std::optional<TaskOutcome> stopped = co_await t.join_for(remaining);
      if (stopped) continue;
      group_logger()->warn("task did not stop in time group={} task={}", state->name, t.name());
      left.push_back(t.name());
    }
  }
  co_return left;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->starting.size() +
         static_cast<std::size_t>(std::count_if(state_->tasks.begin(), state_->tasks.end(),
                                                [](const auto& t) { return !t.second.done(); }));
}

std::vector<std::string> TaskGroup::running_names() const {
  // In the order the tasks were spawned.
  std::vector<std::pair<std::uint64_t, std::string>> listed;
  {
    std::lock_guard lock(state_->mutex);
    listed.assign(state_->starting.begin(), state_->starting.end());
    for (const auto& [id, t] : state_->tasks) {
      if (!t.done()) listed.emplace_back(id, t.name());
    }
  }
  std::ranges::sort(listed, {}, &std::pair<std::uint64_t, std::string>::first);
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (auto& [id, name] : listed) names.push_back(std::move(name));
  return names;
}

const std::string& TaskGroup::name() const { return state_->name; }

}  // namespace mirbex::common::async
