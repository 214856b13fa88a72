#pragma once
// Starting the chat machinery in the channel module's build.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "mirbex/channel/bridge/bridge.hpp"
#include "router/modules/channel/channel_bridge.hpp"
#include "router/modules/channel/plugin_restore.hpp"

namespace mirbex::app {

class AppServices;

// Reads what a run before this one left mid-reply from `parts.open_replies`
// (which the caller gives; before any relay runs),
// starts the conversation bridge over both queues in `parts.tasks` (logs
// "startup: chat conversation bridge started"), and spawns there the
// restore of the stored chat plugins (restore_channel_plugins, at most
// kChannelRestoreLimit; logs "startup: channel plugin restore scheduled")
// followed by the notice to the replies left open. The bridge, for its
// delivery of scheduled-job turns.
boost::asio::awaitable<channel::bridge::ChannelBridge> start_channel_components(
    const AppServices& services, ChannelBridgeParts parts, channel::IncomingReceiver messages,
    channel::ConfirmReceiver confirmations, std::shared_ptr<ChannelPluginRestorer> restorer);

}  // namespace mirbex::app
