#include "mirbex/channel/plugin.hpp"

namespace mirbex::channel {

// No platform is built in yet: every type answers none, which the manager
// reports as "No implementation for <type>".
std::unique_ptr<ChannelPlugin> create_plugin(PluginType) { return nullptr; }

}  // namespace mirbex::channel
