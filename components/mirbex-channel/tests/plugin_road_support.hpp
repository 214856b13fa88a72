#pragma once
// What the platform plugin tests share: a clock whose short sleeps pass at
// once (so back-off runs as a table) while the long ones wait until the test
// lets them go, and receiving from a queue with a generous failure bound.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/gate_clock.hpp"

namespace mirbex::channel::road {

using namespace std::chrono_literals;

// Sleeps for which the clock's predicate holds return at once and move the
// clock on; the others wait until cancelled (or until the test lets one go).
using common::testing::GateClock;

template <class T>
boost::asio::awaitable<void> road_recv_into(typename common::async::Channel<T>::Receiver* rx,
                                            std::optional<T>* out) {
  *out = co_await rx->recv();
}

inline boost::asio::awaitable<void> road_sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class T>
boost::asio::awaitable<std::optional<T>> road_recv_within(typename common::async::Channel<T>::Receiver* rx,
                                                          std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<T> out;
  auto receiving = road_recv_into<T>(rx, &out);
  auto limiting = road_sleep(limit);
  co_await (std::move(receiving) || std::move(limiting));
  co_return out;
}

// Receives the next item, failing the test (none) after 60 s.
template <class T>
std::optional<T> next_of(common::async::Runtime& rt, typename common::async::Channel<T>::Receiver& rx) {
  return rt.block_on(road_recv_within<T>(&rx, 60s));
}

// True when nothing arrives within a short while (used only after an item
// that was sent later has already arrived, so nothing can still be on its way).
template <class T>
bool nothing_pending(common::async::Runtime& rt, typename common::async::Channel<T>::Receiver& rx) {
  return !rt.block_on(road_recv_within<T>(&rx, 0ms)).has_value();
}

// The callbacks of a plugin over fresh queues, with a count of give-ups.
struct Queues {
  std::pair<IncomingSender, IncomingReceiver> messages =
      common::async::Channel<UnifiedIncomingMessage>::make(64);
  std::pair<ConfirmSender, ConfirmReceiver> confirms = common::async::Channel<ConfirmPair>::make(64);
  std::shared_ptr<std::atomic<int>> lost = std::make_shared<std::atomic<int>>(0);

  PluginCallbacks callbacks() {
    PluginCallbacks cb{messages.first, confirms.first, nullptr};
    cb.connection_lost = [lost = lost](std::string) { ++*lost; };
    return cb;
  }
};

}  // namespace mirbex::channel::road
