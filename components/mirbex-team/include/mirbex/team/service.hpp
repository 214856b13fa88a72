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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/team.hpp"
#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/sharded_map.hpp"
#include "mirbex/db/models/agent_metadata.hpp"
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
namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::team {

// What the spawn tool asks a running session for.
struct SpawnAgentRequest {
  std::string name;
  std::optional<std::string> agent_type;  // absent or blank: the caller's backend
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> model;  // absent or empty: the backend's default model
};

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
    std::shared_ptr<TeamConversationLookupPort> lookup;
    // Handed to every slot as the program of its MCP stdio relay.
    std::filesystem::path backend_executable;
    // Builds, stops and warms up the slots' agent tasks; also counts their
    // confirmations and switches their modes. None: no slot has a live agent.
    std::shared_ptr<ai_agent::IWorkerTaskManager> worker_tasks;
    // Where the sessions' MCP servers and the service's background work
    // run (the shared runtime); needed to start sessions.
    boost::asio::any_io_executor executor;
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

  // ---- teams as clients see them (service_teams.cpp)

  // The agent catalogue as icons are resolved from it, read once for any
  // number of records: no catalogue, its rows in catalogue order, or the
  // read's error (every lookup in it fails with it).
  struct IconCatalogue {
    bool present = false;
    TeamResult<std::vector<db::AgentMetadataRow>> rows;
  };
  boost::asio::awaitable<IconCatalogue> load_icon_catalogue() const;

  // The team's record, one agent record per slot in order; the first slot
  // that fails fails the whole record. Slot statuses are the stored ones.
  boost::asio::awaitable<TeamResult<api_types::team::TeamResponse>> build_team_response(Team team) const;
  TeamResult<api_types::team::TeamResponse> build_team_response(Team team, const IconCatalogue& icons) const;
  // The icon (the custom agent's catalogue row, the backend's built-in row,
  // for "acp" the model's built-in row: the first with an icon), and the
  // confirmations the slot's live agent waits on.
  boost::asio::awaitable<TeamResult<api_types::team::TeamAgentResponse>> build_agent_response(
      TeamAgent agent) const;
  TeamResult<api_types::team::TeamAgentResponse> build_agent_response(TeamAgent agent,
                                                                      const IconCatalogue& icons) const;
  static TeamResult<std::optional<std::string>> resolve_agent_icon(const TeamAgent& agent,
                                                                   const IconCatalogue& icons);
  std::uint64_t pending_confirmation_count(std::string_view conversation_id) const;

  // The list events, each followed by "team.listChanged" with its action
  // ("created", "removed", "renamed"); `owner_id` gets them in normal mode.
  void broadcast_team_created(std::string_view team_id, std::string_view name,
                              std::string_view owner_id) const;
  void broadcast_team_removed(std::string_view team_id, std::string_view owner_id) const;
  void broadcast_team_renamed(std::string_view team_id, std::string_view name,
                              std::string_view owner_id) const;
  void broadcast_team_list_changed(std::string_view team_id, std::string_view action,
                                   std::string_view owner_id) const;

  // Creates the team (every slot's conversation provisioned in order, the
  // first slot the lead), announces it and starts its session once; a
  // session that does not start is only logged. `skip_leader_rebuild`: the
  // lead's agent is left running (the guide's creation is called by it).
  boost::asio::awaitable<TeamResult<api_types::team::TeamResponse>> create_team(
      std::string user_id, api_types::team::CreateTeamRequest request, bool skip_leader_rebuild = true);
  // The owner check, the session stopped, then under the roster lock: the
  // agents killed (at most 3 s, a stop may cut it), then run whole: their conversations deleted, any other
  // conversation that names the team taken out of it as the start's sweep
  // does, then the mailbox, the tasks and the row. Publishes nothing (the route announces a removal).
  boost::asio::awaitable<TeamResult<void>> remove_team(std::string user_id, std::string team_id);
  // A start's sweep: every conversation that names a team which does not
  // hold it (the team gone, or its list without it: a slot whose store an
  // older version or a killed process cut short) leaves the team. Only a
  // teammate's that holds no message is deleted; one whose binding says
  // "lead" (it may be the user's own conversation that a team adopted) or
  // that holds messages is released from the team, its messages kept. Each
  // team is looked at under its roster lock. Reads the team-bound
  // conversations only, and the messages of none but the strays. The number
  // deleted or released.
  boost::asio::awaitable<TeamResult<std::size_t>> remove_stray_conversations();
  // Starts the session of every team one of whose slots had its turn cut by
  // a stop or a crash (turn_was_cut), so that the slot's loop takes up its
  // mail, still unread, and its next turn continues the cut one; the number
  // of teams started. A team that cannot start is logged and left to the
  // next message, which starts it.
  boost::asio::awaitable<TeamResult<std::size_t>> start_teams_with_cut_turns();
  // Switches every slot's live agent and stores the mode as each slot
  // conversation's "session_mode"; only the owner check can fail.
  boost::asio::awaitable<TeamResult<void>> set_session_mode(std::string team_id, std::string user_id,
                                                            std::string mode);

  // ---- the running side (the session started first when it is not running)

  boost::asio::awaitable<TeamResult<void>> cancel_run(std::string team_id, std::string team_run_id,
                                                      api_types::team::CancelTeamRunRequest request);
  boost::asio::awaitable<TeamResult<void>> cancel_child_turn(std::string user_id, std::string team_id,
                                                             std::string team_run_id, std::string slot_id,
                                                             std::optional<std::string> reason);
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> send_message(
      std::string user_id, std::string team_id, std::string content,
      std::optional<std::vector<std::string>> files);
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> send_message_to_agent(
      std::string user_id, std::string team_id, std::string slot_id, std::string content,
      std::optional<std::vector<std::string>> files);
  // The team running, started now when it is not.
  boost::asio::awaitable<TeamResult<std::shared_ptr<TeamSession>>> running_session(std::string team_id,
                                                                                   bool skip_leader_rebuild);

  // The conversation's team binding through the lookup port: none for an
  // unknown conversation.
  boost::asio::awaitable<TeamResult<std::optional<TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) const;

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

  // How long stopping a session waits for each of its parts (its loops, its
  // background work, its MCP server) to end.
  static constexpr std::chrono::steady_clock::duration kSessionStopLimit = std::chrono::seconds(5);

  // Removes the team's running session (no owner check), shuts its loops
  // down and stops it, returning once its loops, its background work and
  // its MCP server have ended; a team that is not running is left as it is.
  // Stored data, the agents' conversations and processes are not touched.
  boost::asio::awaitable<void> stop_session_unchecked(std::string team_id);
  // Every running session stopped as stop_session_unchecked stops one.
  boost::asio::awaitable<void> stop_all_sessions();
  // The server's shutdown: every running session stopped, then the
  // service's own background work awaited.
  boost::asio::awaitable<void> stop();
  // The owner check, then stop_session_unchecked; stopping a team that is not
  // running succeeds.
  boost::asio::awaitable<TeamResult<void>> stop_session(std::string team_id, std::string user_id);

  // ---- session start ----

  // The owner check (a team of another user is Forbidden; a missing team is
  // reported by the start), then ensure_session_inner without skipping the
  // lead.
  boost::asio::awaitable<TeamResult<void>> ensure_session(std::string team_id, std::string user_id);
  // Makes sure the team has a running session: at once when it has one;
  // otherwise under the team's start lock (so however many callers race, one
  // starts it): loads the team, builds the session and its MCP server, writes
  // every slot's port and token into its conversation and rebuilds its agent
  // process (a lead only gets the settings when `skip_leader_rebuild`),
  // starts one loop per slot, registers the session, lets idle slots drain
  // old mail, and publishes "team.mcpStatus" phases along the way. A failed
  // start registers nothing and stops its server. No owner check.
  boost::asio::awaitable<TeamResult<void>> ensure_session_inner(std::string team_id,
                                                                bool skip_leader_rebuild);
  // Publishes one "team.mcpStatus" (slot id empty for the whole team) to the
  // owner's sockets; to every socket only without an owner (a team that
  // could not be loaded).
  void broadcast_mcp_phase(std::string_view team_id, std::string_view slot_id,
                           api_types::team_mcp::TeamMcpPhase phase, std::optional<std::uint16_t> port,
                           std::optional<std::uint64_t> server_count, std::optional<std::string> error,
                           std::optional<std::string> owner_id = std::nullopt) const;

  // ---- the roster ----

  // The spawn tool: needs a running session with an active team run, then
  // TeamSession::spawn_agent.
  boost::asio::awaitable<TeamResult<TeamAgent>> spawn_agent_in_session(std::string team_id,
                                                                       std::string caller_slot_id,
                                                                       SpawnAgentRequest request);
  // The catalogue's model for a backend: its "current_model_id", else the
  // first listed model's id; none when there is no such entry or model.
  boost::asio::awaitable<std::optional<std::string>> default_model_for_backend(std::string backend) const;
  // Under the team's roster lock (roster_stores.hpp): provisions the new
  // slot's conversation (a stop may cut it), then appends the slot to the
  // stored agent list, run whole: both stored or neither (a conversation
  // cut short or whose place cannot be written is taken back). A name
  // another stored slot has (compared normalised) is refused here too, so
  // two spawns of one name cannot both be stored.
  boost::asio::awaitable<TeamResult<TeamAgent>> persist_spawned_agent(std::string team_id,
                                                                      NewAgentProvisioning input);
  // Tells the lead that a spawned slot's runtime could not be attached.
  boost::asio::awaitable<TeamResult<void>> notify_leader_spawn_attach_failed(std::string team_id,
                                                                             std::string slot_id,
                                                                             std::string error);
  // The team routes' add: owner check, a new slot and conversation stored
  // under the roster lock as a spawn's are; with a running session the slot joins it (its
  // team MCP settings written and its runtime attached as a spawned one's),
  // is greeted, announced to the lead and started.
  boost::asio::awaitable<TeamResult<TeamAgent>> add_agent(std::string team_id, std::string user_id,
                                                          api_types::team::AddAgentRequest request);
  // Removes a slot from the stored list, then deletes its conversation,
  // under the roster lock (run whole), then from the running session, with a notice to the lead.
  // `user_id`: the caller for the routes (owner check); none for the
  // shutdown handshake, which acts as the running session's owner. The
  // removed slot as it was stored.
  boost::asio::awaitable<TeamResult<TeamAgent>> remove_agent(std::string team_id, std::string slot_id,
                                                             std::optional<std::string> user_id);
  // Stores the new name (unique among the team's agents, compared
  // normalised) and tells the running scheduler.
  boost::asio::awaitable<TeamResult<void>> rename_agent(std::string user_id, std::string team_id,
                                                        std::string slot_id, std::string new_name);
  // The team model list (the guide server's model tool and team_list_models).
  boost::asio::awaitable<Json> list_models_from_db(std::optional<std::string> agent_type) const;
  // Forgets the team's roster lock (the team was removed).
  void forget_roster_lock(std::string_view team_id);

  // Background work of the service (delayed removals); none without an
  // executor.
  const std::shared_ptr<common::async::TaskGroup>& tasks() const { return tasks_; }

  // Per-team locks, made on first use and kept for the life of the service:
  // one serialises the starts of a team, the other the read-modify-write of
  // its stored agent list.
  std::shared_ptr<common::async::Mutex> start_lock(std::string_view team_id);
  std::shared_ptr<common::async::Mutex> roster_lock(std::string_view team_id);
  // Where a team's turns outside a run meet the user's messages on their
  // way (free_turns.hpp): made on first use, kept while the team is.
  std::shared_ptr<FreeTurns> free_turns(std::string_view team_id);

 private:
  explicit TeamSessionService(Deps deps);

  struct Hash {
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using LockMap = common::ShardedMap<std::string, std::shared_ptr<common::async::Mutex>, Hash>;
  static std::shared_ptr<common::async::Mutex> lock_of(LockMap& locks, std::string_view team_id);

  Deps deps_;
  std::shared_ptr<common::async::TaskGroup> tasks_;
  common::ShardedMap<std::string, std::shared_ptr<TeamSession>, Hash> sessions_;
  LockMap start_locks_;
  LockMap roster_locks_;
  common::ShardedMap<std::string, std::shared_ptr<FreeTurns>, Hash> free_turns_;
};

}  // namespace mirbex::team
