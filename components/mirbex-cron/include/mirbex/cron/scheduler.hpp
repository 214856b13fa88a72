#pragma once
// The timers of the armed jobs: one ordered index of next times (a job's id
// and time, and what it takes to find its next time after a fire), one timer
// task over the earliest of them, and a fixed number of workers that run the
// jobs whose time came, earliest first.
//
//   CronScheduler scheduler(tasks, [service](std::string job_id) -> asio::awaitable<void> {
//     co_await service->tick(std::move(job_id));   // reads the job's row as it starts
//   });
//   scheduler.schedule_job(job);   // replaces the job's next time
//   scheduler.cancel_job(job.id);
//
// - A due job waits for a free worker in the order of the due times (ties in
//   the order armed); a worker runs one job to its end before it takes the
//   next, so at most `workers` runs are under way, however many are due. The
//   cost of an armed or waiting job is its entry in the index.
// - A job is never started again while it runs: a time that comes during the
//   run waits for its end and then runs once. Replacing or cancelling a
//   job's time while it waits takes it out of the queue; neither stops a run
//   that has started.
// - An every job's next time is armed as its run starts: its time plus the
//   interval, or the interval from then when that has passed already (a job
//   held up past its ticks runs once, then keeps the interval: missed ticks
//   are never run in a burst). A cron job's next time is the expression's
//   next match from then; an at job has none.
// - The timer waits on the wall clock in slices of at most a minute, so a
//   suspended machine delays a run but never loses it.
// - The timer and the workers start with the first armed job and run in
//   `tasks` (the cron module's group). The owner ends them with stop(),
//   awaited before it drops the scheduler (and before the group's own stop):
//   no job is armed or started after it, the timer and the idle workers end
//   at once, and a run under way is awaited for its grace, then cancelled.
//   Dropping the scheduler wakes nothing: what its tasks still wait on stays
//   theirs, and the group's stop (or the end of its runtime) ends them.
//
//   co_await scheduler.stop();   // then drop it
//
// Calls for one job must not overlap (the job service holds its per-job
// lock); calls for different jobs may. Thread-safe otherwise.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/cron/types.hpp"

namespace mirbex::cron {

// Due jobs run at most this many at a time. A run ends once its turn has
// been accepted (it never waits for the agent's answer), so a few workers
// keep up with many jobs due together, and a run that takes long (an agent
// that starts slowly) holds up one worker, not every due job.
inline constexpr std::size_t kDueJobWorkers = 8;

class CronScheduler {
 public:
  // Runs one due job to its end.
  using RunJob = std::function<boost::asio::awaitable<void>(std::string)>;

  struct Options {
    std::size_t workers = kDueJobWorkers;
    // The jobs' times are wall-clock milliseconds (none: common::now_ms);
    // the timer waits on `clock` (none: the steady clock). Tests give both
    // from one clock they move by hand.
    std::function<std::int64_t()> wall_ms;
    std::shared_ptr<common::async::Clock> clock;
  };

  CronScheduler(std::shared_ptr<common::async::TaskGroup> tasks, RunJob run);
  CronScheduler(std::shared_ptr<common::async::TaskGroup> tasks, RunJob run, Options options);
  ~CronScheduler();

  // Runs under way are awaited for this long at a stop, then cancelled.
  static constexpr std::chrono::milliseconds kStopGrace{3000};
  // Ends the timer and the workers and returns once they have ended (a run
  // under way after `grace`, cancelled, at the latest). schedule_job after
  // it arms nothing; a second call (the owner's, once) returns at once.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = kStopGrace);
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Takes the job's next time out, then arms the job when it is enabled and
  // has a next run: at runs once; every and cron keep running until
  // cancelled.
  void schedule_job(const CronJob& job);
  void reschedule_job(const CronJob& job) { schedule_job(job); }
  void cancel_job(const std::string& job_id);
  void cancel_all();

  // Jobs with a next time, armed or due (tests, benchmarks).
  std::size_t size() const;
  bool has_timer(const std::string& job_id) const;
  // Due jobs waiting for a worker, and runs under way.
  std::size_t waiting() const;
  std::size_t running() const;
  // The jobs whose run is under way (started by a worker, not yet ended).
  std::vector<std::string> running_jobs() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::cron
