#pragma once
// One timer task per armed job. A timer only calls the fire callback with
// the job's id at its time; it never waits for a run, and cancelling it
// never stops a run that has started.
//
//   CronScheduler scheduler(tasks, [](std::string job_id) { /* spawn the tick */ });
//   scheduler.schedule_job(job);   // replaces the job's timer
//   scheduler.cancel_job(job.id);
//
// Timers wait on the wall clock in slices of at most a minute, so a
// suspended machine or a stopped runtime delays a fire but never loses it.
// An every timer that was held up fires once when it wakes and then keeps
// its interval from there: missed ticks are not delivered in a burst.
//
// Calls for one job must not overlap (the job service holds its per-job
// lock); calls for different jobs may. Thread-safe otherwise.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/cron/types.hpp"

namespace mirbex::cron {

class CronScheduler {
 public:
  using FireCallback = std::function<void(std::string)>;

  // Timer tasks run in `tasks` (the cron module's group).
  CronScheduler(std::shared_ptr<common::async::TaskGroup> tasks, FireCallback on_fire);
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Cancels the job's timer, then arms one when the job is enabled and has a
  // next run: at fires once; every and cron keep firing until cancelled.
  void schedule_job(const CronJob& job);
  void reschedule_job(const CronJob& job) { schedule_job(job); }
  void cancel_job(const std::string& job_id);
  void cancel_all();
  // Armed timers (tests, benchmarks).
  std::size_t size() const;
  bool has_timer(const std::string& job_id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::cron
