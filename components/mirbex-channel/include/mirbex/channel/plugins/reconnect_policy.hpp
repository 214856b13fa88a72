#pragma once
// How every platform loop (a long poll, a long connection, a registration
// before one) waits after a failed attempt. One policy for all platforms:
// 2 s, 4 s, 8 s, 16 s, then 30 s for as long as the platform keeps failing,
// each wait with up to 1 s added at random so that bots that lost their
// platform together do not all come back in the same second.
//
// An outage never ends a loop: only a stop, credentials the platform refused
// or a close the platform meant for good do. While the attempts fail the
// plugin shows as failing (SharedState::set_failing, with the platform's
// reason), and the first attempt that works shows it running again
// (SharedState::set_working).
//
// A loop's options come from its loop record (its stop signal, clock and
// jitter source) in one call:
//
//   auto options = platform_reconnect(state->loop, "discord-gateway", StopEnds::Waits);
//   co_await common::async::run_reconnecting(std::move(session), std::move(options));

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/reconnect.hpp"

namespace mirbex::channel::plugins {

inline constexpr common::async::BackoffPolicy kReconnectPolicy{.first = std::chrono::seconds(2),
                                                               .factor = 2.0,
                                                               .step = std::chrono::milliseconds(0),
                                                               .cap = std::chrono::seconds(30),
                                                               .jitter = std::chrono::seconds(1)};

// How every loop waits that tries again what a store failing for a while
// refused (a kept message, its crossing off, a chat turn, a session's
// binding): 250 ms, 500 ms, 1 s ... then 15 s for as long as it fails, each
// with up to 250 ms at random. Applied through StoreRetry
// (mirbex/channel/store_retry.hpp).
inline constexpr common::async::BackoffPolicy kStoreRetryPolicy{.first = std::chrono::milliseconds(250),
                                                                .factor = 2.0,
                                                                .step = std::chrono::milliseconds(0),
                                                                .cap = std::chrono::seconds(15),
                                                                .jitter = std::chrono::milliseconds(250)};

// The random source of the waits' jitter, in [0, 1); tests fix it.
using JitterSource = common::async::Backoff::Random;

// What a loop's reconnect options are made of.
struct PlatformLoopSources {
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;  // null: the steady clock
  JitterSource jitter;                          // empty: a random source
};

// The options of a platform loop under kReconnectPolicy, named `name` in
// its log lines. A session that watches the stop signal itself (it closes
// its connection properly, then ends) takes StopEnds::Waits.
inline common::async::ReconnectOptions platform_reconnect(
    PlatformLoopSources sources, std::string name,
    common::async::StopEnds stop_ends = common::async::StopEnds::SessionAndWaits) {
  common::async::ReconnectOptions options;
  options.policy = kReconnectPolicy;
  options.random = std::move(sources.jitter);
  options.clock = std::move(sources.clock);
  options.stop = std::move(sources.stop);
  options.stop_ends = stop_ends;
  options.name = std::move(name);
  return options;
}

// The same from a loop record with `stop`, `clock` and `jitter` members.
template <class Loop>
requires requires(const Loop& loop) {
  loop.stop;
  loop.clock;
  loop.jitter;
}
common::async::ReconnectOptions platform_reconnect(
    const Loop& loop, std::string name,
    common::async::StopEnds stop_ends = common::async::StopEnds::SessionAndWaits) {
  return platform_reconnect(
      PlatformLoopSources{.stop = loop.stop, .clock = loop.clock, .jitter = loop.jitter}, std::move(name),
      stop_ends);
}

}  // namespace mirbex::channel::plugins
