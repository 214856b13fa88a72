/*
 * Sends team events to websocket clients through one shared broadcaster. Each broadcast method
 * turns its payload into JSON and hands it to publish, which wraps it in a named message and marks
 * it with the owner. Payloads for runs and child turns arrive complete from the caller and are
 * logged first; the agent events are built here with the emitter's own team id.
 */
#include "mirbex/team/events.hpp"

#include "log.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::team {

namespace record = common::record;
using api_types::team::TeamChildTurnPayload;
using api_types::team::TeamRunPayload;

TeamEventEmitter::TeamEventEmitter(std::string team_id, std::shared_ptr<realtime::EventBroadcaster> events,
                                   std::optional<std::string> owner_id)
    : team_id_(std::move(team_id)), events_(std::move(events)), owner_id_(std::move(owner_id)) {}

void TeamEventEmitter::publish(std::string_view name, Json data) const {
  auto message = api_types::WebSocketMessage::make(name, std::move(data));
  // Set separately because make takes just the name and the data. The id is copied, not moved, as
  // the emitter goes on to send further messages.
  message.owner_id = owner_id_;
  events_->broadcast(std::move(message));
}

void TeamEventEmitter::broadcast_team_run(std::string_view name, TeamRunPayload payload) const {
  // Only the exact role "lead" is logged as Lead; another text, such as "teammate", is logged as
  // Teammate. This touches the log alone: the payload goes out with its role text unchanged.
  common::log_event(*events_logger(), spdlog::level::debug, "team websocket event emitted",
                    {{"event_name", name},
                     {"team_id", payload.team_id},
                     {"team_run_id", payload.team_run_id},
                     {"target_slot_id", payload.target_slot_id},
                     {"target_role", payload.target_role == "lead" ? "Lead" : "Teammate"},
                     {"status", debug_name(payload.status)},
                     {"active_child_count", payload.active_child_count},
                     {"pending_wake_count", payload.pending_wake_count},
                     {"starting_child_count", payload.starting_child_count}});
  publish(name, record::write_json(payload));
}

void TeamEventEmitter::broadcast_child_turn(std::string_view name, TeamChildTurnPayload payload) const {
  // The role is shown by the same rule as for runs, and the payload is again sent as it came.
  common::log_event(*events_logger(), spdlog::level::debug, "team websocket event emitted",
                    {{"event_name", name},
                     {"team_id", payload.team_id},
                     {"team_run_id", payload.team_run_id},
                     {"slot_id", payload.slot_id},
                     {"role", payload.role == "lead" ? "Lead" : "Teammate"},
                     {"conversation_id", payload.conversation_id},
                     {"turn_id", payload.turn_id},
                     {"status", debug_name(payload.status)}});
  publish(name, record::write_json(payload));
}

void TeamEventEmitter::broadcast_agent_status(std::string_view slot_id, TeammateStatus status) const {
  api_types::team::TeamAgentStatusPayload payload{team_id_, std::string(slot_id),
                                                  std::string(to_string(status))};
  // The status travels as text, so a renamed status text changes what clients receive.
  publish(events::kAgentStatusChanged, record::write_json(payload));
}

void TeamEventEmitter::broadcast_agent_removed(std::string_view slot_id) const {
  api_types::team::TeamAgentRemovedPayload payload{team_id_, std::string(slot_id)};
  publish(events::kAgentRemoved, record::write_json(payload));
}

void TeamEventEmitter::broadcast_agent_renamed(std::string_view slot_id, std::string_view name) const {
  api_types::team::TeamAgentRenamedPayload payload{team_id_, std::string(slot_id), std::string(name)};
  publish(events::kAgentRenamed, record::write_json(payload));
}

void TeamEventEmitter::broadcast_agent_spawned(const TeamAgent& agent) const {
  // No icon is looked up here; nullopt builds the response without one.
  api_types::team::TeamAgentSpawnedPayload payload{team_id_, agent.to_response_with_icon(std::nullopt)};
  publish(events::kAgentSpawned, record::write_json(payload));
}

}  // namespace mirbex::team
