#pragma once
// What the Lark connection loop is started with.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "mirbex/common/async/backoff.hpp"
#include "plugins/lark/plugin.hpp"

namespace mirbex::channel::plugins::lark {

struct LarkLoop {
  std::shared_ptr<LarkApi> api;
  PluginCallbacks callbacks;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;
  common::async::Backoff::Random jitter;  // of the back-off waits; empty: random
  std::shared_ptr<SharedState> state;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};

  // Records the fatal text (the plugin reports Error) and tells the manager.
  void give_up(std::string_view reason) const;
};

// Runs until stopped or the credentials are refused; an outage is waited
// out under the reconnect policy.
boost::asio::awaitable<void> ws_loop(std::shared_ptr<LarkLoop> loop);

}  // namespace mirbex::channel::plugins::lark
