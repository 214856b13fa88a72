#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "plugins/wecom/plugin.hpp"
#include "plugins/weixin/plugin.hpp"

namespace mirbex::channel {

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PluginDeps& deps) {
  switch (type) {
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
    default:
      // Answered as "No implementation for <type>" by the manager.
      return nullptr;
  }
}

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type) { return create_plugin(type, PluginDeps{}); }

}  // namespace mirbex::channel
