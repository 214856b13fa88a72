#pragma once
// What the platform plugin tests share: a clock whose short sleeps pass at
// once (so back-off runs as a table) while the long ones wait until the test
// lets them go, receiving from a queue with a generous failure bound, and an
// intake whose store cannot keep a message until the test lets it.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/wait.hpp"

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

  // What the plugin takes in is kept in `journal` before it is queued (the
  // journal alone judges what it saw before).
  void keep_in(std::shared_ptr<IntakeJournal> journal) {
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(64);
    messages = {IncomingSender(std::move(tx), std::move(journal)), std::move(rx)};
  }
  PluginCallbacks callbacks() {
    PluginCallbacks cb{messages.first, confirms.first, nullptr};
    cb.connection_lost = [lost = lost](std::string) { ++*lost; };
    return cb;
  }
};

// A plugin's intake over a store whose write lock another connection holds
// (channel::testing::LockedStore): each message is kept in its journal
// before it is queued, and the keep fails and is tried again until the test
// lets the store work. The plugin is initialized with `callbacks` and
// stopped before this goes.
class UnkeptIntake {
 public:
  UnkeptIntake(common::async::Runtime& rt, const Queues& queues) : rt_(rt), store_(rt.executor()) {
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(64);
    rx_.emplace(std::move(rx));
    callbacks = PluginCallbacks{IncomingSender(std::move(tx), store_.journal), queues.confirms.first, nullptr};
  }
  ~UnkeptIntake() { rt_.block_on(store_.journal->stop()); }
  UnkeptIntake(const UnkeptIntake&) = delete;
  UnkeptIntake& operator=(const UnkeptIntake&) = delete;

  // The plugin's message `text` while its keep fails, then once the store
  // works: no acknowledgement (`acks`, what the platform received) and
  // nothing queued until the keep failed twice; then the message queued
  // once and one acknowledgement.
  void expect_kept_late(const std::string& text, const std::function<std::vector<std::string>()>& acks) {
    ASSERT_TRUE(store_.failed_twice());
    EXPECT_TRUE(acks().empty());
    EXPECT_FALSE(rx_->try_recv());

    store_.unlock();
    auto message = next_of<UnifiedIncomingMessage>(rt_, *rx_);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->content.text, text);
    ASSERT_TRUE(common::testing::wait_until([&] { return acks().size() == 1; }));
    EXPECT_TRUE(nothing_pending<UnifiedIncomingMessage>(rt_, *rx_));
  }

  // Messages handed over and not kept yet.
  std::size_t held() const { return store_.journal->held(); }

  PluginCallbacks callbacks;

 private:
  common::async::Runtime& rt_;
  channel::testing::LockedStore store_;
  std::optional<IncomingReceiver> rx_;
};

}  // namespace mirbex::channel::road
