#pragma once
// The chat channels' conversation bridge wired to the server: the system
// user as whom chat conversations run, the channel conversation service and
// the worker tasks, the stored reply of a turn, and the scheduled jobs'
// delivery to chats installed into the cron service. The channel module
// calls it once it holds the manager and both queues' receiving ends:
//
//   auto bridge = co_await start_channel_bridge(services, std::move(parts),
//                                               std::move(message_rx), std::move(confirm_rx));
//
// Every bridge task runs in `parts.tasks` (the module's group).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/bridge/bridge.hpp"

namespace mirbex::db {
class IConversationRepository;
}

namespace mirbex::app {

class AppServices;

struct ChannelBridgeParts {
  std::shared_ptr<channel::ChannelSender> sender;  // the channel manager
  std::shared_ptr<channel::PairingService> pairing_service;
  std::shared_ptr<channel::SessionManager> session_manager;
  std::shared_ptr<channel::channel_settings::ChannelSettingsService> settings_service;
  std::shared_ptr<const db::IChannelRepository> channel_repo;
  std::shared_ptr<common::async::TaskGroup> tasks;
};

// The text of the newest turn's reply: the assistant text rows after the
// last user message, oldest first; none when there is none.
boost::asio::awaitable<std::optional<std::string>> latest_stored_reply(
    std::shared_ptr<const db::IConversationRepository> repo, std::string conversation_id);

boost::asio::awaitable<channel::bridge::ChannelBridge> start_channel_bridge(
    const AppServices& services, ChannelBridgeParts parts, channel::IncomingReceiver messages,
    channel::ConfirmReceiver confirms);

}  // namespace mirbex::app
