#include "connection_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace mirbex::http::detail;
using namespace std::chrono_literals;

TEST(ConnectionLimit, KeepsAQuarterOfTheDescriptorsAtLeast128) {
  struct Case {
    std::uint64_t open_files;
    std::size_t limit;
  };
  const Case cases[] = {{1024, 768}, {65536, 49152}, {400, 272}, {256, 128}, {100, 50}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(connection_limit_for(c.open_files), c.limit) << c.open_files;
  }
  EXPECT_GT(connection_limit_for(~0ull), 0u);
}

TEST(RepeatLimiter, ReportsTheFirstThenOnePerPeriodWithTheCountHeldBack) {
  RepeatLimiter limiter(10s);
  const RepeatLimiter::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
    std::size_t skipped;  // when allowed
  };
  const std::vector<Step> steps = {
      {0ms, true, 0},     {1ms, false, 0},     {2ms, false, 0},    {9999ms, false, 0},
      {10000ms, true, 3}, {10001ms, false, 0}, {25000ms, true, 1},
  };
  for (const auto& step : steps) {
    std::size_t skipped = 99;
    EXPECT_EQ(limiter.allow(t0 + step.at, skipped), step.allowed) << step.at.count();
    if (step.allowed) {
      EXPECT_EQ(skipped, step.skipped) << step.at.count();
    }
  }
  // Events held back are reported once their period is over, even without a new one.
  std::size_t skipped = 0;
  EXPECT_FALSE(limiter.allow(t0 + 25001ms, skipped));
  EXPECT_EQ(limiter.due(t0 + 30000ms), 0u);
  EXPECT_EQ(limiter.due(t0 + 35000ms), 1u);
  EXPECT_EQ(limiter.due(t0 + 50000ms), 0u);
}

// A transfer is judged by its rate: one that keeps up the minimum rate goes
// on past its grace time and is cut only a grace after it stops, while one
// that trickles below the rate is cut about a grace after its start and has
// earned no later time meanwhile, however often its bytes come.
TEST(TransferPace, JudgesATransferByItsRateNotByItsLastBytes) {
  const TransferPace::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    std::chrono::milliseconds deadline;  // after the step
    std::chrono::milliseconds earned;
  };
  struct Case {
    const char* name;
    std::uint64_t min_rate;
    std::vector<Step> steps;
  };
  // A grace of 10 s; 1,000 bytes a second earn as much time as passes.
  const Case cases[] = {
      {"nothing moved: its grace from the start", 1000, {}},
      {"at the rate: a grace ahead of its last bytes, however long it runs",
       1000,
       {{1000ms, 1000, 11000ms, 1000ms},
        {2000ms, 1000, 12000ms, 2000ms},
        {60000ms, 58000, 70000ms, 60000ms}}},
      {"faster than the rate: still no more than a grace ahead",
       1000,
       {{1000ms, 1'000'000, 11000ms, 1000ms}}},
      {"a byte every 900 ms: a millisecond earned each time",
       1000,
       {{900ms, 1, 10001ms, 1ms}, {1800ms, 1, 10002ms, 2ms}, {9900ms, 1, 10003ms, 3ms}}},
      {"half the rate: falls behind by half the time that passes",
       1000,
       {{2000ms, 1000, 11000ms, 1000ms}, {4000ms, 1000, 12000ms, 2000ms}}},
      {"a rate of 0: only a stop is cut", 0, {{900ms, 1, 10900ms, 900ms}, {1800ms, 1, 11800ms, 1800ms}}},
      {"a partial second of bytes at a rate that does not divide a second", 3, {{1000ms, 1, 10333ms, 333ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPace pace(t0, 10s, c.min_rate);
    EXPECT_EQ(pace.deadline(), t0 + 10s);
    EXPECT_EQ(pace.earned(), t0);
    for (const auto& step : c.steps) {
      pace.moved(t0 + step.at, step.bytes);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pace.deadline() - t0), step.deadline)
          << step.at.count();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pace.earned() - t0), step.earned)
          << step.at.count();
    }
  }
}
