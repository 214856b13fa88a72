#include "mirbex/channel/bridge/bridge.hpp"

#include <utility>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/interfaces.hpp"

namespace mirbex::channel::bridge {

ChannelBridge build_channel_bridge(ChannelBridgeDeps deps) {
  ChannelBridge bridge;
  bridge.tasks = deps.tasks;
  bridge.pending_media = std::make_shared<PendingMediaStore>();
  bridge.action_executor = std::make_shared<ActionExecutor>(ActionExecutorDeps{
      deps.pairing_service, deps.session_manager, deps.settings_service, deps.channel_repo, "acp", nullptr});
  if (deps.message_service) {
    bridge.message_service = deps.message_service;
  } else {
    bridge.message_service = std::make_shared<ChannelMessageService>(
        ChannelMessageServiceDeps{deps.user_id, deps.conversation_service, deps.task_manager,
                                  deps.settings_service, deps.default_model});
  }
  RelayDeps relay;
  relay.sender = deps.sender;
  relay.pending_media = bridge.pending_media;
  relay.clock = deps.clock;
  relay.notice_delay = deps.notice_delay;
  relay.retry_clock = deps.retry_clock;
  relay.stored_reply = deps.stored_reply;
  relay.open_replies = deps.open_replies;
  relay.outbox_tasks = deps.tasks;
  std::shared_ptr<conversation::ConversationRuntimeStateService> state;
  if (deps.conversation_service) state = deps.conversation_service->runtime_state();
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
