// The periodic task, stop handles and the write gate.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/stop_handle.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using mirbex::common::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// Stops when told; otherwise waits for its signal.
asio::awaitable<void> obedient_task(std::shared_ptr<Event> stop) { co_await stop->wait(); }

// Ignores its signal: ends only when cancelled.
asio::awaitable<void> deaf_task(std::shared_ptr<Event> never) { co_await never->wait(); }

// Takes the gate shared and keeps it until `release` is set. `got` turns true only after the lock
// was granted, so a test can tell a task that holds the gate from one still queued for it. The
// hold lives in the coroutine's frame and goes when the frame ends. The shared pointers are taken
// by value so that the frame keeps what it waits on alive.
asio::awaitable<void> hold_shared(std::shared_ptr<WriteGate> gate, std::shared_ptr<Event> release,
                                  std::shared_ptr<std::atomic<bool>> got) {
  WriteGate::SharedHold hold;
  hold = co_await gate->lock_shared();
  got->store(true);
  co_await release->wait();
}

// True when the shared holders left within `limit`, false when the time ran out first.
asio::awaitable<bool> drain(std::shared_ptr<WriteGate> gate, std::chrono::milliseconds limit) {
  bool drained = false;
  drained = co_await gate->drain_within(limit);
  co_return drained;
}

// A drain that, within a test's time, ends only by cancellation while a writer holds the gate.
asio::awaitable<void> drain_for_an_hour(std::shared_ptr<WriteGate> gate) {
  bool drained = false;
  drained = co_await gate->drain_within(std::chrono::hours(1));
  (void)drained;
}

// The periodic loop on a clock of the test's (its sleeps pass at once and
// move the clock): the times it ticks at and the waits it chose, whatever
// the machine's load. Each tick reads the clock; the third sets the stop.
struct ClockTicks {
  std::shared_ptr<mirbex::common::testing::ManualClock> clock =
      std::make_shared<mirbex::common::testing::ManualClock>();
  std::shared_ptr<Event> stop = std::make_shared<Event>();
  // Has no lock: the tests read it only after `join()` has returned.
  std::vector<std::chrono::milliseconds> at;  // since the clock's start; run on the loop alone
  // The returned function keeps `this`, so the struct must stay in place until the task has ended.
  // `during` gets the tick's number, counted from 1, after its time was noted: a clock moved there
  // shows only in later ticks.
  std::function<void()> tick(std::function<void(std::size_t)> during = {}) {
    return [this, during] {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()));
      if (during) during(at.size());
      if (at.size() == 3) stop->set();
    };
  }
};

}  // namespace

TEST(Periodic, TicksAtOnceAndThenEveryPeriodUntilItsStopSignal) {
  Runtime rt(2);
  ClockTicks ticks;
  auto task = spawn(rt.executor(), run_periodic(5ms, ticks.tick(), ticks.stop, ticks.clock), "periodic");
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
  EXPECT_EQ(ticks.at, (std::vector<std::chrono::milliseconds>{0ms, 5ms, 10ms}));
  // Two waits for three ticks: the stop set in the tick at 10ms ends the loop before it sleeps
  // again.
  EXPECT_EQ(ticks.clock->sleeps(), (std::vector<std::chrono::milliseconds>{5ms, 5ms}));
}

TEST(Periodic, WithoutAStopSignalItEndsWhenCancelled) {
  Runtime rt(2);
  std::atomic<int> ticks{0};
  std::function<void()> tick = [&ticks] { ++ticks; };
  auto task = spawn(rt.executor(), run_periodic(1h, std::move(tick)), "periodic");
  // With a period of an hour, a tick seen here can only be the one made at once, and the cancel
  // below then meets the loop in its long wait.
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 1; }));
  task.cancel();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(ticks.load(), 1);
}

TEST(Periodic, ALateTickIsFollowedAPeriodLaterNotByABurstOfMissedOnes) {
  Runtime rt(2);
  ClockTicks ticks;
  constexpr std::chrono::milliseconds kPeriod{10};
  // The first tick overruns six periods: the one that was due follows at
  // once, the next a period after it, never the five it missed.
  auto overrun = [&ticks, kPeriod](std::size_t n) {
    // Moves the clock from 0 to 60ms inside the first tick, past the tick due at 10ms.
    if (n == 1) ticks.clock->advance(6 * kPeriod);
  };
  auto task =
      spawn(rt.executor(), run_periodic(kPeriod, ticks.tick(overrun), ticks.stop, ticks.clock), "periodic");
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
  EXPECT_EQ(ticks.at, (std::vector<std::chrono::milliseconds>{0ms, 60ms, 70ms}));
  // The second tick was overdue and ran at 60ms without a sleep; the only wait is the one from 60
  // to 70ms.
  EXPECT_EQ(ticks.clock->sleeps(), (std::vector<std::chrono::milliseconds>{kPeriod}));
}

TEST(StopHandle, ATaskThatWatchesItsSignalEndsWithinTheLimit) {
  Runtime rt(2);
  auto stop = std::make_shared<Event>();
  StopHandle handle(spawn(rt.executor(), obedient_task(stop), "obedient"), stop);
  // The minute is only an upper bound: the task ends as soon as the handle sets `stop`.
  EXPECT_EQ(rt.block_on(handle.stop_within(60s)), TaskOutcome::Completed);
  EXPECT_TRUE(stop->is_set());
}

TEST(StopHandle, ATaskThatIgnoresItsSignalIsCancelledOnceTheLimitPassed) {
  Runtime rt(2);
  auto stop = std::make_shared<Event>();
  auto never = std::make_shared<Event>();
  // The handle is given `stop` while the task waits on `never`, so setting the signal cannot end
  // it.
  StopHandle handle(spawn(rt.executor(), deaf_task(never), "deaf"), stop);
  // An empty result means the limit passed before the task ended; how it ended then has to come
  // from `join()`.
  EXPECT_EQ(rt.block_on(handle.stop_within(20ms)), std::nullopt);
  EXPECT_EQ(rt.block_on(handle.task().join()), TaskOutcome::Cancelled);
}

TEST(WriteGate, ADrainWaitsForTheSharedHoldersAndLaterTakersWaitBehindIt) {
  Runtime rt(2);
  auto gate = std::make_shared<WriteGate>();
  auto release = std::make_shared<Event>();
  auto first_got = std::make_shared<std::atomic<bool>>(false);
  auto writer = spawn(rt.executor(), hold_shared(gate, release, first_got), "writer");
  // The drain must find a holder: on a free gate it would have nothing to wait for.
  ASSERT_TRUE(wait_until([&] { return first_got->load(); }));
  auto drained = asio::co_spawn(rt.context(), drain(gate, 60s), asio::use_future);
  // The drain has to be queued before the late writer is spawned, or that writer could be let in
  // ahead of it.
  ASSERT_TRUE(wait_until([&] { return gate->exclusive_waiters() == 1; }));
  // A write that comes while the drain waits waits behind it.
  auto late_got = std::make_shared<std::atomic<bool>>(false);
  auto late_release = std::make_shared<Event>();
  auto late = spawn(rt.executor(), hold_shared(gate, late_release, late_got), "late-writer");
  EXPECT_FALSE(rt.block_on(late.join_for(20ms)).has_value());
  // Still running is not enough, since a writer that had got the gate would also be running,
  // waiting for `late_release`. The flag shows that it never got in.
  EXPECT_FALSE(late_got->load());
  release->set();
  EXPECT_TRUE(drained.get());
  // The drain does not leave the gate shut: once it has ended, the late writer gets in with no
  // further call.
  ASSERT_TRUE(wait_until([&] { return late_got->load(); }));
  late_release->set();
  EXPECT_EQ(rt.block_on(late.join()), TaskOutcome::Completed);
  EXPECT_EQ(rt.block_on(writer.join()), TaskOutcome::Completed);
}

TEST(WriteGate, ADrainThatRunsOutOfTimeOrIsCancelledLetsTheWritesGoOn) {
  Runtime rt(2);
  auto gate = std::make_shared<WriteGate>();
  auto release = std::make_shared<Event>();
  auto got = std::make_shared<std::atomic<bool>>(false);
  auto writer = spawn(rt.executor(), hold_shared(gate, release, got), "writer");
  ASSERT_TRUE(wait_until([&] { return got->load(); }));
  EXPECT_FALSE(rt.block_on(drain(gate, 10ms)));
  // The timed-out drain must leave the queue, or later writers would go on waiting behind it.
  EXPECT_EQ(gate->exclusive_waiters(), 0u);

  auto cancelled = spawn(rt.executor(), drain_for_an_hour(gate), "drain");
  // Cancelled only once queued, so the test covers withdrawing a waiting drain and not one that
  // had yet to start.
  ASSERT_TRUE(wait_until([&] { return gate->exclusive_waiters() == 1; }));
  cancelled.cancel();
  EXPECT_EQ(rt.block_on(cancelled.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(gate->exclusive_waiters(), 0u);
  // A new write is let in at once.
  auto next_got = std::make_shared<std::atomic<bool>>(false);
  auto next_release = std::make_shared<Event>();
  // Set beforehand, so this writer ends as soon as it gets the gate.
  next_release->set();
  auto next = spawn(rt.executor(), hold_shared(gate, next_release, next_got), "next-writer");
  // The first writer still holds the gate here, so this also shows that shared holds overlap when
  // no drain is waiting.
  EXPECT_EQ(rt.block_on(next.join_for(60s)), TaskOutcome::Completed);
  release->set();
  EXPECT_EQ(rt.block_on(writer.join()), TaskOutcome::Completed);
}
