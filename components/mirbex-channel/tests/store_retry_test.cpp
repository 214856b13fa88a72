// retry_store: a try that says Again waits the store's back-off, Done and
// Over end it; a stop or a deadline ends the waits, not done.

#include "mirbex/channel/store_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/run_to_end.hpp"

namespace mirbex::channel {
namespace {

using namespace std::chrono_literals;

TEST(StoreRetryLoop, TriesUntilDoneOrOverWaitingTheStoresBackOff) {
  struct Case {
    const char* name;
    std::vector<StoreTry> tries;
    bool first_waits;
    bool done;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases{
      {"done at once", {StoreTry::Done}, false, true, {}},
      {"done after two failures",
       {StoreTry::Again, StoreTry::Again, StoreTry::Done},
       false,
       true,
       {250ms, 500ms}},
      {"over after a failure", {StoreTry::Again, StoreTry::Over}, false, false, {250ms}},
      {"its first try waits", {StoreTry::Done}, true, true, {250ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<common::testing::ManualClock>();
    StoreRetry retry(clock, [] { return 0.0; });
    std::size_t at = 0;
    std::vector<std::chrono::milliseconds> told;
    const StoreAttempt attempt = [&]() -> boost::asio::awaitable<StoreTry> { co_return c.tries.at(at++); };
    const StoreWaits waits{.first_waits = c.first_waits,
                           .told = [&](std::chrono::milliseconds delay) { told.push_back(delay); }};
    EXPECT_EQ(common::testing::run_to_end(retry_store(retry, attempt, waits)), c.done);
    EXPECT_EQ(at, c.tries.size());
    EXPECT_EQ(told, c.waits);
    std::vector<std::chrono::milliseconds> slept;
    for (const auto d : clock->sleeps())
      slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    EXPECT_EQ(slept, c.waits);
    // The failures stay counted for the caller's log of a success.
    EXPECT_EQ(retry.failures(), c.waits.size());
  }
}

TEST(StoreRetryLoop, AStopOrADeadlineEndsTheWaitsNotDone) {
  auto clock = std::make_shared<common::testing::ManualClock>();
  int tries = 0;
  const StoreAttempt failing = [&]() -> boost::asio::awaitable<StoreTry> {
    ++tries;
    co_return StoreTry::Again;
  };
  {
    StoreRetry retry(clock, [] { return 0.0; });
    auto stop = std::make_shared<common::async::Event>();
    stop->set();
    EXPECT_FALSE(common::testing::run_to_end(retry_store(retry, failing, StoreWaits{.stop = stop})));
    EXPECT_EQ(tries, 1);
  }
  {
    tries = 0;
    StoreRetry retry(clock, [] { return 0.0; });
    // 250 ms, 500 ms and 1 s fit in 2 s; the wait of 2 s would pass it.
    const StoreWaits waits{.deadline = clock->now() + 2s};
    EXPECT_FALSE(common::testing::run_to_end(retry_store(retry, failing, waits)));
    EXPECT_EQ(tries, 4);
  }
}

}  // namespace
}  // namespace mirbex::channel
