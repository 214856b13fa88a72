/*
 * Drives the rate limiter, the client key it counts by and the one-use QR tokens to their exact
 * edges. Time comes from one shared counter that the tests move by hand, so a window of minutes is
 * crossed without sleeping. Its value carries over from test to test, so a test sets it or moves
 * it relative to its current value. Only the clean-up loop runs on a real runtime, where the
 * results are polled for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <thread>

#include "mirbex/auth/qr_token.hpp"
#include "mirbex/auth/rate_limit.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace limits_test {

using mirbex::auth::QrTokenStore;
using mirbex::auth::RateLimiter;

// Milliseconds: a limiter window of 900 s ends after a step of 900'000. Atomic because the limiter
// and the store read it from other threads in the concurrent tests and the clean-up loop.
std::atomic<std::int64_t> fake_now{1'000'000};
std::int64_t fake_clock() { return fake_now.load(); }

TEST(RateLimiterTest, CountsUpToTheLimitAndNeverPast) {
  RateLimiter limiter(std::chrono::seconds(60), 60, fake_clock);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.check_and_increment("10.0.0.1")) << i;
  // The refused 61st call is not counted, so the count stays at 60.
  EXPECT_FALSE(limiter.check_and_increment("10.0.0.1"));
  EXPECT_EQ(limiter.attempt_count("10.0.0.1"), 60U);
  // Another client has its own budget.
  EXPECT_TRUE(limiter.check_and_increment("10.0.0.2"));
}

TEST(RateLimiterTest, FailedAttemptsWindowAndCleanup) {
  fake_now = 5'000'000;
  RateLimiter limiter(std::chrono::seconds(900), 5, fake_clock);
  // check() only asks and record_attempt() counts. If check() counted too, each round would add
  // two and the fourth round would be refused.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.check("a"));
    limiter.record_attempt("a");
  }
  EXPECT_FALSE(limiter.check("a"));
  // Exactly one window length after the first attempt the window is over, and the next attempt
  // starts a new count at 1, not 6.
  fake_now += 900'000;
  EXPECT_TRUE(limiter.check("a"));
  limiter.record_attempt("a");
  EXPECT_EQ(limiter.attempt_count("a"), 1U);

  const auto a_start = fake_now.load();  // "a" ends at a_start + 900000
  fake_now += 2;
  limiter.record_attempt("b");  // ends 2 ms after "a"
  fake_now = a_start + 900'001;
  limiter.cleanup();
  EXPECT_EQ(limiter.entry_count(), 1U);  // "a" ended 1 ms ago, "b" ends in 1 ms
  // Now exactly at the end of "b": an entry goes once its full window has passed, the same edge
  // that check() uses.
  fake_now += 1;
  limiter.cleanup();
  EXPECT_EQ(limiter.entry_count(), 0U);
}

// The clean-up loop is a task of the group it is given: it runs its first
// pass at once, and the group's shutdown ends it, releasing the limiter.
TEST(RateLimiterTest, CleanupLoopRunsInItsGroupUntilShutdown) {
  mirbex::common::async::Runtime rt(1);
  mirbex::common::async::TaskGroup tasks(rt.executor(), "auth");
  fake_now = 9'000'000;
  auto limiter = std::make_shared<RateLimiter>(std::chrono::seconds(1), 5, fake_clock);
  limiter->record_attempt("gone");
  fake_now += 1'000;
  // The limiter is moved into the task, so the test watches it through a weak pointer that does
  // not keep it alive.
  std::weak_ptr<RateLimiter> watched = limiter;
  // With an hour between passes, the drop awaited below has to come from the first one.
  RateLimiter::start_cleanup_task(std::move(limiter), std::chrono::hours(1), tasks);
  EXPECT_EQ(tasks.running(), 1U);
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    auto held = watched.lock();
    return held && held->entry_count() == 0;
  }));
  const auto left = rt.block_on(tasks.shutdown(std::chrono::seconds(60)));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(tasks.running(), 0U);
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return watched.expired(); }));
}

// 8 threads make 1600 attempts against a limit of 1000, and the standing clock keeps them in one
// window. Were the check and the increment separate steps, two threads could both take the last
// place and the total would pass 1000.
TEST(RateLimiterTest, ConcurrentCountingIsExact) {
  RateLimiter limiter(std::chrono::seconds(60), 1000, fake_clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (limiter.check_and_increment("k")) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1000);
}

TEST(RateLimitKeyTest, EveryLoopbackAddressIsOneClient) {
  struct Case {
    const char* peer;       // empty: no peer known
    const char* forwarded;  // X-Forwarded-For, honoured from the trusted proxy 10.0.0.9
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr, "loopback"},
      {"127.0.0.2", nullptr, "loopback"},
      {"127.255.255.254", nullptr, "loopback"},
      {"::1", nullptr, "loopback"},
      {"::ffff:127.0.0.3", nullptr, "loopback"},
      {"126.255.255.255", nullptr, "126.255.255.255"},
      {"128.0.0.1", nullptr, "128.0.0.1"},
      {"10.0.0.1", nullptr, "10.0.0.1"},
      {"::ffff:10.0.0.1", nullptr, "10.0.0.1"},
      {"::2", nullptr, "::2"},
      {"2001:db8::1", nullptr, "2001:db8::1"},
      {"10.0.0.9", "127.0.0.5", "loopback"},
      {"10.0.0.9", "0:0:0:0:0:0:0:1", "loopback"},
      {"10.0.0.9", "::ffff:127.1.1.1", "loopback"},
      {"10.0.0.9", "192.168.1.4", "192.168.1.4"},
      {"10.0.0.9", "not-an-address", "not-an-address"},
      {"", nullptr, "unknown"},
  };
  const mirbex::auth::ClientAddressConfig config{{"10.0.0.9"}};
  for (const auto& c : cases) {
    mirbex::http::Request request;
    if (*c.peer != '\0') request.remote = {boost::asio::ip::make_address(c.peer), 40000};
    if (c.forwarded) request.headers.add("x-forwarded-for", c.forwarded);
    EXPECT_EQ(mirbex::auth::client_address(request, config), c.key)
        << c.peer << " " << (c.forwarded ? c.forwarded : "");
  }
}

TEST(QrTokenStoreTest, OneUseWithinFiveMinutes) {
  fake_now = 10'000'000;
  QrTokenStore store(fake_clock);
  auto issued = store.generate_with_expiry();
  EXPECT_EQ(issued.token.size(), 64U);
  EXPECT_EQ(issued.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(issued.expires_at_ms, fake_now + 300000);
  // An age of exactly 300000 ms is still accepted and 300001 is refused, unlike the limiter's
  // window, which is over at its exact length.
  fake_now += 300000;
  EXPECT_TRUE(store.validate_and_consume(issued.token));
  auto again = store.validate_and_consume(issued.token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "QR token already used");

  auto late = store.generate_with_expiry();
  fake_now += 300001;
  // Asked twice because a refusal for age must not spend the token: the second answer is still
  // "expired", not "already used".
  for (int i = 0; i < 2; ++i) {
    auto expired = store.validate_and_consume(late.token);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "QR token expired");
    EXPECT_EQ(expired.error().to_api_error().public_message(), "QR token expired");
  }
  EXPECT_EQ(store.validate_and_consume("unknown").error().message(), "Invalid QR token");
  // A clock set back makes the age negative: accepted.
  auto back = store.generate_with_expiry();
  fake_now -= 10'000;
  EXPECT_TRUE(store.validate_and_consume(back.token));
}

// Looking a token up and marking it used must be one step, or two of the eight threads could both
// find it unused.
TEST(QrTokenStoreTest, ConcurrentConsumersSpendATokenOnce) {
  QrTokenStore store(fake_clock);
  auto issued = store.generate_with_expiry();
  std::atomic<int> spent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (store.validate_and_consume(issued.token)) ++spent;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(spent.load(), 1);
}

}  // namespace limits_test
