#pragma once
// The conversation bridge put together once at start-up from what it stands
// on, handed over in one struct: the executor, the message service, the
// pending-media store, the orchestrator and the scheduled-job delivery.
// start() spawns the orchestrator on the queues' receiving ends.
//
//   auto bridge = build_channel_bridge(std::move(deps));
//   start_channel_bridge(bridge, std::move(message_rx), std::move(confirm_rx));
//   // bridge.cron_delivery keeps the scheduled jobs' promise of a chat
//   // delivery (the app's channel line does it on the module road).

#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/bridge/action.hpp"
#include "mirbex/channel/bridge/cron_delivery.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/bridge/orchestrator.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"

namespace mirbex::conversation {
class IConversationSending;
}

namespace mirbex::channel::bridge {

struct ChannelBridgeDeps {
  std::shared_ptr<ChannelSender> sender;  // the channel manager
  std::shared_ptr<PairingService> pairing_service;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<channel_settings::ChannelSettingsService> settings_service;
  std::shared_ptr<const db::IChannelRepository> channel_repo;
  std::shared_ptr<conversation::IConversationSending> conversation_service;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  // The system user as which chat conversations are created and written.
  std::string user_id{kChannelSystemUserId};
  // Where every bridge task runs.
  std::shared_ptr<common::async::TaskGroup> tasks;
  // Optional: the stored reply of a turn (lag-safe final text), a clock
  // and the Weixin notice delay for tests.
  decltype(RelayDeps::stored_reply) stored_reply;
  decltype(RelayDeps::clock) clock;
  decltype(RelayDeps::notice_delay) notice_delay;
  // Optional: what the waits before a try again wait on (tests).
  decltype(RelayDeps::retry_clock) retry_clock;
  // Optional: the model of engine chats whose platform has none chosen.
  DefaultModelSource default_model;
  // Optional: where replies being streamed are noted (a restart tells them).
  std::shared_ptr<OpenReplies> open_replies;
  // Optional: whether a held reply's conversation is still there.
  ConversationStillThere conversation_there;
  // Optional: a message service other than the conversations' (tests).
  std::shared_ptr<IChannelMessageService> message_service;
  // Optional: where intake keeps the messages until their turns are stored.
  std::shared_ptr<IntakeJournal> intake;
};

struct ChannelBridge {
  std::shared_ptr<ActionExecutor> action_executor;
  std::shared_ptr<IChannelMessageService> message_service;
  std::shared_ptr<PendingMediaStore> pending_media;
  std::shared_ptr<ChannelOrchestrator> orchestrator;
  std::shared_ptr<ChannelCronDelivery> cron_delivery;
  std::shared_ptr<common::async::TaskGroup> tasks;
};

ChannelBridge build_channel_bridge(ChannelBridgeDeps deps);
// Whether an authorised chat user is still in `repo` (a failure to read
// counts as bound), for the replies held for that user.
UserStillBound bound_users_of(std::shared_ptr<const db::IChannelRepository> repo);
// Spawns the orchestrator's run in the bridge's task group.
void start_channel_bridge(const ChannelBridge& bridge, IncomingReceiver messages, ConfirmReceiver confirms);

}  // namespace mirbex::channel::bridge
