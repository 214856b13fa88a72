#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/dingtalk/plugin.hpp"
#include "mirbex/channel/plugins/lark/plugin.hpp"

namespace mirbex::channel {

// Platforms without an implementation in this build answer none, which the
// manager reports as "No implementation for <type>".
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PluginEnvironment& environment) {
  switch (type) {
    case PluginType::Lark: {
      plugins::lark::LarkPluginDeps deps;
      deps.http_client = environment.http_client;
      if (!environment.lark_host.empty()) deps.host = environment.lark_host;
      return std::make_unique<plugins::lark::LarkPlugin>(std::move(deps));
    }
    case PluginType::Dingtalk: {
      plugins::dingtalk::DingtalkPluginDeps deps;
      deps.http_client = environment.http_client;
      if (!environment.dingtalk_host.empty()) deps.host = environment.dingtalk_host;
      return std::make_unique<plugins::dingtalk::DingtalkPlugin>(std::move(deps));
    }
    default:
      return nullptr;
  }
}

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type) {
  return create_plugin(type, PluginEnvironment{});
}

PluginFactory builtin_plugin_factory(PluginEnvironment environment) {
  return [environment = std::move(environment)](PluginType type) { return create_plugin(type, environment); };
}

}  // namespace mirbex::channel
