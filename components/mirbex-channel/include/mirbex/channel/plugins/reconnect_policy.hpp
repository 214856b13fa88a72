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
//   common::async::ReconnectOptions options;
//   options.policy = kReconnectPolicy;
//   options.random = loop.jitter;       // empty: a random source of its own
//   options.clock = loop.clock;

#include <chrono>

#include "mirbex/common/async/backoff.hpp"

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

}  // namespace mirbex::channel::plugins
