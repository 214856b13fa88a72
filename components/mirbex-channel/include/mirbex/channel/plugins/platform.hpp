#pragma once
// What the Telegram, Discord and Slack plugins take of the plugin
// dependencies (plugins/platform_deps.hpp): the one HTTP client, the
// platforms' hosts and the clock their reconnect waits run on.

#include <memory>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins {

using channel::PlatformHosts;

struct PlatformDeps {
  std::shared_ptr<http::HttpClient> http;
  PlatformHosts hosts;
  // The back-off waits of the connection loops and their heartbeats;
  // null: the steady clock.
  std::shared_ptr<common::async::Clock> clock;
  // The jitter of those waits (reconnect_policy.hpp); empty: random.
  common::async::Backoff::Random jitter;
};

}  // namespace mirbex::channel::plugins
