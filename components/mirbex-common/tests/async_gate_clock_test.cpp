// The test clock that holds sleeps until the test lets them go, raced and
// begun again as the server's waits are: a permit is spent by the sleep
// whose end is seen, never by one that lost its race, and what is left of a
// wait whose time has passed is never held.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/gate_clock.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using namespace std::chrono_literals;
using mirbex::common::testing::GateClock;

namespace {

// A held sleep raced against a stop, then a sleep of the same length in its
// place (as a wait that is woken early begins again). Both wake-ups are
// queued on the one thread before either runs, in the case's order: the
// first to run wins the race. A stop that wins leaves the permit to the
// sleep after it; a sleep that wins spends it, and the one after it waits.
TEST(GateClock, APermitGoesToTheSleepThatIsSeenToEndNotToOneThatLostItsRace) {
  struct Case {
    const char* name;
    bool stop_first;
    bool by_length;  // release(5s), else open()
  };
  for (const Case c :
       {Case{"stop first, released", true, true}, Case{"stop first, opened", true, false},
        Case{"sleep first, released", false, true}, Case{"sleep first, opened", false, false}}) {
    asio::io_context io;
    auto clock = std::make_shared<GateClock>();
    auto stop = std::make_shared<Event>();
    std::optional<bool> slept;
    bool next_ended = false;
    auto run = [&]() -> asio::awaitable<void> {
      bool first = false;
      first = co_await unless_stopped(clock->sleep(5s), stop);
      slept = first;
      co_await clock->sleep(5s);
      next_ended = true;
    };
    asio::co_spawn(io, run(), asio::detached);
    io.poll();
    ASSERT_EQ(clock->waiting(5s), 1U) << c.name;
    const auto let_go = [&] {
      if (c.by_length) {
        clock->release(5s);
      } else {
        clock->open();
      }
    };
    if (c.stop_first) {
      stop->set();
      let_go();
    } else {
      let_go();
      stop->set();
    }
    io.poll();
    ASSERT_TRUE(slept.has_value()) << c.name;
    EXPECT_EQ(*slept, !c.stop_first) << c.name;
    EXPECT_EQ(next_ended, c.stop_first) << c.name;
    EXPECT_EQ(clock->waiting(5s), c.stop_first ? 0U : 1U) << c.name;
    if (!c.stop_first) {
      // The sleep still held ends at the next permit.
      let_go();
      io.poll();
      EXPECT_TRUE(next_ended) << c.name;
    }
    EXPECT_EQ(clock->waiting(), 0U) << c.name;
  }
}

// A wait begun again for what is left of it once its time has passed (a
// wait woken early, its sleep having ended just before): what is left, none
// or less than none, ends at once and moves the clock no further.
TEST(GateClock, WhatIsLeftOfAWaitWhoseTimeHasPassedEndsAtOnce) {
  for (const std::chrono::milliseconds past : {0ms, 1500ms}) {
    asio::io_context io;
    auto clock = std::make_shared<GateClock>();
    const auto until = clock->now() + 5s;
    bool ended = false;
    auto run = [&]() -> asio::awaitable<void> {
      co_await clock->sleep(until - clock->now());
      co_await clock->sleep(until - clock->now());
      ended = true;
    };
    asio::co_spawn(io, run(), asio::detached);
    io.poll();
    ASSERT_EQ(clock->waiting(5s), 1U) << past.count();
    clock->advance(past);
    clock->release(5s);
    io.poll();
    EXPECT_TRUE(ended) << past.count();
    EXPECT_EQ(clock->now(), until + past) << past.count();
    EXPECT_EQ(clock->waiting(), 0U) << past.count();
  }
}

}  // namespace
