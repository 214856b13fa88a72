#include "mirbex/cron/scheduler.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/cron/schedule.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The longest single sleep: the wall clock is read again after it, so a
// suspended machine delays a timer by at most this much.
constexpr std::int64_t kTimerSliceMs = 60'000;

struct TimerEntry {
  common::async::TaskHandle handle;
  std::uint64_t generation = 0;
};

// What a timer task owns: copies, so later changes of the job do not reach it.
struct TimerPlan {
  std::size_t kind = 0;  // the CronSchedule index
  std::int64_t first_ms = 0;
  std::int64_t every_ms = 0;
  std::optional<CronExpression> expression;
  std::optional<std::string> tz;
};

asio::awaitable<void> sleep_until_wall_ms(std::int64_t target_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::int64_t left = target_ms - common::now_ms();
    if (left < 1) co_return;
    timer.expires_after(std::chrono::milliseconds(std::min(left, kTimerSliceMs)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

struct CronScheduler::State {
  std::shared_ptr<common::async::TaskGroup> tasks;
  FireCallback on_fire;
  mutable std::mutex mutex;
  std::map<std::string, TimerEntry, std::less<>> timers;
  std::uint64_t next_generation = 1;

  // The callback while this timer is still the job's armed one.
  std::optional<FireCallback> callback_for(const std::string& job_id, std::uint64_t generation) const {
    std::lock_guard hold(mutex);
    auto it = timers.find(job_id);
    if (it == timers.end() || it->second.generation != generation) return std::nullopt;
    return on_fire;
  }
  void forget(const std::string& job_id, std::uint64_t generation) {
    std::lock_guard hold(mutex);
    auto it = timers.find(job_id);
    if (it != timers.end() && it->second.generation == generation) timers.erase(it);
  }
};

namespace {

bool fire_cron_timer(const std::weak_ptr<CronScheduler::State>& weak, const std::string& job_id,
                     std::uint64_t generation) {
  auto state = weak.lock();
  if (!state) return false;
  auto callback = state->callback_for(job_id, generation);
  if (!callback) return false;
  if (*callback) (*callback)(job_id);
  return true;
}

asio::awaitable<void> run_cron_timer(std::weak_ptr<CronScheduler::State> weak, std::string job_id,
                                     std::uint64_t generation, TimerPlan plan) {
  co_await sleep_until_wall_ms(plan.first_ms);
  if (!fire_cron_timer(weak, job_id, generation)) co_return;
  if (plan.kind == 1) {
    std::int64_t next = plan.first_ms + plan.every_ms;
    for (;;) {
      // Held up past one or more ticks: fire once, then keep the interval.
      const std::int64_t now = common::now_ms();
      if (next <= now) next = now + plan.every_ms;
      co_await sleep_until_wall_ms(next);
      if (!fire_cron_timer(weak, job_id, generation)) co_return;
      next += plan.every_ms;
    }
  }
  if (plan.kind == 2 && plan.expression) {
    for (;;) {
      const auto next = next_cron_match(*plan.expression, plan.tz, common::now_ms());
      if (!next) break;
      co_await sleep_until_wall_ms(*next);
      if (!fire_cron_timer(weak, job_id, generation)) co_return;
    }
  }
  if (auto state = weak.lock()) state->forget(job_id, generation);
}

}  // namespace

CronScheduler::CronScheduler(std::shared_ptr<common::async::TaskGroup> tasks, FireCallback on_fire)
    : state_(std::make_shared<State>()) {
  state_->tasks = std::move(tasks);
  state_->on_fire = std::move(on_fire);
}

CronScheduler::~CronScheduler() { cancel_all(); }

void CronScheduler::schedule_job(const CronJob& job) {
  cancel_job(job.id);
  if (!job.enabled || !job.next_run_at) return;
  TimerPlan plan;
  plan.kind = job.schedule.index();
  plan.first_ms = *job.next_run_at;
  if (const auto* every = std::get_if<ScheduleEvery>(&job.schedule)) {
    if (every->every_ms <= 0) plan.kind = 0;  // a one-call timer: no interval to keep
    plan.every_ms = every->every_ms;
  } else if (const auto* cron = std::get_if<ScheduleCron>(&job.schedule)) {
    // An expression or zone that does not work ends the timer after its
    // first call.
    if (auto parsed = parse_cron_expression(cron->expr)) plan.expression = std::move(*parsed);
    plan.tz = cron->tz;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard hold(state_->mutex);
    generation = state_->next_generation++;
    state_->timers[job.id] = TimerEntry{{}, generation};
  }
  // Spawned outside the lock: a due timer may fire (and lock) at once.
  auto task = run_cron_timer(state_, job.id, generation, std::move(plan));
  auto handle = state_->tasks->spawn(std::move(task), "cron-timer");
  {
    std::lock_guard hold(state_->mutex);
    auto it = state_->timers.find(job.id);
    if (it != state_->timers.end() && it->second.generation == generation) {
      it->second.handle = std::move(handle);
      return;
    }
  }
  // Already ended (a due at timer) or replaced meanwhile.
  handle.cancel();
}

void CronScheduler::cancel_job(const std::string& job_id) {
  common::async::TaskHandle handle;
  {
    std::lock_guard hold(state_->mutex);
    auto it = state_->timers.find(job_id);
    if (it == state_->timers.end()) return;
    handle = std::move(it->second.handle);
    state_->timers.erase(it);
  }
  handle.cancel();
}

void CronScheduler::cancel_all() {
  std::map<std::string, TimerEntry, std::less<>> timers;
  {
    std::lock_guard hold(state_->mutex);
    timers.swap(state_->timers);
  }
  for (auto& [id, entry] : timers) entry.handle.cancel();
}

std::size_t CronScheduler::size() const {
  std::lock_guard hold(state_->mutex);
  return state_->timers.size();
}

bool CronScheduler::has_timer(const std::string& job_id) const {
  std::lock_guard hold(state_->mutex);
  return state_->timers.contains(job_id);
}

}  // namespace mirbex::cron
