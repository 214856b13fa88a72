/*
 * Decides how long to wait before the next connection attempt and which link health to report.
 * Reconnect carries the failure streak, the times of recent replacements and the conflict flag
 * from call to call, so next belongs once after each ended link.
 */
#include "mirbex/tunnel/relay/backoff.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mirbex/common/async/backoff.hpp"
#include "noise/primitives.hpp"

namespace mirbex::tunnel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHealthyUp = seconds(60);
constexpr auto kReplacedWindow = seconds(600);
constexpr std::size_t kReplacedForConflict = 3;
constexpr std::uint64_t kMaxHintMs = 86'400'000;

// 1 s doubling to 60 s: the n-th delay of a streak before jitter.
const common::async::BackoffPolicy kPolicy{.first = seconds(1), .factor = 2.0, .cap = seconds(60)};

milliseconds scaled(milliseconds base, double j) {
  return milliseconds(static_cast<milliseconds::rep>(std::floor(static_cast<double>(base.count()) * j)));
}

}  // namespace

double RandomJitter::next() {
  std::array<std::uint8_t, 8> bytes{};
  // Without random bytes the full, unshortened delay applies.
  if (!noise::primitive::random_bytes(bytes)) return 1.0;
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  // The top 53 bits fit a double exactly, so the result stays below 1.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

ReconnectDelay Reconnect::next(const LinkEnd& end, milliseconds up, std::optional<std::uint64_t> hint_ms,
                               double jitter, Instant now) {
  using K = LinkEnd::Kind;
  // NaN would pass through clamp, so non-finite jitter is replaced first.
  const double j = std::isfinite(jitter) ? std::clamp(jitter, 0.0, 1.0) : 1.0;
  const bool long_lived = up >= kHealthyUp;
  if (long_lived) failures_ = 0;
  ReconnectDelay out;
  switch (end.kind) {
    case K::UnsupportedVersion:
      out = {seconds(3600), LinkHealth::VersionUnsupported};
      break;
    // The third replacement within 600 s sets the conflict flag, raising the wait from 30-40 s to
    // 300-330 s. The flag lasts until a link that was up for 60 s ends in the default branch.
    case K::Replaced: {
      while (!replaced_.empty() && now - replaced_.front() > kReplacedWindow) replaced_.pop_front();
      replaced_.push_back(now);
      if (replaced_.size() >= kReplacedForConflict) {
        conflict_ = true;
        while (replaced_.size() > kReplacedForConflict) replaced_.pop_front();
      }
      out.delay = conflict_ ? seconds(300) + scaled(seconds(30), j) : seconds(30) + scaled(seconds(10), j);
      out.health = conflict_ ? LinkHealth::Conflict : LinkHealth::Normal;
      break;
    }
    // Reconnects at once unless a hint asks for a wait, and does not extend the failure streak.
    case K::Local:
      out = {milliseconds(0), conflict_ ? LinkHealth::Conflict : LinkHealth::Normal};
      break;
    default: {
      if (long_lived) {
        replaced_.clear();
        conflict_ = false;
      }
      const unsigned n = failures_;
      // With three earlier failures the base is 8 s, and j = 0.5 makes it 4 s. The seventh delay
      // already reaches the 60 s cap, so n stops at 6.
      out.delay = scaled(common::async::backoff_delay(kPolicy, std::min(n, 6u) + 1), j);
      if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
      out.health = conflict_ ? LinkHealth::Conflict : LinkHealth::Normal;
      break;
    }
  }
  std::uint64_t hint = hint_ms.value_or(0);
  if (end.kind == K::RateLimited && end.retry_ms) hint = std::max(hint, *end.retry_ms);
  // Capped before the cast to a signed type, so a huge hint cannot become a negative delay.
  hint = std::min(hint, kMaxHintMs);
  // A hint can lengthen the wait but never shorten it.
  out.delay = std::max(out.delay, milliseconds(static_cast<milliseconds::rep>(hint)));
  return out;
}

}  // namespace mirbex::tunnel
