#pragma once
// The chat channels' conversation bridge wired to the server: the system
// user as whom chat conversations run, the channel conversation service and
// the worker tasks, the stored reply of a turn, and the scheduled jobs'
// delivery to chats (the bridge's `cron_delivery`, which the channel module
// keeps the cron module's promise with). The channel module calls it once it
// holds the manager and both queues' receiving ends:
//
//   auto bridge = co_await start_channel_bridge(services, std::move(parts),
//                                               std::move(message_rx), std::move(confirm_rx));
//
// Every bridge task runs in `parts.tasks` (the module's group).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/bridge/bridge.hpp"
#include "mirbex/channel/intake.hpp"

namespace mirbex::db {
class IConversationRepository;
}

namespace mirbex::system {
class ProviderService;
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
  // Where replies being streamed are noted (none: nowhere).
  std::shared_ptr<channel::bridge::OpenReplies> open_replies;
  // Where intake kept the messages (none: nowhere; nothing is taken up).
  std::shared_ptr<channel::IntakeJournal> intake;
};

// What conversation `conversation_id` stores as the user message of id `key`
// (the id a chat turn's stored message took): none; answered, when a later
// user message followed it or the conversation's last turn ended "ok" after
// it (also when it cannot be read, so nothing is answered twice); otherwise
// unanswered (its turn failed, or a stop came under it), with the stored
// message's id and text.
boost::asio::awaitable<channel::IntakeJournal::StoredTurn> stored_user_message(
    std::shared_ptr<const db::IConversationRepository> repo, std::string conversation_id, std::string key);
// The same in the conversation of chat session `session_id` (none: no such
// session, or none bound).
boost::asio::awaitable<channel::IntakeJournal::StoredTurn> session_stored_user_message(
    std::shared_ptr<const db::IChannelRepository> sessions,
    std::shared_ptr<const db::IConversationRepository> repo, std::string session_id, std::string key);

// The text of the reply to the user message of id `turn_key`: the visible
// assistant text rows after it and before the next user message, oldest
// first (one indexed read, however far back the turn is); none when there
// is none; the read's failure when the rows cannot be read.
boost::asio::awaitable<channel::bridge::StoredReplyRead> stored_turn_reply(
    std::shared_ptr<const db::IConversationRepository> repo, std::string conversation_id,
    std::string turn_key);

// The model a new engine conversation on the desktop gets: the first model
// the providers offer (in the order the desktop lists them); none without one.
boost::asio::awaitable<std::optional<common::ProviderWithModel>> desktop_default_model(
    std::shared_ptr<const system::ProviderService> providers);

// The record of held replies an older version kept in the data folder
// (taken into the store at the first start), and the folder of the files
// kept with them.
std::filesystem::path open_replies_file(const AppServices& services);
std::filesystem::path open_replies_files_dir(const AppServices& services);
// The outbox over the services' store; a final that cannot be kept is told
// in its chat through `manager` (none: not told), in `tasks`.
std::shared_ptr<channel::bridge::OpenReplies> make_outbox(const AppServices& services,
                                                          std::shared_ptr<channel::ChannelManager> manager,
                                                          std::shared_ptr<common::async::TaskGroup> tasks);
// Whether a conversation is still in `repo` (a failure to read counts as
// there), for the replies held for it.
channel::bridge::ConversationStillThere conversations_of(std::shared_ptr<const db::IConversationRepository> repo);

// The replies an earlier run left open are handed to the outbox chat by
// chat (returns once every chat is; run once the plugins are back), read
// from the store as they are sent, kept in `keep` until each is over and
// sent in `outbox`: edited once to say it was interrupted, or sent whole
// when its turn ended, from its own turn's stored rows (tell_interrupted).
// One whose user `user_bound` says was revoked, or whose conversation was
// deleted, is dropped.
boost::asio::awaitable<void> tell_interrupted_replies(std::shared_ptr<const db::IConversationRepository> repo,
                                                      std::shared_ptr<channel::ChannelSender> sender,
                                                      channel::bridge::LeftReplies left,
                                                      std::shared_ptr<channel::bridge::OpenReplies> keep,
                                                      std::shared_ptr<common::async::TaskGroup> outbox,
                                                      channel::bridge::UserStillBound user_bound = {});
boost::asio::awaitable<void> tell_interrupted_replies(std::shared_ptr<const AppServices> services,
                                                      std::shared_ptr<channel::ChannelSender> sender,
                                                      channel::bridge::LeftReplies left,
                                                      std::shared_ptr<channel::bridge::OpenReplies> keep,
                                                      std::shared_ptr<common::async::TaskGroup> outbox);

boost::asio::awaitable<channel::bridge::ChannelBridge> start_channel_bridge(
    const AppServices& services, ChannelBridgeParts parts, channel::IncomingReceiver messages,
    channel::ConfirmReceiver confirms);

}  // namespace mirbex::app
