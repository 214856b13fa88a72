/*
 * Wires the channel's chat side together from the services it is given and starts its main loop.
 * build_channel_bridge makes the shared parts first, then one set of relay settings that both the
 * orchestrator and the scheduled deliveries receive. Nothing runs until start_channel_bridge puts
 * the orchestrator into the task group.
 */
#include "mirbex/channel/bridge/bridge.hpp"

#include <expected>
#include <utility>
#include <vector>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel::bridge {

namespace {

// One lookup by the user's key, whatever the number of paired users.
boost::asio::awaitable<bool> user_in(std::shared_ptr<const db::IChannelRepository> repo,
                                     std::string user_id) {
  std::expected<std::optional<db::AssistantUserRow>, db::DbError> user;
  user = co_await repo->get_user(std::move(user_id));
  // A failed lookup counts as still bound: only a lookup that worked and found no row says the
  // user is gone, so a store error cannot pass for a revoked user.
  co_return !user || user->has_value();
}

}  // namespace

UserStillBound bound_users_of(std::shared_ptr<const db::IChannelRepository> repo) {
  if (!repo) return {};
  // The repository is handed over as a copy, so the running lookup keeps it alive by itself, even
  // if this function object is destroyed meanwhile.
  return [repo = std::move(repo)](std::string user_id) { return user_in(repo, std::move(user_id)); };
}

ChannelBridge build_channel_bridge(ChannelBridgeDeps deps) {
  ChannelBridge bridge;
  bridge.tasks = deps.tasks;
  bridge.pending_media = std::make_shared<PendingMediaStore>();
  // "acp" is the type agent.select uses when a press names none. The empty clock makes the
  // executor use the system time.
  bridge.action_executor = std::make_shared<ActionExecutor>(ActionExecutorDeps{
      deps.pairing_service, deps.session_manager, deps.settings_service, deps.channel_repo, "acp", nullptr});
  if (deps.message_service) {
    bridge.message_service = deps.message_service;
  } else {
    bridge.message_service = std::make_shared<ChannelMessageService>(
        ChannelMessageServiceDeps{deps.user_id, deps.conversation_service, deps.task_manager,
                                  deps.settings_service, deps.default_model, deps.session_manager});
  }
  // Copied into the orchestrator and the cron delivery below, so every field must be set before
  // the first copy. The copies share one pending media store.
  RelayDeps relay;
  relay.sender = deps.sender;
  relay.pending_media = bridge.pending_media;
  relay.clock = deps.clock;
  relay.notice_delay = deps.notice_delay;
  relay.retry_clock = deps.retry_clock;
  relay.stored_reply = deps.stored_reply;
  relay.open_replies = deps.open_replies;
  relay.user_bound = bound_users_of(deps.channel_repo);
  relay.conversation_there = deps.conversation_there;
  relay.outbox_tasks = deps.tasks;
  std::shared_ptr<conversation::ConversationRuntimeStateService> state;
  if (deps.conversation_service) state = deps.conversation_service->runtime_state();
  // The callback holds its own share of the state. Without a conversation service it stays unset.
  if (state) relay.turn_claimed = [state](const std::string& id) { return state->is_claimed(id); };
  bridge.orchestrator = std::make_shared<ChannelOrchestrator>(OrchestratorDeps{
      bridge.action_executor, bridge.message_service, deps.session_manager, relay, deps.tasks, deps.intake});
  bridge.cron_delivery =
      std::make_shared<ChannelCronDelivery>(CronDeliveryDeps{relay, deps.tasks, deps.task_manager, state});
  return bridge;
}

void start_channel_bridge(const ChannelBridge& bridge, IncomingReceiver messages, ConfirmReceiver confirms) {
  bridge.tasks->spawn(ChannelOrchestrator::run(bridge.orchestrator, std::move(messages), std::move(confirms)),
                      "channel-orchestrator");
}

}  // namespace mirbex::channel::bridge
