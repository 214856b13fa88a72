// The loop kit's waits that throw nothing for the side that loses: the
// alarm of a clock, sleep_or_stop, wait_any of four, and the periodic task
// on an injected clock. The unwind counter tells.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/throw_count.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using namespace std::chrono_literals;
using mirbex::common::testing::ManualClock;
using mirbex::common::testing::thrown_count;
using mirbex::common::testing::wait_until;

namespace {

struct Unwinds {
  const char* what;
  std::function<void()> path;
  std::uint64_t expected;
};

}  // namespace

// Every unwind counts: a throw, a throw of what was caught, and an
// exception carried across and thrown again (as a coroutine's machinery
// does), each once.
TEST(UnwindCount, CountsThrowsRethrowsAndCarriedExceptions) {
  const std::vector<Unwinds> table = {
      {"throw",
       [] {
         try {
           throw std::runtime_error("x");
         } catch (const std::exception&) {
         }
       },
       1},
      {"throw;",
       [] {
         try {
           try {
             throw std::runtime_error("x");
           } catch (const std::exception&) {
             throw;
           }
         } catch (const std::exception&) {
         }
       },
       2},
      {"rethrow_exception",
       [] {
         std::exception_ptr carried;
         try {
           throw std::runtime_error("x");
         } catch (const std::exception&) {
           carried = std::current_exception();
         }
         try {
           std::rethrow_exception(carried);
         } catch (const std::exception&) {
         }
       },
       2},
      {"nothing", [] {}, 0},
  };
  for (const auto& row : table) {
    const auto before = thrown_count();
    row.path();
    EXPECT_EQ(thrown_count() - before, row.expected) << row.what;
  }
}

// What the kit's races save: the `||` of two waits unwinds for the one that
// loses, wait_either does not.
TEST(UnwindCount, AnOrOfTwoWaitsUnwindsForTheLoserAndWaitEitherDoesNot) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  WaitSet sets[2];
  auto by_or = [&]() -> asio::awaitable<void> {
    auto first = sets[0].wait(sets[0].epoch());
    auto second = sets[1].wait(sets[1].epoch());
    (void)co_await (std::move(first) || std::move(second));
  };
  auto by_either = [&]() -> asio::awaitable<void> {
    (void)co_await wait_either(sets[0], sets[0].epoch(), sets[1], sets[1].epoch());
  };
  for (const bool either : {false, true}) {
    const auto before = thrown_count();
    auto done = asio::co_spawn(rt.context(), either ? by_either() : by_or(), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return sets[0].waiting() == 1 && sets[1].waiting() == 1; }));
    sets[0].notify_all();
    done.get();
    ASSERT_TRUE(wait_until([&] { return sets[0].waiting() + sets[1].waiting() == 0; }));
    if (either) {
      EXPECT_EQ(thrown_count() - before, 0u);
    } else {
      EXPECT_GE(thrown_count() - before, 1u);
    }
  }
}

// Each of four sides ends the wait and says so; nothing is thrown and no
// waiter is left behind.
TEST(WaitAny, TellsWhichOfFourMovedWithoutAnExceptionForTheOthers) {
  Runtime rt(2);
  for (const std::size_t side : {0u, 1u, 2u, 3u}) {
    WaitSet sets[4];
    auto race = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await wait_any(sets[0], sets[0].epoch(), sets[1], sets[1].epoch(), sets[2],
                                  sets[2].epoch(), sets[3], sets[3].epoch());
    };
    auto waiting_in_all = [&] {
      return sets[0].waiting() + sets[1].waiting() + sets[2].waiting() + sets[3].waiting();
    };
    const auto before = thrown_count();
    auto waiting = asio::co_spawn(rt.context(), race(), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return waiting_in_all() == 4; }));
    sets[side].notify_all();
    EXPECT_EQ(waiting.get(), side);
    EXPECT_EQ(thrown_count() - before, 0u);
    EXPECT_EQ(waiting_in_all(), 0u);
  }
}

// The real clock's alarm: a point that has passed rings at once; one that is
// far off loses its race to another set and, withdrawn, throws nothing.
TEST(Alarm, RingsAtOnceForAPointPassedAndIsWithdrawnWithoutAnException) {
  Runtime rt(2);
  auto clock = steady_clock_source();
  WaitSet other;
  auto passed = [&]() -> asio::awaitable<bool> {
    Alarm alarm(clock);
    alarm.set(co_await asio::this_coro::executor, clock->now() - 1s);
    co_await alarm.waits().wait(alarm.seen());
    co_return alarm.rang();
  };
  EXPECT_TRUE(rt.block_on(passed()));

  auto far_off = [&]() -> asio::awaitable<std::size_t> {
    Alarm alarm(clock);
    alarm.set(co_await asio::this_coro::executor, clock->now() + 1h);
    const auto won = co_await wait_either(other, other.epoch(), alarm.waits(), alarm.seen());
    EXPECT_FALSE(alarm.rang());
    co_return won;
  };
  const auto before = thrown_count();
  auto done = asio::co_spawn(rt.context(), far_off(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return other.waiting() == 1; }));
  other.notify_all();
  EXPECT_EQ(done.get(), 0u);
  EXPECT_EQ(thrown_count() - before, 0u);
}

// An injected clock's alarm sleeps on that clock: the same point set again
// keeps the wait under way (one sleep), and a setting cleared before it
// rang leaves the alarm unrung until it is set anew.
TEST(Alarm, SleepsOnTheInjectedClockOnceForAPointSetTwice) {
  Runtime rt(1);
  auto clock = std::make_shared<ManualClock>();
  auto run = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Alarm alarm(clock);
    const auto start = clock->now();
    alarm.set(ex, start + 5s);
    alarm.set(ex, start + 5s);
    co_await alarm.waits().wait(alarm.seen());
    EXPECT_TRUE(alarm.rang());
    alarm.set(ex, clock->now() + 7s);
    alarm.clear();
    EXPECT_FALSE(alarm.rang());
    alarm.set(ex, clock->now() + 3s);
    co_await alarm.waits().wait(alarm.seen());
    EXPECT_TRUE(alarm.rang());
  };
  rt.block_on(run());
  const auto sleeps = clock->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5s), 1);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 3s), 1);
}

// An injected clock whose sleep is held: the alarm rings only once the sleep
// ends, and the wait that raced it sees which.
TEST(Alarm, RingsWhenTheInjectedClocksSleepEnds) {
  Runtime rt(2);
  // Its sleeps end only when the test lets them go.
  auto clock = std::make_shared<mirbex::common::testing::GateClock>();
  WaitSet other;
  auto run = [&]() -> asio::awaitable<std::size_t> {
    Alarm alarm(clock);
    alarm.set(co_await asio::this_coro::executor, clock->now() + 1s);
    const auto won = co_await wait_either(other, other.epoch(), alarm.waits(), alarm.seen());
    EXPECT_TRUE(alarm.rang());
    co_return won;
  };
  auto done = asio::co_spawn(rt.context(), run(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1 && other.waiting() == 1; }));
  clock->open();
  EXPECT_EQ(done.get(), 1u);
}

// A clock moved by hand between an alarm's setting and the start of its
// sleep (the sleep runs in a task of its own, later): the alarm still rings
// at the point it was set for, not a move's length after it.
TEST(Alarm, RingsAtItsPointWhenTheClockMovesBeforeItsSleepBegins) {
  struct Move {
    std::chrono::seconds before;  // moved before the sleep's task runs
    bool rings_at_once;
  };
  for (const Move move : {Move{60s, true}, Move{30s, false}, Move{90s, true}}) {
    asio::io_context io;
    auto clock = std::make_shared<mirbex::common::testing::StepClock>();
    const auto point = clock->now() + 60s;
    Alarm alarm(clock);
    alarm.set(io.get_executor(), point);  // its task is queued, not begun
    clock->advance(move.before);
    io.poll();
    EXPECT_EQ(alarm.rang(), move.rings_at_once) << move.before.count();
    if (!move.rings_at_once) {
      EXPECT_TRUE(clock->sleeping_until(point)) << move.before.count();
      clock->advance(point - clock->now());
      io.poll();
      EXPECT_TRUE(alarm.rang()) << move.before.count();
    }
    alarm.clear();
    io.poll();
    EXPECT_EQ(clock->sleeping(), 0u) << move.before.count();
  }
}

struct SleepCase {
  const char* what;
  bool stop_before;  // the signal is set before the sleep
  bool stop_during;  // the signal is set while it sleeps (the real clock, 1 h)
  bool expected;     // what sleep_or_stop gives
};

// sleep_or_stop: the whole delay gives true, the signal false (at once when
// it was set before, without waiting for the clock), and no path throws.
TEST(SleepOrStop, TheDelayGivesTrueAndTheStopSignalFalseWithoutAnException) {
  Runtime rt(2);
  const std::vector<SleepCase> table = {
      {"slept on the injected clock", false, false, true},
      {"stopped before", true, false, false},
      {"stopped while sleeping", false, true, false},
  };
  for (const auto& row : table) {
    auto stop = std::make_shared<Event>();
    if (row.stop_before) stop->set();
    std::shared_ptr<Clock> clock;
    auto manual = std::make_shared<ManualClock>();
    if (row.stop_during) {
      clock = steady_clock_source();
    } else {
      clock = manual;
    }
    const auto before = thrown_count();
    auto done =
        asio::co_spawn(rt.context(), sleep_or_stop(clock, row.stop_during ? 1h : 2s, stop), asio::use_future);
    if (row.stop_during) {
      ASSERT_TRUE(wait_until([&] { return stop->waits().waiting() == 1; })) << row.what;
      stop->set();
    }
    EXPECT_EQ(done.get(), row.expected) << row.what;
    EXPECT_EQ(thrown_count() - before, 0u) << row.what;
    if (!row.stop_during) {
      EXPECT_EQ(manual->sleeps(), row.stop_before ? std::vector<std::chrono::milliseconds>{}
                                                  : std::vector<std::chrono::milliseconds>{2s})
          << row.what;
    }
  }
}

// The periodic task on an injected clock: it waits a period between ticks,
// and a tick that overruns six periods is followed by the one that was due
// at once and then by the next a period later, never by a burst.
TEST(Periodic, WaitsOnTheInjectedClockAndSkipsWhatAnOverrunMissed) {
  Runtime rt(2);
  auto clock = std::make_shared<ManualClock>();
  auto stop = std::make_shared<Event>();
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    if (ticks == 2) clock->advance(6 * 10s);  // the second tick overruns
    if (ticks == 4) stop->set();
  };
  auto task = spawn(rt.executor(), run_periodic(10s, std::move(tick), stop, clock), "periodic");
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
  EXPECT_EQ(ticks, 4);
  // After the first tick a period; after the overrun the due one at once
  // (no wait), then a period.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{10s, 10s}));
}
