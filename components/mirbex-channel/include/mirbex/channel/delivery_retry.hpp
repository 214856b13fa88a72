#pragma once
// How a refused send or edit of a reply is tried again: one policy for every
// plugin, used by the relay for each call through ChannelSender and by a
// connection that writes its frames itself (WeCom).
//
//   DeliveryRetry retry;                       // jitter from a source of its own
//   for (;;) {
//     auto sent = co_await send();
//     if (sent) break;
//     auto wait = retry.next(sent.error());    // none: given up
//     if (!wait) break;
//     co_await clock->sleep(*wait);
//   }
//
// - Transient: the platform named a retry time (a rate limit, a server error,
//   a call whose connection closed before the answer or that got none in
//   time; the plugin's client tells) or the plugin is not registered right
//   now (it was disabled and may be enabled again). Anything else is final
//   at once.
// - A final still refused transiently when the span ends goes to the outbox
//   (bridge/outbox.hpp), which tries it for a day; so does one refused for
//   the bot's credentials (Weixin's expired login), sent once a new login
//   renewed them.
// - The n-th wait is 1 s doubled n - 1 times, at most 30 s, never shorter
//   than the retry time the platform named, plus up to half of itself at
//   random: chats refused together do not come back together.
// - A call is tried until kRetrySpan of waiting has passed: the try after the
//   wait that reaches it is the last one (a platform out for a minute still
//   gets the reply). A retry time longer than kLongestRetryWait is not waited
//   for.

#include <chrono>
#include <functional>
#include <optional>

#include "mirbex/channel/error.hpp"
#include "mirbex/common/async/backoff.hpp"

namespace mirbex::channel {

inline constexpr common::async::BackoffPolicy kRetryBackoff{
    .first = std::chrono::seconds(1), .factor = 2.0, .cap = std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kRetrySpan{60};
inline constexpr std::chrono::seconds kLongestRetryWait{120};

// Whether the same call may pass later.
bool is_transient(const ChannelError& error);
// Whether a final refused so is kept for the outbox: a transient failure,
// or the platform refusing the bot's credentials (an expired login), which
// passes once they are renewed. The relay does not try the latter again.
bool outbox_keeps(const ChannelError& error);

class DeliveryRetry {
 public:
  using Random = std::function<double()>;  // in [0, 1)
  explicit DeliveryRetry(Random random = {}, std::chrono::milliseconds span = kRetrySpan);

  // After a failed try: the wait before the next one, or none when the
  // failure is final, the plugin spent its own retries on it, or the span
  // is spent.
  std::optional<std::chrono::milliseconds> next(const ChannelError& error);
  // The same for a transient failure told otherwise (with the retry time
  // the platform named, if any).
  std::optional<std::chrono::milliseconds> next_transient(
      std::optional<std::chrono::milliseconds> retry_after);

  // The wait handed out last ended after `passed` instead of `planned`
  // (cut short: the platform answered again, or the try is its plugin's
  // probe): only what passed counts toward the span.
  void ended_after(std::chrono::milliseconds planned, std::chrono::milliseconds passed);

  // Failed tries so far, and the waits handed out.
  int failures() const { return failures_; }
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  Random random_;
  std::chrono::milliseconds span_;
  int failures_ = 0;
  std::chrono::milliseconds waited_{0};
};

}  // namespace mirbex::channel
