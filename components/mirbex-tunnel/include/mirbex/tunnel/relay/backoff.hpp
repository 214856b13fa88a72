#pragma once
// How long the link supervisor waits before it dials the relay again, and
// what the ends of recent links say about the link's health. The delays of
// ordinary failures are the house back-off (common/async/backoff.hpp: 1 s
// doubling to 60 s) scaled by a jitter in [0, 1]; a relay that does not
// speak this version is tried once an hour; a desktop whose link keeps being
// replaced by another connection of its own backs off to five minutes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "mirbex/tunnel/proto/ctl.hpp"

namespace mirbex::tunnel {

enum class LinkHealth { Normal, Conflict, VersionUnsupported };

// A value in [0, 1] for each delay.
class Jitter {
 public:
  virtual ~Jitter() = default;
  virtual double next() = 0;
};

// From the system random source: the top 53 bits of 8 random bytes as a
// fraction; 1.0 when the source fails.
class RandomJitter final : public Jitter {
 public:
  double next() override;
};

struct ReconnectDelay {
  std::chrono::milliseconds delay{0};
  LinkHealth health = LinkHealth::Normal;

  bool operator==(const ReconnectDelay&) const = default;
};

// The back-off memory of the supervisor's loop.
class Reconnect {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `up` is how long the link was up; `hint_ms` the relay's last "bye" delay.
  ReconnectDelay next(const LinkEnd& end, std::chrono::milliseconds up, std::optional<std::uint64_t> hint_ms,
                      double jitter, Instant now);

  std::uint32_t failures() const { return failures_; }
  bool conflict() const { return conflict_; }

 private:
  std::uint32_t failures_ = 0;
  std::deque<Instant> replaced_;
  bool conflict_ = false;
};

}  // namespace mirbex::tunnel
