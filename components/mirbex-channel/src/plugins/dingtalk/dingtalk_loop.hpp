#pragma once
// What the DingTalk stream loop is started with.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "plugins/dingtalk/plugin.hpp"
#include "mirbex/common/async/backoff.hpp"

namespace mirbex::channel::plugins::dingtalk {

struct DingtalkLoop {
  std::shared_ptr<DingtalkApi> api;
  PluginCallbacks callbacks;
  std::shared_ptr<CallbackDedup> dedup;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;
  std::shared_ptr<SharedState> state;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};

  void give_up(std::string_view reason) const;
};

common::async::BackoffPolicy dingtalk_backoff_policy();
boost::asio::awaitable<void> ws_stream_loop(std::shared_ptr<DingtalkLoop> loop);

}  // namespace mirbex::channel::plugins::dingtalk
