#pragma once
// The team session service: the running sessions of teams (at most one per
// team), the owner check before team operations, and stopping a session.
// Created once at start-up, already shared; it holds itself, and sessions
// hold it, only through non-owning handles.
//
//   auto service = TeamSessionService::create({.teams = repo, .events = bus, ...});
//   auto team = co_await service->load_owned_team(team_id, user_id);  // owner check
//   service->register_session(session);   // last step of a successful start
//   co_await service->stop_session(team_id, user_id);
//
// Sessions live only in memory: after a restart no team runs until a
// request starts it. The maps are sharded; no map lock is held across a
// wait: lookups copy the shared session out and release the map at once.
//
// Thread-safe: every call may run on any thread.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/sharded_map.hpp"
#include "mirbex/db/repository/team.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/ports.hpp"
#include "mirbex/team/provisioning.hpp"
#include "mirbex/team/session.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}
namespace mirbex::db {
class IAgentMetadataRepository;
}

namespace mirbex::team {

class TeamSessionService : public std::enable_shared_from_this<TeamSessionService> {
 public:
  struct Deps {
    std::shared_ptr<const db::ITeamRepository> teams;
    std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata;
    std::shared_ptr<const db::IProviderRepository> providers;
    std::shared_ptr<TeamConversationProvisioningPort> provisioning;
    std::shared_ptr<TeamProjectionMessageStore> projection_store;
    std::shared_ptr<realtime::EventBroadcaster> events;
    std::shared_ptr<AgentTurnExecutionPort> turn_execution;
    std::shared_ptr<AgentTurnCancellationPort> turn_cancellation;
    // Handed to every slot as the program of its MCP stdio relay.
    std::filesystem::path backend_executable;
  };

  static std::shared_ptr<TeamSessionService> create(Deps deps);

  const Deps& deps() const { return deps_; }
  // A provisioner over the service's provider repository and provisioning port.
  TeamAgentProvisioner provisioner() const { return {deps_.providers, deps_.provisioning}; }

  // The stored team when `user_id` owns it: "Team not found: {team_id}",
  // Forbidden "team {team_id} is not owned by current user", the database
  // error, or "JSON error: ..." for unreadable stored agents. Reads the
  // stored team only, never the running session.
  boost::asio::awaitable<TeamResult<Team>> load_owned_team(std::string team_id, std::string user_id) const;

  // The running session's owner, scheduler, or the session itself; none
  // when the team is not running.
  std::optional<std::string> get_session_user_id(std::string_view team_id) const;
  std::shared_ptr<TeammateManager> get_session_scheduler(std::string_view team_id) const;
  std::shared_ptr<TeamSession> find_session(std::string_view team_id) const;

  // Enters a started session; false (and nothing changed) when its team
  // already runs one: a running session is never replaced.
  bool register_session(std::shared_ptr<TeamSession> session);

  // Starts the loop of every given slot of a new session, in order (a slot
  // that already has one keeps it).
  void spawn_event_loops(const std::shared_ptr<TeamSession>& session, const std::vector<TeamAgent>& agents);
  // Starts the loop of a slot added to the running session; nothing when the
  // team is not running or the slot already has a loop.
  void register_event_loop(std::string_view team_id, std::string_view slot_id);

  // The session's wakes, found by team id: "Session not found: {team_id}"
  // when the team is not running (the notify only logs).
  boost::asio::awaitable<TeamResult<TeammateRole>> wake_agent_for_team_work(std::string team_id,
                                                                            std::string slot_id,
                                                                            TeamWakeSource source) const;
  void notify_reserved_wake_for_team_work(std::string_view team_id, std::string_view slot_id,
                                          TeammateRole role, TeamWakeSource source) const;
  boost::asio::awaitable<TeamResult<void>> wake_leader_after_recovery_message(std::string team_id,
                                                                              std::string source_slot_id,
                                                                              TeamWakeSource source) const;
  // Fails unless the team runs and has an active team run.
  boost::asio::awaitable<TeamResult<void>> require_active_team_run_for_team_work(std::string team_id) const;

  // Removes the team's running session (no owner check), shuts its loops
  // down and stops it; a team that is not running is left as it is. Stored
  // data, the agents' conversations and processes are not touched.
  void stop_session_unchecked(std::string_view team_id);
  // The owner check, then stop_session_unchecked; stopping a team that is not
  // running succeeds.
  boost::asio::awaitable<TeamResult<void>> stop_session(std::string team_id, std::string user_id);

  // Per-team locks, made on first use and kept for the life of the service:
  // one serialises the starts of a team, the other the read-modify-write of
  // its stored agent list.
  std::shared_ptr<common::async::Mutex> start_lock(std::string_view team_id);
  std::shared_ptr<common::async::Mutex> roster_lock(std::string_view team_id);

 private:
  explicit TeamSessionService(Deps deps);

  struct Hash {
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using LockMap = common::ShardedMap<std::string, std::shared_ptr<common::async::Mutex>, Hash>;
  static std::shared_ptr<common::async::Mutex> lock_of(LockMap& locks, std::string_view team_id);

  Deps deps_;
  common::ShardedMap<std::string, std::shared_ptr<TeamSession>, Hash> sessions_;
  LockMap start_locks_;
  LockMap roster_locks_;
};

}  // namespace mirbex::team
