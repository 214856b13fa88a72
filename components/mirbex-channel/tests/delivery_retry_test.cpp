// The one retry policy of every plugin's sends and edits: which failures
// are tried again, the growing waits with their jitter, the platform's
// retry time honoured, and the span after which a reply is given up.

#include "mirbex/channel/delivery_retry.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace mirbex::channel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Every wait until the policy gives up, for one refusal repeated.
std::vector<milliseconds> waits_for(const ChannelError& error, double random = 0.0) {
  DeliveryRetry retry([random] { return random; });
  std::vector<milliseconds> out;
  while (auto wait = retry.next(error)) out.push_back(*wait);
  return out;
}

TEST(DeliveryRetry, WaitsGrowHonourTheRetryTimeAndLastAtLeastAMinute) {
  struct Case {
    std::string name;
    ChannelError error;
    double random;
    std::vector<milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"a server fault (1 s asked): doubling up to 30 s",
       ChannelError::platform_api("502").with_retry_after(kServerFaultWait),
       0.0,
       {1s, 2s, 4s, 8s, 16s, 30s}},
      {"a rate limit of 10 s: never sooner, the back-off once longer",
       ChannelError::send_failed("429").with_retry_after(10s),
       0.0,
       {10s, 10s, 10s, 10s, 16s, 30s}},
      {"jitter adds up to half of each wait",
       ChannelError::platform_api("502").with_retry_after(kServerFaultWait),
       0.5,
       {1250ms, 2500ms, 5s, 10s, 20s, 37500ms}},
      {"a plugin not registered right now is waited for",
       ChannelError::plugin_not_found("telegram"),
       0.0,
       {1s, 2s, 4s, 8s, 16s, 30s}},
      {"a retry time past the longest wait: given up at once",
       ChannelError::send_failed("429").with_retry_after(kLongestRetryWait + 1s),
       0.0,
       {}},
      {"retries the plugin spent itself: not tried again by the caller",
       ChannelError::send_failed("not taken yet").with_retries_spent(),
       0.0,
       {}},
      {"a refusal that names no retry time is final", ChannelError::send_failed("Bad Request"), 0.0, {}},
      {"so is a refused markup", ChannelError::send_failed("can't parse").with_markup_refused(), 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = waits_for(c.error, c.random);
    EXPECT_EQ(got, c.waits);
    if (!got.empty()) {
      // The last try comes once a minute of waiting has passed, not before.
      const auto total = std::accumulate(got.begin(), got.end(), 0ms);
      EXPECT_GE(total, kRetrySpan);
      EXPECT_LT(total - got.back(), kRetrySpan);
    }
  }
}

TEST(DeliveryRetry, ChatsRefusedTogetherComeBackApart) {
  // Fifty chats refused in the same second with the same retry time: their
  // first waits spread over half a second more, not one instant.
  const auto refusal = ChannelError::send_failed("429").with_retry_after(1s);
  std::vector<milliseconds> first;
  for (int chat = 0; chat < 50; ++chat) {
    DeliveryRetry retry;  // each with its own random source
    first.push_back(*retry.next(refusal));
  }
  std::sort(first.begin(), first.end());
  EXPECT_GE(first.front(), 1s);
  EXPECT_LE(first.back(), 1500ms);
  EXPECT_GT(first.back() - first.front(), 100ms);
  EXPECT_GT(std::unique(first.begin(), first.end()) - first.begin(), 10);
}

TEST(DeliveryRetry, CountsFailuresAndWaits) {
  DeliveryRetry retry([] { return 0.0; });
  EXPECT_EQ(retry.next_transient(std::nullopt), 1s);
  EXPECT_EQ(retry.next_transient(3s), 3s);
  EXPECT_EQ(retry.failures(), 2);
  EXPECT_EQ(retry.waited(), 4s);
  EXPECT_FALSE(retry.next(ChannelError::invalid_config("bad token")));
  EXPECT_EQ(retry.failures(), 3);
  EXPECT_FALSE(is_transient(ChannelError::connection_failed("WeCom connection is not running")));
  EXPECT_TRUE(is_transient(ChannelError::plugin_not_found("lark")));
}

}  // namespace
}  // namespace mirbex::channel
