/*
 * Keeps one agent per conversation, builds it on first request and stops it on kill, deletion or
 * clear. Each conversation id maps to a shared slot; `mutex_` guards the map and the manager's
 * lists, while the slot's own mutex guards its state, and the two are not held together. Callers
 * of `get_or_build_task` that meet on one slot share a single build. Removal goes through
 * `take_slot`, which detaches the slot and flags it so that a build still running can notice. For
 * a deleted conversation, `on_conversation_deleted` starts the stop and
 * `after_conversation_deleted` removes the session files once it has ended.
 */
#include "mirbex/ai_agent/task_manager.hpp"

#include "log.hpp"
#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/timestamp.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

// State of one conversation's agent, shared by the map and by callers still waiting on it.
// `building` is true while one caller runs the factory, `removed` is set once and never cleared,
// and `changed` is notified after either of them changes outside the claim of a build.
struct WorkerTaskManagerImpl::Slot {
  std::mutex mutex;
  std::optional<AgentInstance> instance;
  bool building = false;
  bool removed = false;
  common::async::WaitSet changed;

  // Returns a copy so that callers can use the agent without holding the lock; empty while a build
  // runs or after it failed.
  std::optional<AgentInstance> built() {
    std::lock_guard lock(mutex);
    return instance;
  }
};

namespace {

asio::awaitable<void> stop_and_wait(AgentInstance instance, std::optional<AgentKillReason> reason) {
  co_await instance.kill_and_wait(reason);
}

// Joins the pending stop first, so that the files are deleted after the agent's shutdown and not
// during it. Errors and exceptions are only logged, as the conversation is already gone and no
// caller waits for a result.
asio::awaitable<void> remove_engine_session(std::filesystem::path folder, std::string conversation_id,
                                            common::async::TaskHandle pending_stop) {
  if (pending_stop.valid()) co_await pending_stop.join();
  auto remove = [&]() -> std::expected<void, SessionFilesError> {
    return remove_session(folder, conversation_id);
  };
  try {
    std::expected<void, SessionFilesError> removed;
    removed = co_await common::async::run_blocking(remove);
    if (!removed) {
      common::log_event(*logger(), spdlog::level::warn,
                        "Failed to delete the built-in engine's session on conversation delete (non-fatal)",
                        {{"conversation_id", conversation_id}, {"error", removed.error().to_string()}});
    }
  } catch (const std::exception& e) {
    common::log_event(
        *logger(), spdlog::level::warn,
        "Deleting the built-in engine's session on conversation delete did not finish (non-fatal)",
        {{"conversation_id", conversation_id}, {"error", e.what()}});
  }
}

}  // namespace

// Ownership by a `shared_ptr` is required because `get_or_build_task` calls `shared_from_this`.
std::shared_ptr<WorkerTaskManagerImpl> WorkerTaskManagerImpl::create(
    asio::any_io_executor executor, AgentFactory factory, std::optional<std::filesystem::path> dir) {
  return std::shared_ptr<WorkerTaskManagerImpl>(
      new WorkerTaskManagerImpl(std::move(executor), std::move(factory), std::move(dir)));
}

WorkerTaskManagerImpl::WorkerTaskManagerImpl(asio::any_io_executor executor, AgentFactory factory,
                                             std::optional<std::filesystem::path> session_directory)
    : executor_(std::move(executor)),
      factory_(std::move(factory)),
      session_directory_(std::move(session_directory)),
      background_(executor_, "agent-task-manager") {}

std::optional<AgentInstance> WorkerTaskManagerImpl::get_task(std::string_view conversation_id) const {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(conversation_id);
    if (it == tasks_.end()) return std::nullopt;
    // The slot pointer is copied so that `mutex_` is free before the slot's mutex is taken, and
    // the slot outlives a removal in between.
    slot = it->second;
  }
  return slot->built();
}

// The first caller to find an idle slot builds; others wait and get the same instance. If the
// build fails, its caller gets the error and one waiter takes over with its own options. The outer
// loop fetches a new slot when the current one was removed.
asio::awaitable<std::expected<AgentInstance, AgentError>> WorkerTaskManagerImpl::get_or_build_task(
    std::string conversation_id, BuildTaskOptions options) {
  // Keeps the manager alive while the coroutine is suspended.
  auto self = shared_from_this();
  std::shared_ptr<Slot> slot;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto& entry = tasks_[conversation_id];
      if (!entry) entry = std::make_shared<Slot>();
      slot = entry;
    }
    bool mine = false;
    bool stale = false;
    for (;;) {
      // Read before the state is checked: a change that comes between the check and the wait then
      // differs from `seen` and is not missed.
      const auto seen = slot->changed.epoch();
      {
        std::lock_guard lock(slot->mutex);
        if (slot->instance) co_return *slot->instance;
        if (slot->removed) {
          stale = true;
        } else if (!slot->building) {
          slot->building = true;
          mine = true;
        }
      }
      if (mine || stale) break;
      co_await slot->changed.wait(seen);
    }
    if (mine) break;
    // The slot was removed while this caller waited: ask again.
  }

  std::expected<AgentInstance, AgentError> built =
      std::unexpected(AgentError::internal("agent build did not run"));
  try {
    // Runs with no lock held, so other conversations and `take_slot` can go on during a long
    // build.
    built = co_await factory_(std::move(options));
  } catch (...) {
    {
      std::lock_guard lock(slot->mutex);
      // Without this reset and the notification, waiters would stay blocked on a build that has
      // already ended.
      slot->building = false;
    }
    slot->changed.notify_all();
    throw;
  }
  bool removed = false;
  {
    std::lock_guard lock(slot->mutex);
    slot->building = false;
    removed = slot->removed;
    // The flag and the instance are handled under one lock. Either the instance is stored before
    // removal and the remover finds it, or the flag is seen here and this caller stops the agent
    // itself. An agent therefore cannot slip through between the two.
    if (built && !removed) slot->instance = *built;
  }
  slot->changed.notify_all();
  if (built && removed) {
    // Killed or deleted while it was being built: the agent must not run.
    common::log_event(*logger(), spdlog::level::info, "Stopping agent built for a removed task",
                      {{"conversation_id", conversation_id}});
    (void)built->kill(std::nullopt);
    co_return std::unexpected(AgentError::conflict("The agent task was stopped while it was being built"));
  }
  co_return built;
}

// Erases the map entry first, then sets the flag, so a later request for the same id starts with a
// new slot. Waiters are woken to see `removed` and ask again. Returns null for an unknown id.
std::shared_ptr<WorkerTaskManagerImpl::Slot> WorkerTaskManagerImpl::take_slot(
    std::string_view conversation_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(conversation_id);
    if (it == tasks_.end()) return nullptr;
    slot = std::move(it->second);
    tasks_.erase(it);
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->removed = true;
  }
  slot->changed.notify_all();
  return slot;
}

// An unknown id is a success. If a build is still running there is no instance to kill here, and
// the builder stops the agent when it finds `removed` set.
std::expected<void, AgentError> WorkerTaskManagerImpl::kill(std::string_view conversation_id,
                                                            std::optional<AgentKillReason> reason) {
  auto slot = take_slot(conversation_id);
  if (!slot) return {};
  common::log_event(*logger(), spdlog::level::info, "Killing agent task",
                    {{"conversation_id", conversation_id}, {"reason", reason_debug(reason)}});
  if (auto instance = slot->built()) return instance->kill(reason);
  return {};
}

asio::awaitable<void> WorkerTaskManagerImpl::kill_and_wait(std::string conversation_id,
                                                           std::optional<AgentKillReason> reason) {
  auto slot = take_slot(conversation_id);
  if (!slot) co_return;
  common::log_event(*logger(), spdlog::level::info, "Killing agent task (awaitable)",
                    {{"conversation_id", conversation_id}, {"reason", reason_debug(reason)}});
  if (auto instance = slot->built()) co_await instance->kill_and_wait(reason);
}

void WorkerTaskManagerImpl::clear() {
  // The ids are copied first because `take_slot` locks `mutex_` itself and erases from the map.
  // Tasks added after the copy are not cleared.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : tasks_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto slot = take_slot(id);
    if (!slot) continue;
    common::log_event(*logger(), spdlog::level::info, "Clearing agent task", {{"conversation_id", id}});
    if (auto instance = slot->built()) (void)instance->kill(std::nullopt);
  }
}

// Counts finished builds only; slots that are building or whose build failed do not count.
std::size_t WorkerTaskManagerImpl::active_count() const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : tasks_) slots.push_back(slot);
  }
  std::size_t count = 0;
  for (const auto& slot : slots) count += slot->built() ? 1 : 0;
  return count;
}

void WorkerTaskManagerImpl::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::vector<std::string> WorkerTaskManagerImpl::collect_idle(std::int64_t threshold_ms) const {
  return idle_of_kind(threshold_ms, false);
}

std::vector<std::string> WorkerTaskManagerImpl::collect_idle_engines(std::int64_t threshold_ms) const {
  return idle_of_kind(threshold_ms, true);
}

// Lists finished agents of one kind, where `engine` selects those with a non-null `mirbex()`. The
// limit is exclusive: with `threshold_ms` 1000 and now 5000, last activity at 4000 is not idle, at
// 3999 it is. Nothing is stopped here.
std::vector<std::string> WorkerTaskManagerImpl::idle_of_kind(std::int64_t threshold_ms, bool engine) const {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the clock runs outside the lock; an unset clock falls back to the system
    // time.
    clock = clock_;
  }
  const auto now = clock ? clock() : common::now_ms();
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> slots;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : tasks_) slots.emplace_back(id, slot);
  }
  std::vector<std::string> idle;
  for (const auto& [id, slot] : slots) {
    const auto instance = slot->built();
    if (!instance || (instance->mirbex() != nullptr) != engine) continue;
    if (instance->status() != common::ConversationStatus::Finished) continue;
    if (now - instance->last_activity_at() > threshold_ms) idle.push_back(id);
  }
  return idle;
}

// An engine agent with a session directory is stopped in the background, and its handle is kept
// for `after_conversation_deleted`, so this call does not wait for the shutdown. Other agents get
// a plain `kill`, whose failure is only logged.
asio::awaitable<void> WorkerTaskManagerImpl::on_conversation_deleted(std::string conversation_id) {
  const auto instance = get_task(conversation_id);
  if (instance && instance->mirbex() != nullptr && session_directory_) {
    const auto reason = AgentKillReason::ConversationDeleted;
    // Another call may have taken the slot since `get_task`; then no second stop is started.
    if (auto slot = take_slot(conversation_id)) {
      common::log_event(*logger(), spdlog::level::info, "Killing agent task (awaitable)",
                        {{"conversation_id", conversation_id}, {"reason", reason_debug(reason)}});
      auto stop = background_.spawn(stop_and_wait(*instance, reason), "engine-agent-stop");
      std::lock_guard lock(mutex_);
      pending_shutdowns_.insert_or_assign(conversation_id, std::move(stop));
    }
    co_return;
  }
  if (auto killed = kill(conversation_id, AgentKillReason::ConversationDeleted); !killed) {
    common::log_event(*logger(), spdlog::level::warn,
                      "Failed to kill agent task on conversation delete (non-fatal)",
                      {{"conversation_id", conversation_id}, {"error", killed.error().to_string()}});
  }
}

// Call after `on_conversation_deleted`, which leaves the handle picked up here. Without a pending
// stop the handle stays invalid and removal starts at once. The removal runs in the background.
asio::awaitable<void> WorkerTaskManagerImpl::after_conversation_deleted(std::string conversation_id) {
  common::async::TaskHandle pending;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_shutdowns_.find(conversation_id); it != pending_shutdowns_.end()) {
      pending = std::move(it->second);
      pending_shutdowns_.erase(it);
    }
  }
  if (!session_directory_) co_return;
  auto removal =
      background_.spawn(remove_engine_session(*session_directory_, conversation_id, pending), "engine-session-removal");
  std::lock_guard lock(mutex_);
  // Drops finished handles on each call, so the list does not grow with the number of deleted
  // conversations.
  std::erase_if(removals_, [](const common::async::TaskHandle& h) { return h.done(); });
  removals_.push_back(std::move(removal));
}

asio::awaitable<void> WorkerTaskManagerImpl::wait_for_session_removals() {
  std::vector<common::async::TaskHandle> removals;
  {
    std::lock_guard lock(mutex_);
    // Waits for a snapshot; removals that start later are not covered. The copy also avoids
    // holding the lock across `co_await`.
    removals = removals_;
  }
  for (const auto& removal : removals) co_await removal.join();
}

// Shuts down the group that runs both agent stops and session removals, handing it `limit`; agents
// still in the map are not killed here.
asio::awaitable<void> WorkerTaskManagerImpl::stop(std::chrono::steady_clock::duration limit) {
  (void)co_await background_.shutdown(limit);
}

}  // namespace mirbex::ai_agent
