#pragma once
// The live events of one team, published on the event bus.
//
// The one table of team.* events:
//
//   "team.runAccepted"        TeamRunPayload        a user message opens a run
//   "team.runStarted"         TeamRunPayload        the run's first agent turn started
//   "team.runUpdated"         TeamRunPayload        any change that leaves the run open
//   "team.runCompleted"       TeamRunPayload        the run settled with nothing left
//   "team.runCancelled"       TeamRunPayload        a cancelling run settled, or a forced settle
//   "team.runFailed"          TeamRunPayload        an agent turn of the run failed
//   "team.childTurnStarted"   TeamChildTurnPayload  an agent turn started inside the run
//   "team.childTurnCompleted" TeamChildTurnPayload  an agent turn ended (completed or failed)
//   "team.childTurnCancelled" TeamChildTurnPayload  an agent turn was cancelled
//   "team.agentStatusChanged" TeamAgentStatusPayload   a slot's status was set
//   "team.agentRemoved"       TeamAgentRemovedPayload  a slot left the team
//   "team.agentRenamed"       TeamAgentRenamedPayload  a slot was renamed
//   "team.agentSpawned"       TeamAgentSpawnedPayload  a slot joined the team
//   "team.teammateMessage"    (message_projection.hpp) a team message was projected
//
// Payload keys come out in ascending byte order. Every event carries the
// team owner's id, so that in normal mode only the owner's sockets get it.
// Publishing never fails and never waits.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/team.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team {

namespace events {
inline constexpr std::string_view kRunAccepted = "team.runAccepted";
inline constexpr std::string_view kRunStarted = "team.runStarted";
inline constexpr std::string_view kRunUpdated = "team.runUpdated";
inline constexpr std::string_view kRunCompleted = "team.runCompleted";
inline constexpr std::string_view kRunCancelled = "team.runCancelled";
inline constexpr std::string_view kRunFailed = "team.runFailed";
inline constexpr std::string_view kChildTurnStarted = "team.childTurnStarted";
inline constexpr std::string_view kChildTurnCompleted = "team.childTurnCompleted";
inline constexpr std::string_view kChildTurnCancelled = "team.childTurnCancelled";
inline constexpr std::string_view kAgentStatusChanged = "team.agentStatusChanged";
inline constexpr std::string_view kAgentRemoved = "team.agentRemoved";
inline constexpr std::string_view kAgentRenamed = "team.agentRenamed";
inline constexpr std::string_view kAgentSpawned = "team.agentSpawned";
inline constexpr std::string_view kTeammateMessage = "team.teammateMessage";
}  // namespace events

class TeamEventEmitter {
 public:
  // `owner_id`: the user the team belongs to (none: every socket).
  TeamEventEmitter(std::string team_id, std::shared_ptr<realtime::EventBroadcaster> events,
                   std::optional<std::string> owner_id);

  const std::string& team_id() const { return team_id_; }
  const std::optional<std::string>& owner_id() const { return owner_id_; }

  void broadcast_team_run(std::string_view name, api_types::team::TeamRunPayload payload) const;
  void broadcast_child_turn(std::string_view name, api_types::team::TeamChildTurnPayload payload) const;
  void broadcast_agent_status(std::string_view slot_id, TeammateStatus status) const;
  void broadcast_agent_removed(std::string_view slot_id) const;
  void broadcast_agent_renamed(std::string_view slot_id, std::string_view name) const;
  void broadcast_agent_spawned(const TeamAgent& agent) const;

  // Any other event of the team, with the owner set.
  void publish(std::string_view name, Json data) const;

 private:
  std::string team_id_;
  std::shared_ptr<realtime::EventBroadcaster> events_;
  std::optional<std::string> owner_id_;
};

}  // namespace mirbex::team
