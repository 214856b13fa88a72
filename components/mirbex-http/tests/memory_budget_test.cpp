#include "memory_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace memory_budget_test {

using namespace mirbex::http::detail;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBudget = 8 * kMiB;  // an eighth (1 MiB) is kept for small holds
constexpr std::size_t kPool = 7 * kMiB;

TEST(MemoryBudget, SmallHoldsKeepTheirReserveWhileLargeOnesFillThePool) {
  MemoryBudget budget(kBudget);
  ASSERT_EQ(budget.large_pool(), kPool);
  MemoryHold first(budget);
  MemoryHold second(budget);
  ASSERT_TRUE(first.try_grow_to(4 * kMiB));
  ASSERT_TRUE(second.try_grow_to(3 * kMiB));  // the pool is full now
  MemoryHold third(budget);
  EXPECT_FALSE(third.try_grow_to(kSmallHold + 1));
  // Sixteen holds of the small size fit in the reserve, the seventeenth waits.
  std::vector<std::unique_ptr<MemoryHold>> small;
  for (int i = 0; i < 16; ++i) {
    small.push_back(std::make_unique<MemoryHold>(budget));
    EXPECT_TRUE(small.back()->try_grow_to(kSmallHold)) << i;
  }
  EXPECT_FALSE(third.try_grow_to(kSmallHold));
  EXPECT_EQ(budget.in_use(), kBudget);
  // A small hold that grows large moves all its bytes into the pool.
  second.release();
  EXPECT_TRUE(small.front()->try_grow_to(2 * kMiB));
  EXPECT_EQ(budget.in_use(), 4 * kMiB + 2 * kMiB + 15 * kSmallHold);
  EXPECT_EQ(budget.large_holds(), 2U);
  EXPECT_TRUE(third.try_grow_to(kSmallHold));
}

// Each large hold grows only to the pool divided by the large holds; what a
// hold took before others came stays with it.
TEST(MemoryBudget, ALargeHoldGrowsToItsShareOfThePool) {
  MemoryBudget budget(kBudget);
  std::vector<std::unique_ptr<MemoryHold>> holds;
  for (int i = 0; i < 3; ++i) holds.push_back(std::make_unique<MemoryHold>(budget));
  struct Step {
    int hold;
    std::size_t least;
    std::size_t wanted;
    bool granted;
    std::size_t size;  // the hold's size afterwards
  };
  const std::size_t third = kPool / 3;
  const Step steps[] = {
      {0, kMiB, kMiB, true, kMiB},
      {1, kMiB, kMiB, true, kMiB},
      {2, kMiB, 6 * kMiB, true, third},          // three large holds: a third each
      {0, 2 * kMiB, 5 * kMiB, true, third},      // up to its share, not what it wants
      {1, 3 * kMiB, 3 * kMiB, false, kMiB},      // past its share
      {1, 2 * kMiB, 2 * kMiB, true, 2 * kMiB},   // within it
      {1, third + 1, 4 * kMiB, false, 2 * kMiB}  // a byte past it
  };
  for (const auto& step : steps) {
    auto& hold = *holds[static_cast<std::size_t>(step.hold)];
    EXPECT_EQ(hold.try_grow_between(step.least, step.wanted), step.granted) << step.hold << " " << step.least;
    EXPECT_EQ(hold.size(), step.size) << step.hold << " " << step.least;
  }
  // With one large hold fewer the share is half the pool.
  holds[2]->release();
  EXPECT_TRUE(holds[1]->try_grow_to(kPool / 2));
  EXPECT_FALSE(holds[1]->try_grow_to(kPool / 2 + 1));
  EXPECT_LE(budget.in_use(), kPool);
}

TEST(MemoryBudget, TheOnlyLargeHoldMayGrowPastTheBudget) {
  MemoryBudget budget(kBudget);
  MemoryHold alone(budget);
  ASSERT_TRUE(alone.try_grow_to(3 * kBudget));
  MemoryHold small(budget);
  EXPECT_TRUE(small.try_grow_to(kSmallHold));  // the reserve is still there
  MemoryHold large(budget);
  EXPECT_FALSE(large.try_grow_to(kSmallHold + 1));
  alone.release();
  EXPECT_TRUE(large.try_grow_to(kPool - kSmallHold));
  EXPECT_EQ(budget.in_use(), kPool);
}

}  // namespace memory_budget_test
