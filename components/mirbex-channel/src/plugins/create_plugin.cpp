#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"

namespace mirbex::channel {

std::unique_ptr<ChannelPlugin> create_plugin(PluginType type, const PluginDeps& deps) {
  const Platform* platform = find_platform(type);
  // None is answered as "No implementation for <type>" by the manager.
  if (platform == nullptr || !platform->make) return nullptr;
  return platform->make(deps);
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
