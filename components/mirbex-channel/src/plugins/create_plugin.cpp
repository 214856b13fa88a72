#include "mirbex/channel/plugins/platform.hpp"
#include "plugins/discord/plugin.hpp"
#include "plugins/slack/plugin.hpp"
#include "plugins/telegram/plugin.hpp"

namespace mirbex::channel {

namespace plugins {

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PlatformDeps& deps) {
  switch (type) {
    case PluginType::Telegram:
      return std::make_unique<telegram::TelegramPlugin>(deps);
    case PluginType::Slack:
      return std::make_unique<slack::SlackPlugin>(deps);
    case PluginType::Discord:
      return std::make_unique<discord::DiscordPlugin>(deps);
    default:
      return nullptr;
  }
}

PluginFactory plugin_factory(PlatformDeps deps) {
  return [deps = std::move(deps)](PluginType type) { return create_plugin(type, deps); };
}

}  // namespace plugins

// Without dependencies handed down: the plugins of the public hosts, whose
// initialize fails for want of an HTTP client. The process builds its
// factory with plugins::plugin_factory and the client of its services.
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type) {
  static const plugins::PlatformDeps deps{};
  return plugins::create_plugin(type, deps);
}

}  // namespace mirbex::channel
