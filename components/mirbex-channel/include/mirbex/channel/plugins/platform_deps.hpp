#pragma once
// What the built-in platform plugins are handed when they are made: the
// hosts of the platforms (settings, so that tests point them at loopback
// stand-ins), the process's one HTTP client, a private folder for media the
// plugins download, and the check of whether a chat user is paired.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mirbex/channel/plugin.hpp"

namespace mirbex::http {
class HttpClient;
}
namespace mirbex::common::async {
class Clock;
}

namespace mirbex::channel {

// Scheme and host (and a path where a platform needs one), no trailing "/".
struct PlatformHosts {
  // The Telegram Bot API, Discord's REST API and Slack's Web API.
  std::string telegram_api = "https://api.telegram.org";
  std::string discord_api = "https://discord.com";
  std::string slack_api = "https://slack.com";
  // The Lark and DingTalk open platforms.
  std::string lark_host = "https://open.feishu.cn";
  std::string dingtalk_host = "https://api.dingtalk.com";
  // The WeCom AI-bot long connection (a wss URL without path).
  std::string wecom_ws_url = "wss://openws.work.weixin.qq.com";
  // The Weixin (iLink) bot API and its media CDN (path "/c2c").
  std::string weixin_api_base = "https://ilinkai.weixin.qq.com";
  std::string weixin_cdn_base = "https://novac2c.cdn.weixin.qq.com/c2c";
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
  // A folder of the server's own under the data folder (made 0700 when
  // missing) where downloaded media land; empty: inbound media is not fetched.
  std::filesystem::path media_dir;
  // Empty: nobody counts as authorised (no media is fetched).
  UserAuthorizedCheck user_authorized;
  // Back-off, heartbeats and deadlines of the connection loops; null: the
  // steady clock.
  std::shared_ptr<common::async::Clock> clock;
};

// The built-in platforms with these dependencies; none for a platform this
// build does not implement.
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PluginDeps& deps);
// The manager's factory over create_plugin with these dependencies.
PluginFactory builtin_plugin_factory(PluginDeps deps);

}  // namespace mirbex::channel
