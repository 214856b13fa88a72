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
