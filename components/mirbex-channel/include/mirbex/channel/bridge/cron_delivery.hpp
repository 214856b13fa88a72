#pragma once
// Scheduled-job turns relayed to the chat a job names: one relay task per
// turn (throttle 500 ms on every platform), in the bridge's task group,
// ending with the turn.

#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/conversation/channel_delivery.hpp"
#include "mirbex/conversation/runtime_state.hpp"

namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::channel::bridge {

inline constexpr std::uint64_t kCronEditThrottleMs = 500;

struct CronDeliveryDeps {
  RelayDeps relay;
  std::shared_ptr<common::async::TaskGroup> tasks;
  // The conversation's workspace (its agent task's) and the end of its turn.
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state;
};

class ChannelCronDelivery final : public conversation::ChannelTurnDelivery {
 public:
  explicit ChannelCronDelivery(CronDeliveryDeps deps) : deps_(std::move(deps)) {}

  void relay_turn(std::string conversation_id, std::optional<std::string> source,
                  std::optional<std::string> chat_id, ai_agent::EventReceiver events) override;

 private:
  CronDeliveryDeps deps_;
};

}  // namespace mirbex::channel::bridge
