#pragma once
// What the platform plugins of this build need from the process: the one
// HTTP client, the base URLs of the platforms' APIs (settings, so that a
// deployment or a test can point a plugin elsewhere) and the clock their
// reconnect waits run on.

#include <memory>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins {

struct PlatformHosts {
  // Scheme and host (and port) only, no trailing slash.
  std::string telegram_api = "https://api.telegram.org";
  std::string discord_api = "https://discord.com";
  std::string slack_api = "https://slack.com";
};

struct PlatformDeps {
  std::shared_ptr<http::HttpClient> http;
  PlatformHosts hosts;
  // The back-off waits of the connection loops; null: the steady clock.
  std::shared_ptr<common::async::Clock> clock;
};

// The plugin of a type with these dependencies; none for a type this build
// has no implementation of.
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PlatformDeps& deps);
PluginFactory plugin_factory(PlatformDeps deps);

}  // namespace mirbex::channel::plugins
