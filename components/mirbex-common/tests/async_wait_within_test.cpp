// Waiting for an event with a time limit: the event set while the wait
// waits, the limit passing, and a cancelled wait; whichever side loses is
// withdrawn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/wait_within.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using mirbex::common::testing::wait_until;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> wait_and_note(std::shared_ptr<Event> event, std::chrono::steady_clock::duration limit,
                                    std::shared_ptr<std::atomic<int>> result) {
  const bool set = co_await wait_within(*event, limit);
  result->store(set ? 1 : 0);
}

TEST(WaitWithin, TellsWhetherTheEventWasSetBeforeTheLimit) {
  Runtime rt(2);
  // Set while the wait waits, long before its limit.
  auto event = std::make_shared<Event>();
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto task = spawn(rt.executor(), wait_and_note(event, 1h, result), "wait-set");
  ASSERT_TRUE(wait_until([&] { return event->waits().waiting() == 1; }));
  event->set();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
  EXPECT_EQ(result->load(), 1);
  EXPECT_EQ(event->waits().waiting(), 0u);

  // Already set: at once, whatever the limit.
  EXPECT_TRUE(rt.block_on(wait_within(*event, 0ms)));

  // Never set: the limit passes and the event's wait is withdrawn.
  auto unset = std::make_shared<Event>();
  EXPECT_FALSE(rt.block_on(wait_within(*unset, 1ms)));
  EXPECT_EQ(unset->waits().waiting(), 0u);
}

TEST(WaitWithin, ACancelledWaitEndsCancelledAndWithdrawsItsWaits) {
  Runtime rt(2);
  auto event = std::make_shared<Event>();
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto task = spawn(rt.executor(), wait_and_note(event, 1h, result), "wait-cancelled");
  ASSERT_TRUE(wait_until([&] { return event->waits().waiting() == 1; }));
  task.cancel();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(result->load(), -1);
  EXPECT_EQ(event->waits().waiting(), 0u);
}

TEST(WaitWithin, AJoinWithinTheLimitOfATaskThatEndsInTimeHasItsOutcome) {
  Runtime rt(2);
  auto event = std::make_shared<Event>();
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto waiting = spawn(rt.executor(), wait_and_note(event, 1h, result), "waiting");
  ASSERT_TRUE(wait_until([&] { return event->waits().waiting() == 1; }));
  // The join waits on the task's end and its limit; the task ends first.
  auto setter = [&]() -> asio::awaitable<std::optional<TaskOutcome>> {
    event->set();
    co_return co_await waiting.join_for(1h);
  };
  EXPECT_EQ(rt.block_on(setter()), TaskOutcome::Completed);
  EXPECT_EQ(result->load(), 1);
  // A task that does not end within the limit: none.
  auto never = std::make_shared<Event>();
  auto stuck = spawn(rt.executor(), wait_and_note(never, 1h, result), "stuck");
  EXPECT_FALSE(rt.block_on(stuck.join_for(1ms)).has_value());
  stuck.cancel();
  EXPECT_EQ(rt.block_on(stuck.join()), TaskOutcome::Cancelled);
}

}  // namespace
