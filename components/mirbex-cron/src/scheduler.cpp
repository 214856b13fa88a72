#include "mirbex/cron/scheduler.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/cron/schedule.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The longest single wait: the wall clock is read again after it, so a
// suspended machine delays a due job by at most this much.
constexpr std::int64_t kTimerSliceMs = 60'000;

// A place in the order of due times; ties keep the order the jobs were armed.
struct DueKey {
  std::int64_t at_ms = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const DueKey&) const = default;
};

// What the scheduler keeps of a job to find its next time after a run
// starts: copies, so later changes of the job reach it only through
// schedule_job.
struct RepeatPlan {
  std::size_t kind = 0;  // the CronSchedule index; an at job and anything without a next time: 0
  std::int64_t every_ms = 0;
  std::optional<CronExpression> expression;
  std::optional<std::string> tz;
};

// Where a job's next time is: waiting for its time, due and waiting for a
// worker, due while the job runs (it waits for the run's end), or nowhere.
enum class Place : std::uint8_t { None, Armed, Due, Held };

struct JobEntry {
  RepeatPlan plan;
  DueKey key;
  Place place = Place::None;
  bool running = false;
};

RepeatPlan plan_of(const CronJob& job) {
  RepeatPlan plan;
  plan.kind = job.schedule.index();
  if (const auto* every = std::get_if<ScheduleEvery>(&job.schedule)) {
    plan.every_ms = every->every_ms;
    if (every->every_ms <= 0) plan.kind = 0;  // no interval to keep: runs once
  } else if (const auto* cron = std::get_if<ScheduleCron>(&job.schedule)) {
    // An expression or zone that does not work ends the job's times after
    // its first run.
    if (auto parsed = parse_cron_expression(cron->expr)) plan.expression = *parsed;
    plan.tz = cron->tz;
  }
  return plan;
}

// The next time of a job whose run starts at `now` for the time `due_ms`.
std::optional<std::int64_t> next_time(const RepeatPlan& plan, std::int64_t due_ms, std::int64_t now) {
  if (plan.kind == 1) {
    const std::int64_t next = due_ms + plan.every_ms;
    return next <= now ? now + plan.every_ms : next;
  }
  if (plan.kind == 2 && plan.expression) return next_cron_match(*plan.expression, plan.tz, now);
  return std::nullopt;
}

}  // namespace

struct CronScheduler::State {
  std::shared_ptr<common::async::TaskGroup> tasks;
  RunJob run;
  std::size_t worker_count = kDueJobWorkers;
  std::function<std::int64_t()> wall_ms;
  std::shared_ptr<common::async::Clock> clock;

  // The timer: an earlier time was armed, or the scheduler stops.
  common::async::WaitSet timer_wakes;
  // The workers: a job came due, or the scheduler stops.
  common::async::WaitSet work;

  mutable std::mutex mutex;
  // The index of the jobs; `armed` and `due` point at its keys (a node's key
  // stays where it is while the node lives).
  std::unordered_map<std::string, JobEntry> jobs;
  std::map<DueKey, const std::string*> armed;
  std::map<DueKey, const std::string*> due;
  std::size_t runs = 0;
  std::uint64_t next_seq = 1;
  bool started = false;
  bool stopping = false;
  // The timer and the workers, for the stop to await; `spawning` while the
  // first schedule_job starts them (outside the lock), `spawned` rung when
  // their handles are here.
  std::vector<common::async::TaskHandle> handles;
  bool spawning = false;
  common::async::WaitSet spawned;

  // ---- under the mutex ----

  void unplace(JobEntry& entry) {
    if (entry.place == Place::Armed) armed.erase(entry.key);
    if (entry.place == Place::Due) due.erase(entry.key);
    entry.place = Place::None;
  }
  // Whether the job's new time is the earliest armed.
  bool arm(std::unordered_map<std::string, JobEntry>::iterator it, std::int64_t at_ms) {
    JobEntry& entry = it->second;
    entry.key = DueKey{at_ms, next_seq++};
    entry.place = Place::Armed;
    armed.emplace(entry.key, &it->first);
    return armed.begin()->first == entry.key;
  }
  void forget_unless_running(std::unordered_map<std::string, JobEntry>::iterator it) {
    unplace(it->second);
    if (!it->second.running) jobs.erase(it);
  }
  // Moves the jobs whose time came to the queue (or holds those that run);
  // whether any was queued, and the earliest time still armed.
  bool release_due(std::int64_t now, std::optional<std::int64_t>& earliest) {
    bool queued = false;
    while (!armed.empty() && armed.begin()->first.at_ms <= now) {
      auto node = armed.extract(armed.begin());
      JobEntry& entry = jobs.find(*node.mapped())->second;
      if (entry.running) {
        entry.place = Place::Held;
        continue;
      }
      entry.place = Place::Due;
      due.insert(std::move(node));
      queued = true;
    }
    if (!armed.empty()) earliest = armed.begin()->first.at_ms;
    return queued;
  }

  struct Taken {
    bool stop = false;
    std::optional<std::string> id;
    bool wake_timer = false;  // its next time is the earliest armed
  };
  // The earliest due job, marked running, its next time armed.
  Taken take() {
    Taken taken;
    std::lock_guard hold(mutex);
    if (stopping) {
      taken.stop = true;
      return taken;
    }
    if (due.empty()) return taken;
    auto node = due.extract(due.begin());
    auto it = jobs.find(*node.mapped());
    JobEntry& entry = it->second;
    entry.place = Place::None;
    entry.running = true;
    ++runs;
    taken.id = it->first;
    if (const auto next = next_time(entry.plan, node.key().at_ms, wall_ms()))
      taken.wake_timer = arm(it, *next);
    return taken;
  }
  // The run has ended: a time that came during it is queued now. Whether
  // the workers should look again.
  bool finish(const std::string& id) {
    std::lock_guard hold(mutex);
    --runs;
    auto it = jobs.find(id);
    if (it == jobs.end()) return false;
    JobEntry& entry = it->second;
    entry.running = false;
    if (entry.place == Place::Held) {
      entry.place = Place::Due;
      due.emplace(entry.key, &it->first);
      return true;
    }
    if (entry.place == Place::None) jobs.erase(it);
    return false;
  }
};

namespace {

using SchedulerState = CronScheduler::State;

// Ends a run in the index also when the worker is cancelled in it.
class RunEnd {
 public:
  RunEnd(std::shared_ptr<SchedulerState> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() {
    if (state_->finish(id_)) state_->work.notify_all();
  }

 private:
  std::shared_ptr<SchedulerState> state_;
  std::string id_;
};

asio::awaitable<void> run_due_timer(std::shared_ptr<SchedulerState> state) {
  common::async::Alarm alarm(state->clock);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const auto seen = state->timer_wakes.epoch();
    std::optional<std::int64_t> earliest;
    bool queued = false;
    {
      std::lock_guard hold(state->mutex);
      if (state->stopping) co_return;
      queued = state->release_due(state->wall_ms(), earliest);
    }
    if (queued) state->work.notify_all();
    if (!earliest) {
      co_await state->timer_wakes.wait(seen);
      continue;
    }
    const std::int64_t left = std::clamp<std::int64_t>(*earliest - state->wall_ms(), 1, kTimerSliceMs);
    alarm.set(executor, state->clock->now() + std::chrono::milliseconds(left));
    co_await common::async::wait_either(state->timer_wakes, seen, alarm.waits(), alarm.seen());
  }
}

asio::awaitable<void> run_due_worker(std::shared_ptr<SchedulerState> state) {
  for (;;) {
    const auto seen = state->work.epoch();
    auto taken = state->take();
    if (taken.stop) co_return;
    if (taken.wake_timer) state->timer_wakes.notify_all();
    if (!taken.id) {
      co_await state->work.wait(seen);
      continue;
    }
    RunEnd end(state, *taken.id);
    std::optional<std::string> failure;
    try {
      co_await state->run(*taken.id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Cancelled in the run (the module stops): the worker ends with it.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    if (failure) logger()->error("Scheduled job run failed job_id={} error={}", *taken.id, *failure);
  }
}

}  // namespace

CronScheduler::CronScheduler(std::shared_ptr<common::async::TaskGroup> tasks, RunJob run)
    : CronScheduler(std::move(tasks), std::move(run), Options{}) {}

CronScheduler::CronScheduler(std::shared_ptr<common::async::TaskGroup> tasks, RunJob run, Options options)
    : state_(std::make_shared<State>()) {
  state_->tasks = std::move(tasks);
  state_->run = std::move(run);
  state_->worker_count = std::max<std::size_t>(options.workers, 1);
  state_->wall_ms =
      options.wall_ms ? std::move(options.wall_ms) : std::function<std::int64_t()>(common::now_ms);
  state_->clock = options.clock ? std::move(options.clock) : common::async::steady_clock_source();
}

CronScheduler::~CronScheduler() = default;

asio::awaitable<void> CronScheduler::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard hold(state_->mutex);
    state_->stopping = true;
  }
  cancel_all();
  // The timer and the idle workers see the stop as they wake; a worker in a
  // run sees it once the run ends.
  state_->timer_wakes.notify_all();
  state_->work.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::vector<common::async::TaskHandle> handles;
    const auto seen = state_->spawned.epoch();
    bool spawning = false;
    {
      std::lock_guard hold(state_->mutex);
      handles.swap(state_->handles);
      spawning = state_->spawning;
    }
    if (handles.empty() && !spawning) break;
    if (handles.empty()) {
      co_await state_->spawned.wait(seen);
      continue;
    }
    for (const auto& handle : handles) {
      const auto left =
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
      std::optional<common::async::TaskOutcome> ended;
      ended = co_await handle.join_for(left);
      if (ended) continue;
      logger()->warn("Scheduled job run did not end within the stop's grace; cancelled");
      handle.cancel();
      (void)co_await handle.join();
    }
  }
}

void CronScheduler::schedule_job(const CronJob& job) {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard hold(state_->mutex);
    if (state_->stopping) return;
    auto it = state_->jobs.find(job.id);
    if (!job.enabled || !job.next_run_at) {
      if (it != state_->jobs.end()) state_->forget_unless_running(it);
      return;
    }
    if (it == state_->jobs.end()) it = state_->jobs.try_emplace(job.id).first;
    state_->unplace(it->second);
    it->second.plan = plan_of(job);
    wake = state_->arm(it, *job.next_run_at);
    start = !state_->started && !state_->stopping;
    state_->started = state_->started || start;
    state_->spawning = state_->spawning || start;
  }
  if (start) {
    // Spawned outside the lock: a task may begin at once and lock. (A stop
    // that came meanwhile awaits them all the same: it takes the handles
    // until none are left.)
    std::vector<common::async::TaskHandle> handles;
    handles.reserve(state_->worker_count + 1);
    handles.push_back(state_->tasks->spawn(run_due_timer(state_), "cron-timer"));
    for (std::size_t i = 0; i < state_->worker_count; ++i)
      handles.push_back(state_->tasks->spawn(run_due_worker(state_), "cron-worker"));
    {
      std::lock_guard hold(state_->mutex);
      for (auto& handle : handles) state_->handles.push_back(std::move(handle));
      state_->spawning = false;
    }
    state_->spawned.notify_all();
  }
  if (wake) state_->timer_wakes.notify_all();
}

void CronScheduler::cancel_job(const std::string& job_id) {
  std::lock_guard hold(state_->mutex);
  auto it = state_->jobs.find(job_id);
  if (it != state_->jobs.end()) state_->forget_unless_running(it);
}

void CronScheduler::cancel_all() {
  std::lock_guard hold(state_->mutex);
  state_->armed.clear();
  state_->due.clear();
  for (auto it = state_->jobs.begin(); it != state_->jobs.end();) {
    it->second.place = Place::None;
    it = it->second.running ? std::next(it) : state_->jobs.erase(it);
  }
}

std::size_t CronScheduler::size() const {
  std::lock_guard hold(state_->mutex);
  std::size_t held = 0;
  for (const auto& [id, entry] : state_->jobs) held += entry.place == Place::Held ? 1 : 0;
  return state_->armed.size() + state_->due.size() + held;
}

bool CronScheduler::has_timer(const std::string& job_id) const {
  std::lock_guard hold(state_->mutex);
  auto it = state_->jobs.find(job_id);
  return it != state_->jobs.end() && it->second.place != Place::None;
}

std::size_t CronScheduler::waiting() const {
  std::lock_guard hold(state_->mutex);
  return state_->due.size();
}

std::size_t CronScheduler::running() const {
  std::lock_guard hold(state_->mutex);
  return state_->runs;
}

std::vector<std::string> CronScheduler::running_jobs() const {
  std::lock_guard hold(state_->mutex);
  std::vector<std::string> ids;
  ids.reserve(state_->runs);
  for (const auto& [id, entry] : state_->jobs) {
    if (ids.size() == state_->runs) break;
    if (entry.running) ids.push_back(id);
  }
  return ids;
}

}  // namespace mirbex::cron
