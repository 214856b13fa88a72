#pragma once
// What the built-in platform plugins are handed when they are made: the
// hosts of the platforms (settings, so that tests point them at loopback
// stand-ins), the process's one HTTP client, a private folder for media the
// plugins download, and the check of whether a chat user is paired.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/channel/plugin.hpp"

namespace mirbex::http {
class HttpClient;
}
namespace mirbex::common::async {
class Clock;
}

namespace mirbex::channel {

namespace plugins::weixin {
class AccountContexts;
}
// A new, empty record of Weixin's context tokens by account.
std::shared_ptr<plugins::weixin::AccountContexts> weixin_account_contexts();

// The hosts of the platforms' plugins, by their settings' keys in the
// table of platforms ("telegram_api", "weixin_cdn_base"): scheme and host
// (and a path where a platform needs one), no trailing "/".
class PlatformHosts {
 public:
  // Every platform's public default.
  PlatformHosts();
  // The defaults with these settings in their place:
  //   PlatformHosts{{"telegram_api", stand_in.base()}}
  PlatformHosts(std::initializer_list<std::pair<std::string_view, std::string>> settings);
  // The host of a setting; empty when no platform has that key.
  const std::string& get(std::string_view key) const;
  void set(std::string_view key, std::string url);

 private:
  std::map<std::string, std::string, std::less<>> urls_;
};

// Whether a platform user may use the bot (paired and approved).
using UserAuthorizedCheck =
    std::function<boost::asio::awaitable<bool>(PluginType, std::string platform_user_id)>;

class PairingService;

// The check through the pairing service: authorised when the user has an
// approved pairing on that platform (a failing lookup counts as not).
UserAuthorizedCheck authorized_by(std::shared_ptr<PairingService> pairing);

struct PluginDeps {
  PlatformHosts hosts;
  std::shared_ptr<http::HttpClient> http;
  // Makes an HTTP client of its own (default settings) for a flow that must
  // not share the plugins' connections (the Weixin QR login); none: such a
  // flow fails at once.
  std::function<std::shared_ptr<http::HttpClient>()> new_http_client;
  // A folder of the server's own under the data folder (made 0700 when
  // missing) where downloaded media land; empty: inbound media is not fetched.
  std::filesystem::path media_dir;
  // Empty: nobody counts as authorised (no media is fetched).
  UserAuthorizedCheck user_authorized;
  // Back-off, heartbeats and deadlines of the connection loops; null: the
  // steady clock.
  std::shared_ptr<common::async::Clock> clock;
  // What the plugins keep for the server's life across their instances:
  // Weixin's users' latest context tokens, by the account they wrote to.
  std::shared_ptr<plugins::weixin::AccountContexts> weixin_contexts = weixin_account_contexts();
};

// The built-in platforms with these dependencies; none for a platform this
// build does not implement.
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PluginDeps& deps);
// The manager's factory over create_plugin with these dependencies.
PluginFactory builtin_plugin_factory(PluginDeps deps);

}  // namespace mirbex::channel
