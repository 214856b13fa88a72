// The scheduler's timer and workers on a clock the test moves by hand: the
// runs record their start and wait until the test lets them end, so what
// runs when, and how many at once, is read from the runs themselves and
// never depends on how fast the machine is.

#include "mirbex/cron/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace cron_scheduler_test {

using namespace mirbex::cron;
using mirbex::common::testing::StepClock;
using mirbex::common::testing::wait_until;

// 2026-01-01T00:00:00Z: a whole ten seconds, for the cron expressions.
constexpr std::int64_t kStart = 1'767'225'600'000;

std::chrono::steady_clock::time_point wall(std::int64_t ms) {
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
}

struct Start {
  std::string job_id;
  std::int64_t at;
};

// The runs: each is recorded as it starts; while `hold` is on it waits until
// the test releases it by its job id (or a job "bad" throws at once).
class Runs {
 public:
  explicit Runs(std::shared_ptr<StepClock> clock) : clock_(std::move(clock)) {}

  void begin(const std::string& id) {
    std::lock_guard hold(mutex_);
    starts_.push_back({id, clock_->elapsed_ms()});
    ++in_flight_;
    most_in_flight_ = std::max(most_in_flight_, in_flight_);
  }
  void end() {
    std::lock_guard hold(mutex_);
    --in_flight_;
  }
  bool may_end(const std::string& id) {
    std::lock_guard hold(mutex_);
    if (!hold_) return true;
    auto it = released_.find(id);
    if (it == released_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }
  void set_hold(bool on) {
    {
      std::lock_guard hold(mutex_);
      hold_ = on;
    }
    releases.notify_all();
  }
  void release(const std::string& id) {
    {
      std::lock_guard hold(mutex_);
      ++released_[id];
    }
    releases.notify_all();
  }

  std::vector<Start> starts() const {
    std::lock_guard hold(mutex_);
    return starts_;
  }
  std::vector<std::string> started_ids() const {
    std::vector<std::string> ids;
    for (const auto& s : starts()) ids.push_back(s.job_id);
    return ids;
  }
  std::vector<std::int64_t> times_of(const std::string& id) const {
    std::vector<std::int64_t> at;
    for (const auto& s : starts())
      if (s.job_id == id) at.push_back(s.at);
    return at;
  }
  std::size_t count() const {
    std::lock_guard hold(mutex_);
    return starts_.size();
  }
  std::size_t most_in_flight() const {
    std::lock_guard hold(mutex_);
    return most_in_flight_;
  }
  std::size_t in_flight() const {
    std::lock_guard hold(mutex_);
    return in_flight_;
  }

  mirbex::common::async::WaitSet releases;

 private:
  std::shared_ptr<StepClock> clock_;
  mutable std::mutex mutex_;
  std::vector<Start> starts_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
  bool hold_ = false;
  std::map<std::string, int> released_;
};

boost::asio::awaitable<void> recorded_run(std::shared_ptr<Runs> runs, std::string id) {
  runs->begin(id);
  if (id == "bad") {
    runs->end();
    throw std::runtime_error("the run broke");
  }
  for (;;) {
    const auto seen = runs->releases.epoch();
    if (runs->may_end(id)) break;
    co_await runs->releases.wait(seen);
  }
  runs->end();
}

CronJob timed(std::string id, CronSchedule schedule, std::optional<std::int64_t> next, bool enabled = true) {
  CronJob job;
  job.id = std::move(id);
  job.enabled = enabled;
  job.schedule = std::move(schedule);
  job.next_run_at = next;
  return job;
}

CronJob at(std::string id, std::int64_t ms) { return timed(std::move(id), ScheduleAt{ms, std::nullopt}, ms); }

class CronTimers : public ::testing::Test {
 protected:
  // One thread: a worker takes a job and its run records its start with no
  // other worker in between, so the order of the starts is the order taken.
  mirbex::common::async::Runtime rt{1};
  std::shared_ptr<mirbex::common::async::TaskGroup> tasks =
      std::make_shared<mirbex::common::async::TaskGroup>(rt.executor(), "cron-test");
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>(wall(kStart));
  std::shared_ptr<Runs> runs = std::make_shared<Runs>(clock);
  std::unique_ptr<CronScheduler> scheduler;

  void make(std::size_t workers) {
    CronScheduler::Options options;
    options.workers = workers;
    options.clock = clock;
    options.wall_ms = [clock = clock] { return clock->elapsed_ms(); };
    scheduler = std::make_unique<CronScheduler>(
        tasks, [runs = runs](std::string id) { return recorded_run(runs, std::move(id)); },
        std::move(options));
  }
  void TearDown() override {
    runs->set_hold(false);
    if (scheduler) rt.block_on(scheduler->stop());
    scheduler.reset();
    tasks->cancel_all();
    rt.block_on(tasks->shutdown(std::chrono::seconds(30)));
  }
  // The timer waits for `ms` on the clock (so moving the clock there wakes it).
  bool timer_waits_for(std::int64_t ms) const {
    return wait_until([&] { return clock->sleeping_until(wall(ms)); });
  }
};

TEST_F(CronTimers, ManyDueJobsRunThroughAtMostTheWorkersInDueOrderEachOnce) {
  make(3);
  runs->set_hold(true);
  // Twenty jobs armed out of their order; two pairs share a time
  // (a pair keeps the order it was armed in).
  std::vector<std::pair<std::string, std::int64_t>> jobs;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t place = (i * 7) % 20;  // a walk through 0..19 out of order
    const std::int64_t due = kStart + 30'000 + place * 1000 - (place == 5 || place == 12 ? 1000 : 0);
    jobs.emplace_back("job-" + std::to_string(i), due);
  }
  // Armed ahead of their times, then all due at once as the clock passes
  // them: the first come due do not start before the last are armed.
  for (const auto& [id, due] : jobs) scheduler->schedule_job(at(id, due));
  ASSERT_TRUE(timer_waits_for(kStart + 30'000));
  clock->advance(std::chrono::milliseconds(60'000));
  auto expected = jobs;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });

  ASSERT_TRUE(wait_until([&] { return runs->count() == 3 && scheduler->waiting() == 17; }));
  EXPECT_EQ(scheduler->running(), 3u);
  // Each run ends as the test lets it; the next due job starts in its place.
  for (std::size_t ended = 0; ended < jobs.size(); ++ended) {
    const auto started = runs->started_ids();
    runs->release(started[ended]);
    const std::size_t next = std::min(jobs.size(), ended + 4);
    ASSERT_TRUE(wait_until([&] { return runs->count() == next && runs->in_flight() == next - ended - 1; }))
        << ended;
  }
  std::vector<std::string> due_order;
  due_order.reserve(expected.size());
  for (const auto& [id, due] : expected) due_order.push_back(id);
  EXPECT_EQ(runs->started_ids(), due_order);
  EXPECT_EQ(runs->most_in_flight(), 3u);
  ASSERT_TRUE(wait_until([&] { return scheduler->running() == 0; }));
  EXPECT_EQ(scheduler->size(), 0u);
  EXPECT_EQ(scheduler->waiting(), 0u);
}

TEST_F(CronTimers, OneTimerAndTheWorkersWhateverTheNumberArmed) {
  make(4);
  for (int i = 0; i < 1000; ++i)
    scheduler->schedule_job(at("job-" + std::to_string(i), kStart + 3'600'000 + i));
  EXPECT_EQ(scheduler->size(), 1000u);
  const auto names = tasks->running_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "cron-timer"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "cron-worker"), 4);
  EXPECT_EQ(names.size(), 5u);
  // The owner's stop ends them all, the armed jobs with them.
  rt.block_on(scheduler->stop());
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_EQ(scheduler->size(), 0u);
  scheduler.reset();
  EXPECT_EQ(runs->count(), 0u);
}

TEST_F(CronTimers, AJobIsNeverStartedAgainWhileItRunsAndATimeThatCameMeanwhileRunsOnceAfter) {
  make(2);
  runs->set_hold(true);
  scheduler->schedule_job(timed("every", ScheduleEvery{1000, std::nullopt}, kStart));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1; }));
  // Five intervals pass while the run goes on; a second job due at the end
  // of them starts on the free worker, which tells that the timer has seen
  // the time pass.
  ASSERT_TRUE(timer_waits_for(kStart + 1000));
  scheduler->schedule_job(at("sentinel", kStart + 5000));
  clock->advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("sentinel").size() == 1; }));
  EXPECT_EQ(runs->times_of("every").size(), 1u);
  EXPECT_EQ(scheduler->waiting(), 0u);
  EXPECT_TRUE(scheduler->has_timer("every"));
  // Its end lets the time that came meanwhile run, once: the missed ticks
  // are no burst, and the next time is an interval after that run.
  runs->release("every");
  ASSERT_TRUE(wait_until([&] { return runs->times_of("every").size() == 2; }));
  EXPECT_EQ(runs->times_of("every")[1], kStart + 5000);
  runs->release("every");
  ASSERT_TRUE(timer_waits_for(kStart + 6000));
  EXPECT_EQ(runs->times_of("every").size(), 2u);
  clock->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("every").size() == 3; }));
  EXPECT_EQ(runs->times_of("every")[2], kStart + 6000);
}

TEST_F(CronTimers, EachKindIsArmedAgainAfterItsRun) {
  make(2);
  scheduler->schedule_job(timed("every", ScheduleEvery{1000, std::nullopt}, kStart + 500));
  scheduler->schedule_job(
      timed("cron", ScheduleCron{"*/10 * * * * *", std::string("UTC"), {}}, kStart + 10'000));
  scheduler->schedule_job(at("at", kStart + 500));
  scheduler->schedule_job(timed("broken", ScheduleCron{"not an expression", std::nullopt, {}}, kStart + 500));
  scheduler->schedule_job(timed("none", ScheduleEvery{0, std::nullopt}, kStart + 500));
  ASSERT_TRUE(timer_waits_for(kStart + 500));
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 4; }));
  // Runs once: the at job, an expression that does not parse, an every job
  // without an interval.
  for (const char* once : {"at", "broken", "none"}) {
    EXPECT_EQ(runs->times_of(once), std::vector<std::int64_t>{kStart + 500}) << once;
    EXPECT_FALSE(scheduler->has_timer(once)) << once;
  }
  ASSERT_TRUE(timer_waits_for(kStart + 1500));
  clock->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("every").size() == 2; }));
  // Held up past three of its times: one run, then the interval from there.
  ASSERT_TRUE(timer_waits_for(kStart + 2500));
  clock->advance(std::chrono::milliseconds(3700));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("every").size() == 3; }));
  ASSERT_TRUE(timer_waits_for(kStart + 6200));
  EXPECT_EQ(runs->times_of("every"), (std::vector<std::int64_t>{kStart + 500, kStart + 1500, kStart + 5200}));
  // The cron job at each match of its expression.
  scheduler->cancel_job("every");
  clock->advance(std::chrono::milliseconds(10'000 - 5200));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("cron").size() == 1; }));
  ASSERT_TRUE(timer_waits_for(kStart + 20'000));
  clock->advance(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("cron").size() == 2; }));
  EXPECT_EQ(runs->times_of("cron"), (std::vector<std::int64_t>{kStart + 10'000, kStart + 20'000}));
  EXPECT_TRUE(scheduler->has_timer("cron"));
}

TEST_F(CronTimers, AJobReplacedCancelledOrSwitchedOffWhileItWaitsIsNotRunAsItWas) {
  make(1);
  runs->set_hold(true);
  scheduler->schedule_job(at("blocker", kStart));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1; }));
  for (const char* id : {"cancelled", "disabled", "moved", "kept"})
    scheduler->schedule_job(at(id, kStart - 10));
  ASSERT_TRUE(wait_until([&] { return scheduler->waiting() == 4; }));
  scheduler->cancel_job("cancelled");
  scheduler->schedule_job(timed("disabled", ScheduleAt{kStart - 10, std::nullopt}, kStart - 10, false));
  scheduler->schedule_job(at("moved", kStart + 60'000));
  EXPECT_EQ(scheduler->waiting(), 1u);
  EXPECT_FALSE(scheduler->has_timer("cancelled"));
  EXPECT_FALSE(scheduler->has_timer("disabled"));
  EXPECT_TRUE(scheduler->has_timer("moved"));
  runs->set_hold(false);
  ASSERT_TRUE(wait_until([&] { return runs->times_of("kept").size() == 1; }));
  ASSERT_TRUE(timer_waits_for(kStart + 60'000));
  EXPECT_TRUE(runs->times_of("moved").empty());
  clock->advance(std::chrono::milliseconds(60'000));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("moved").size() == 1; }));
  EXPECT_EQ(runs->started_ids(), (std::vector<std::string>{"blocker", "kept", "moved"}));
}

TEST_F(CronTimers, AFarTimeIsWaitedForInSlicesOfAMinute) {
  make(1);
  scheduler->schedule_job(at("far", kStart + 150'000));
  // The wall clock is read again after each minute, so a machine that slept
  // through the time runs the job within a minute of waking.
  for (const std::int64_t wake : {kStart + 60'000, kStart + 120'000, kStart + 150'000}) {
    ASSERT_TRUE(timer_waits_for(wake)) << wake;
    EXPECT_EQ(runs->count(), 0u);
    clock->advance(std::chrono::milliseconds(wake - clock->elapsed_ms()));
  }
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1; }));
  EXPECT_EQ(runs->times_of("far"), std::vector<std::int64_t>{kStart + 150'000});
}

TEST_F(CronTimers, ARunThatThrowsLeavesItsWorkerToTheNextJob) {
  make(1);
  scheduler->schedule_job(at("bad", kStart - 20));
  scheduler->schedule_job(at("good", kStart - 10));
  ASSERT_TRUE(wait_until([&] { return runs->times_of("good").size() == 1; }));
  EXPECT_EQ(runs->started_ids(), (std::vector<std::string>{"bad", "good"}));
}

TEST_F(CronTimers, StoppingTheSchedulerStopsTheTimerAndLetsARunUnderWayEnd) {
  make(2);
  runs->set_hold(true);
  scheduler->schedule_job(at("running", kStart));
  scheduler->schedule_job(at("later", kStart + 1000));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1; }));
  ASSERT_TRUE(timer_waits_for(kStart + 1000));
  auto stopping = mirbex::common::async::spawn(rt.executor(), scheduler->stop(), "stop");
  clock->advance(std::chrono::milliseconds(5000));
  // The run goes on to its end; then nothing of the scheduler runs any more.
  EXPECT_EQ(runs->in_flight(), 1u);
  runs->release("running");
  ASSERT_TRUE(wait_until([&] { return stopping.done(); }));
  scheduler.reset();
  ASSERT_TRUE(wait_until([&] { return tasks->running() == 0; }));
  EXPECT_EQ(runs->started_ids(), std::vector<std::string>{"running"});
  EXPECT_EQ(runs->in_flight(), 0u);
}

// An owner that drops its runtime before the scheduler (a fixture or a
// benchmark whose services outlive it): the timer, the idle workers and the
// one in a run, all waiting in the runtime's task group, end with the
// runtime, and dropping the scheduler and the group afterwards wakes nothing
// into the runtime that has gone.
TEST(CronSchedulerOwner, ARuntimeDroppedBeforeTheSchedulerTakesTheWaitingWorkersWithIt) {
  auto clock = std::make_shared<StepClock>(wall(kStart));
  auto runs = std::make_shared<Runs>(clock);
  auto rt = std::make_unique<mirbex::common::async::Runtime>(2);
  auto tasks = std::make_shared<mirbex::common::async::TaskGroup>(rt->executor(), "cron-test");
  CronScheduler::Options options;
  options.clock = clock;
  options.wall_ms = [clock] { return clock->elapsed_ms(); };
  auto scheduler = std::make_unique<CronScheduler>(
      tasks, [runs](std::string id) { return recorded_run(runs, std::move(id)); }, std::move(options));
  runs->set_hold(true);
  scheduler->schedule_job(at("running", kStart));
  scheduler->schedule_job(at("later", kStart + 1000));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1 && runs->releases.waiting() == 1; }));
  ASSERT_TRUE(wait_until([&] { return clock->sleeping_until(wall(kStart + 1000)); }));
  ASSERT_EQ(tasks->running(), kDueJobWorkers + 1);
  rt.reset();
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_EQ(runs->releases.waiting(), 0u);
  EXPECT_EQ(scheduler->running(), 0u) << "the run ended with its worker";
  scheduler.reset();
  tasks.reset();
  runs->set_hold(false);
  clock->advance(std::chrono::milliseconds(5000));
  EXPECT_EQ(runs->started_ids(), std::vector<std::string>{"running"});
}

// The owner's stop: the timer and the idle workers end at once, a run under
// way is awaited (and nothing is armed or started meanwhile), and the stop
// returns once every task of the scheduler has ended.
TEST_F(CronTimers, StopAwaitsTheRunUnderWayAndStartsNothingMore) {
  make(3);
  runs->set_hold(true);
  scheduler->schedule_job(at("running", kStart));
  scheduler->schedule_job(at("later", kStart + 1000));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1 && runs->releases.waiting() == 1; }));
  ASSERT_EQ(tasks->running(), 4u);  // the timer and three workers
  auto stopping = mirbex::common::async::spawn(rt.executor(), scheduler->stop(), "stop");
  ASSERT_TRUE(wait_until([&] { return tasks->running() == 1; })) << "the worker in its run is left";
  EXPECT_FALSE(stopping.done());
  scheduler->schedule_job(at("after-stop", kStart));
  EXPECT_EQ(scheduler->size(), 0u);
  clock->advance(std::chrono::milliseconds(5000));
  runs->release("running");
  ASSERT_TRUE(wait_until([&] { return stopping.done(); }));
  EXPECT_EQ(stopping.outcome(), mirbex::common::async::TaskOutcome::Completed);
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_EQ(runs->in_flight(), 0u);
  EXPECT_EQ(runs->started_ids(), std::vector<std::string>{"running"});
  // A second stop finds nothing to wait for.
  rt.block_on(scheduler->stop());
}

// A run that does not end within the stop's grace is cancelled, and the
// stop still returns once its worker has ended.
TEST_F(CronTimers, StopCancelsARunPastItsGrace) {
  make(2);
  runs->set_hold(true);
  scheduler->schedule_job(at("stuck", kStart));
  ASSERT_TRUE(wait_until([&] { return runs->count() == 1 && runs->releases.waiting() == 1; }));
  rt.block_on(scheduler->stop(std::chrono::milliseconds(0)));
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_EQ(scheduler->running(), 0u);
  EXPECT_EQ(runs->releases.waiting(), 0u);
}

// A scheduler that never armed a job has nothing to stop.
TEST_F(CronTimers, StopBeforeAnyJobReturnsAtOnce) {
  make(2);
  rt.block_on(scheduler->stop());
  scheduler->schedule_job(at("after-stop", kStart));
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_EQ(scheduler->size(), 0u);
}

}  // namespace cron_scheduler_test
