/*
 * Relays the events of a cron turn to a chat channel. relay_turn settles the target platform and
 * chat, fills an AgentTurn from the task manager and runtime state where these are set, then
 * spawns a coroutine that runs the stream relay, so the caller does not wait for delivery.
 */
#include "mirbex/channel/bridge/cron_delivery.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "bridge/log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// Parameters are taken by value because the spawned coroutine outlives relay_turn's locals; its
// frame owns them.
boost::asio::awaitable<void> cron_relay_task(RelayConfig config, RelayDeps deps, AgentTurn turn) {
  ChannelStreamRelay relay(std::move(config), std::move(deps));
  co_await std::move(relay).run(std::move(turn));
}

}  // namespace

void ChannelCronDelivery::relay_turn(std::string conversation_id, std::optional<std::string> source,
                                     std::optional<std::string> chat_id, ai_agent::EventReceiver events) {
  // Without a chat there is nowhere to deliver, so the turn is dropped without a log line.
  if (!chat_id) return;
  // A missing source and an unrecognised one both give nullopt; only the logged fields differ.
  const auto platform = source ? plugin_type_from_str(*source) : std::nullopt;
  if (!platform) {
    if (source) {
      log_event(*cron_delivery_logger(), spdlog::level::warn, "cron channel relay skipped: unknown source",
                {{"conversation_id", conversation_id}, {"source", *source}});
    } else {
      log_event(*cron_delivery_logger(), spdlog::level::warn, "cron channel relay skipped: unknown source",
                {{"conversation_id", conversation_id}});
    }
    return;
  }
  RelayConfig config{std::string(to_string(*platform)), *chat_id, kCronEditThrottleMs, *platform};
  log_event(*cron_delivery_logger(), spdlog::level::info, "relaying cron turn to channel",
            {{"conversation_id", conversation_id}, {"platform", config.plugin_id}});
  AgentTurn turn;
  turn.conversation_id = conversation_id;
  turn.events = std::move(events);
  // Without a task manager or a matching task, the workspace keeps its default.
  if (deps_.task_manager) {
    if (auto task = deps_.task_manager->get_task(conversation_id)) turn.workspace = task->workspace();
  }
  // Copied so that a turn_claimed set below stays with this turn and leaves deps_.relay unchanged.
  RelayDeps relay = deps_.relay;
  if (deps_.runtime_state) {
    turn.turn_events = deps_.runtime_state->events().subscribe_to(conversation_id);
    turn.late_watch = true;
    // The send was accepted before this call: a turn no longer claimed has
    // ended already (its events are still in the receiver).
    if (!relay.turn_claimed) {
      // Captures the state pointer rather than `this`, so the check does not depend on this
      // object's lifetime.
      relay.turn_claimed = [state = deps_.runtime_state](const std::string& id) {
        return state->is_claimed(id);
      };
    }
  }
  deps_.tasks->spawn(cron_relay_task(std::move(config), std::move(relay), std::move(turn)),
                     "channel-cron-relay");
}

}  // namespace mirbex::channel::bridge
