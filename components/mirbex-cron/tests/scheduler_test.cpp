// Timers against the real clock with short schedules: every test waits on
// the fires it expects (with a deadline), never on a pause.

#include "mirbex/cron/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"

namespace cron_scheduler_test {

using namespace mirbex::cron;
using mirbex::common::now_ms;
using mirbex::common::testing::wait_until;

struct Fire {
  std::string job_id;
  std::int64_t at;
};

class FireLog {
 public:
  void add(std::string id) {
    std::lock_guard hold(mutex_);
    fires_.push_back({std::move(id), now_ms()});
  }
  std::vector<Fire> of(const std::string& id) const {
    std::lock_guard hold(mutex_);
    std::vector<Fire> out;
    for (const auto& f : fires_)
      if (f.job_id == id) out.push_back(f);
    return out;
  }
  bool wait_for(const std::string& id, std::size_t n) const {
    return wait_until([&] { return of(id).size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Fire> fires_;
};

CronJob timed(std::string id, CronSchedule schedule, std::optional<std::int64_t> next, bool enabled = true) {
  CronJob job;
  job.id = std::move(id);
  job.enabled = enabled;
  job.schedule = std::move(schedule);
  job.next_run_at = next;
  return job;
}

class CronTimers : public ::testing::Test {
 protected:
  explicit CronTimers(unsigned threads = 2) : rt(threads) {}
  mirbex::common::async::Runtime rt;
  std::shared_ptr<mirbex::common::async::TaskGroup> tasks =
      std::make_shared<mirbex::common::async::TaskGroup>(rt.executor(), "cron-test");
  std::shared_ptr<FireLog> log = std::make_shared<FireLog>();
  std::unique_ptr<CronScheduler> scheduler =
      std::make_unique<CronScheduler>(tasks, [log = log](std::string id) { log->add(std::move(id)); });
};

TEST_F(CronTimers, PastAtFiresAtOnceThenEnds) {
  const auto before = now_ms();
  scheduler->schedule_job(timed("at", ScheduleAt{before - 60'000, std::nullopt}, before - 60'000));
  ASSERT_TRUE(log->wait_for("at", 1));
  // A timer waits in slices of at most a minute: well within one (wide enough
  // for a loaded machine) shows it did not wait for the next slice.
  EXPECT_LT(log->of("at")[0].at - before, 55'000);
  EXPECT_TRUE(wait_until([&] { return !scheduler->has_timer("at"); }));
  EXPECT_EQ(log->of("at").size(), 1u);
}

TEST_F(CronTimers, EveryFiresFirstAtItsTimeThenKeepsTheInterval) {
  const auto first = now_ms() + 150;
  scheduler->schedule_job(timed("every", ScheduleEvery{200, std::nullopt}, first));
  ASSERT_TRUE(log->wait_for("every", 3));
  const auto fires = log->of("every");
  // Never before its tick, however late the one before ran.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(fires[i].at, first + 200 * static_cast<std::int64_t>(i)) << i;
  EXPECT_TRUE(scheduler->has_timer("every"));
}

TEST_F(CronTimers, SixAndSevenFieldExpressionsFireEverySecond) {
  const auto first = now_ms() + 50;
  scheduler->schedule_job(timed("six", ScheduleCron{"* * * * * *", std::string("UTC"), {}}, first));
  scheduler->schedule_job(timed("seven", ScheduleCron{"* * * * * * 2020-2099", std::nullopt, {}}, first));
  ASSERT_TRUE(log->wait_for("six", 4));
  ASSERT_TRUE(log->wait_for("seven", 4));
  for (const char* id : {"six", "seven"}) {
    const auto fires = log->of(id);
    // After the first fire, each on its own whole second (a fire is never
    // early, however late it runs) and near its start: a loaded machine may
    // run one fire late, hardly all three.
    bool near_start = false;
    for (std::size_t i = 1; i < 4; ++i) {
      if (i > 1) {
        EXPECT_GT(fires[i].at / 1000, fires[i - 1].at / 1000) << id << " " << i;
      }
      near_start = near_start || fires[i].at % 1000 < 500;
    }
    EXPECT_TRUE(near_start) << id;
  }
}

TEST_F(CronTimers, FiveFieldFirstFireThenWaitsForTheMinute) {
  const auto first = now_ms() + 50;
  scheduler->schedule_job(timed("five", ScheduleCron{"* * * * *", std::nullopt, {}}, first));
  ASSERT_TRUE(log->wait_for("five", 1));
  EXPECT_TRUE(scheduler->has_timer("five"));  // armed for the next minute
}

TEST_F(CronTimers, ReplacedCancelledAndDisabledTimersNeverFire) {
  const auto now = now_ms();
  scheduler->schedule_job(timed("moved", ScheduleAt{now + 100, std::nullopt}, now + 100));
  scheduler->schedule_job(
      timed("moved", ScheduleAt{now + 400, std::nullopt}, now + 400));  // changed while waiting
  scheduler->schedule_job(timed("cancelled", ScheduleAt{now + 100, std::nullopt}, now + 100));
  scheduler->cancel_job("cancelled");
  scheduler->schedule_job(timed("disabled", ScheduleAt{now + 100, std::nullopt}, now + 100));
  scheduler->schedule_job(timed("disabled", ScheduleAt{now + 100, std::nullopt}, now + 100, false));
  scheduler->schedule_job(timed("manual", ScheduleCron{"", std::nullopt, {}}, std::nullopt));
  EXPECT_FALSE(scheduler->has_timer("disabled"));
  EXPECT_FALSE(scheduler->has_timer("manual"));
  // A sentinel well after the replaced time tells when to look.
  scheduler->schedule_job(timed("sentinel", ScheduleAt{now + 700, std::nullopt}, now + 700));
  ASSERT_TRUE(log->wait_for("sentinel", 1));
  ASSERT_TRUE(log->wait_for("moved", 1));
  ASSERT_EQ(log->of("moved").size(), 1u);
  EXPECT_GE(log->of("moved")[0].at, now + 400);  // at the new time, never early
  EXPECT_TRUE(log->of("cancelled").empty());
  EXPECT_TRUE(log->of("disabled").empty());
}

TEST_F(CronTimers, DroppingTheSchedulerStopsEveryTimer) {
  const auto now = now_ms();
  scheduler->schedule_job(timed("a", ScheduleEvery{100, std::nullopt}, now + 300));
  scheduler->schedule_job(timed("b", ScheduleAt{now + 300, std::nullopt}, now + 300));
  EXPECT_EQ(scheduler->size(), 2u);
  scheduler.reset();
  // Another scheduler's timer, later than theirs, tells when to look.
  CronScheduler other(tasks, [log = log](std::string id) { log->add(std::move(id)); });
  other.schedule_job(timed("sentinel", ScheduleAt{now + 600, std::nullopt}, now + 600));
  ASSERT_TRUE(log->wait_for("sentinel", 1));
  EXPECT_TRUE(log->of("a").empty());
  EXPECT_TRUE(log->of("b").empty());
}

class CronTimersOneThread : public CronTimers {
 protected:
  CronTimersOneThread() : CronTimers(1) {}
};

TEST_F(CronTimersOneThread, HeldUpEveryTimerFiresOnceThenKeepsItsInterval) {
  const auto first = now_ms() + 50;
  scheduler->schedule_job(timed("every", ScheduleEvery{100, std::nullopt}, first));
  ASSERT_TRUE(log->wait_for("every", 1));
  // The runtime's one thread is held up (a stand-in for a blocked runtime or
  // a suspended machine) until released, at least six intervals later.
  std::promise<void> held;
  std::promise<void> release;
  boost::asio::post(rt.executor(), [&held, gate = release.get_future()]() mutable {
    held.set_value();
    gate.wait();
  });
  held.get_future().wait();
  // The timer reads the wall clock, so the hold is wall time that passes;
  // nothing here waits for the timer (a longer hold on a loaded machine
  // changes nothing below).
  const auto held_from = now_ms();
  while (now_ms() < held_from + 600) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto released_at = now_ms();
  release.set_value();
  const auto after_release = [&] {
    std::vector<std::int64_t> at;
    for (const auto& f : log->of("every"))
      if (f.at >= released_at) at.push_back(f.at);
    return at;
  };
  ASSERT_TRUE(wait_until([&] { return after_release().size() >= 3; }));
  // Nothing fired while the thread was held, so every fire since comes after
  // the release. No burst of the missed ticks: the catch-up fire, then the
  // next one an interval after it at the earliest, however late either runs
  // (told by the fires' own times, never by how soon they came).
  const auto after = after_release();
  EXPECT_GE(after[1] - after[0], 100) << "a missed tick fired right after the catch-up";
}

}  // namespace cron_scheduler_test
