#pragma once
// What the DingTalk stream loop is started with.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "mirbex/common/async/backoff.hpp"
#include "plugins/dingtalk/plugin.hpp"

namespace mirbex::channel::plugins::dingtalk {

struct DingtalkLoop {
  std::shared_ptr<DingtalkApi> api;
  PluginCallbacks callbacks;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;
  common::async::Backoff::Random jitter;  // of the back-off waits; empty: random
  std::shared_ptr<SharedState> state;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};

  void give_up(std::string_view reason) const;
};

boost::asio::awaitable<void> ws_stream_loop(std::shared_ptr<DingtalkLoop> loop);

}  // namespace mirbex::channel::plugins::dingtalk
