#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/dingtalk/plugin.hpp"
#include "mirbex/channel/plugins/lark/plugin.hpp"
#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "plugins/discord/plugin.hpp"
#include "plugins/slack/plugin.hpp"
#include "plugins/telegram/plugin.hpp"
#include "plugins/wecom/plugin.hpp"
#include "plugins/weixin/plugin.hpp"

namespace mirbex::channel {

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PluginDeps& deps) {
  switch (type) {
    case PluginType::Lark: {
      plugins::lark::LarkPluginDeps lark;
      lark.http_client = deps.http;
      if (!deps.hosts.lark_host.empty()) lark.host = deps.hosts.lark_host;
      return std::make_unique<plugins::lark::LarkPlugin>(std::move(lark));
    }
    case PluginType::Dingtalk: {
      plugins::dingtalk::DingtalkPluginDeps dingtalk;
      dingtalk.http_client = deps.http;
      if (!deps.hosts.dingtalk_host.empty()) dingtalk.host = deps.hosts.dingtalk_host;
      return std::make_unique<plugins::dingtalk::DingtalkPlugin>(std::move(dingtalk));
    }
    case PluginType::Wecom:
      return std::make_unique<plugins::wecom::WecomPlugin>(
          plugins::wecom::WecomEndpoint{.url = deps.hosts.wecom_ws_url, .clock = deps.clock});
    case PluginType::Weixin:
      return std::make_unique<plugins::weixin::WeixinPlugin>(
          plugins::weixin::WeixinSettings{.http = deps.http,
                                          .api_base = deps.hosts.weixin_api_base,
                                          .cdn_base = deps.hosts.weixin_cdn_base,
                                          .media_dir = deps.media_dir,
                                          .user_authorized = deps.user_authorized,
                                          .clock = deps.clock});
    case PluginType::Telegram:
      return std::make_unique<plugins::telegram::TelegramPlugin>(
          plugins::PlatformDeps{.http = deps.http, .hosts = deps.hosts, .clock = deps.clock});
    case PluginType::Slack:
      return std::make_unique<plugins::slack::SlackPlugin>(
          plugins::PlatformDeps{.http = deps.http, .hosts = deps.hosts, .clock = deps.clock});
    case PluginType::Discord:
      return std::make_unique<plugins::discord::DiscordPlugin>(
          plugins::PlatformDeps{.http = deps.http, .hosts = deps.hosts, .clock = deps.clock});
    default:
      // Answered as "No implementation for <type>" by the manager.
      return nullptr;
  }
}

namespace {

boost::asio::awaitable<bool> ask_pairing(std::shared_ptr<PairingService> pairing, PluginType type,
                                         std::string user_id) {
  if (!pairing) co_return false;
  ChannelResult<std::optional<std::string>> found = std::unexpected(ChannelError::plugin_not_found(""));
  found = co_await pairing->is_user_authorized(std::move(user_id), std::string(to_string(type)));
  co_return found && found->has_value();
}

}  // namespace

UserAuthorizedCheck authorized_by(std::shared_ptr<PairingService> pairing) {
  return [pairing](PluginType type, std::string user_id) {
    return ask_pairing(pairing, type, std::move(user_id));
  };
}

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type) { return create_plugin(type, PluginDeps{}); }

PluginFactory builtin_plugin_factory(PluginDeps deps) {
  return [deps = std::move(deps)](PluginType type) { return create_plugin(type, deps); };
}

}  // namespace mirbex::channel
