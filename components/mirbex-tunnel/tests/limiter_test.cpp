// The token bucket on a clock the test steps by hand.

#include "mirbex/tunnel/channel/limiter.hpp"

#include <gtest/gtest.h>

namespace mirbex::tunnel {
namespace {

using namespace std::chrono_literals;
using Instant = TokenBucket::Instant;

const Instant kStart = Instant{} + 1000s;

TEST(TokenBucket, FiveAtOnceThenOneEveryFifthOfASecond) {
  TokenBucket bucket(5, 5, kStart);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.try_take(kStart)) << i;
  EXPECT_FALSE(bucket.try_take(kStart));
  EXPECT_FALSE(bucket.try_take(kStart + 199ms));
  EXPECT_TRUE(bucket.try_take(kStart + 200ms));
  EXPECT_FALSE(bucket.try_take(kStart + 200ms));
}

TEST(TokenBucket, RefillsOnlyForwardAndNeverPastTheCapacity) {
  TokenBucket bucket(2, 4, kStart);
  ASSERT_TRUE(bucket.try_take_many(4, kStart));
  bucket.refill(kStart + 500ms);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 1.0);
  // The same instant again adds nothing; an earlier one changes nothing.
  bucket.refill(kStart + 500ms);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 1.0);
  bucket.refill(kStart);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 1.0);
  bucket.refill(kStart + 750ms);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 1.5);
  bucket.refill(kStart + 1000h);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 4.0);
  // A take that does not fit changes nothing.
  EXPECT_FALSE(bucket.try_take_many(4.5, kStart + 1000h));
  EXPECT_DOUBLE_EQ(bucket.tokens(), 4.0);
}

TEST(TokenBucket, RetryAfterMany) {
  TokenBucket bucket(262'144, 1'048'967, kStart);
  EXPECT_EQ(bucket.retry_after_many(1'000, kStart), 0ns);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 1'048'967.0);
  EXPECT_EQ(bucket.retry_after_many(1'048'968, kStart), std::chrono::nanoseconds::max());
  ASSERT_TRUE(bucket.try_take_many(1'048'967, kStart));
  EXPECT_EQ(bucket.retry_after_many(65'541, kStart), 250'019'073ns);
  // Time that passed counts without being taken.
  EXPECT_EQ(bucket.retry_after_many(65'541, kStart + 250'019'073ns), 0ns);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 0.0);
  // An earlier reading than the last refill counts as none passed.
  EXPECT_EQ(bucket.retry_after_many(65'541, kStart - 1s), 250'019'073ns);

  TokenBucket push(1.0 / 3.0, 10, kStart);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(push.try_take(kStart));
  EXPECT_EQ(push.retry_after_many(1, kStart), 3s);
  EXPECT_FALSE(push.try_take(kStart + 2999ms));
  EXPECT_TRUE(push.try_take(kStart + 3000ms));
}

TEST(TokenBucket, RetryMillisecondsRoundUpToAtLeastOne) {
  EXPECT_EQ(retry_ms_of(0ns), 1u);
  EXPECT_EQ(retry_ms_of(1ns), 1u);
  EXPECT_EQ(retry_ms_of(1ms), 1u);
  EXPECT_EQ(retry_ms_of(1ms + 1ns), 2u);
  EXPECT_EQ(retry_ms_of(250'019'073ns), 251u);
}

}  // namespace
}  // namespace mirbex::tunnel
