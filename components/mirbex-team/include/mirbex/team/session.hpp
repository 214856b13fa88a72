#pragma once
// One running team: its parts (scheduler, run manager, mailbox, task board),
// its team MCP endpoint with the token issued to each slot, and the handles
// its loops and turns use. Built once by the session start and never changed
// after; shared by the service's session map, the slot loops, the turns and
// the MCP server, and valid until the last of them lets go.
//
// Slot tokens: each slot gets its own token, made on the first request for
// that slot and kept for the life of the session, so an agent can
// authenticate only as its own slot. A token is checked in constant time.
//
// Thread-safe: every call may run on any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/sharded_map.hpp"
#include "mirbex/team/event_loop.hpp"
#include "mirbex/team/free_turns.hpp"
#include "mirbex/team/mailbox.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/ports.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/task_board.hpp"
#include "mirbex/team/team_run.hpp"
#include "mirbex/team/types.hpp"
#include "mirbex/team/wake.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}
namespace mirbex::ai_agent {
class IWorkerTaskManager;
}
namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::team {

class TeamSessionService;
struct SpawnAgentRequest;

// The tokens issued to the slots of one session.
class SlotTokens {
 public:
  // The slot's token; a new one (a version-7 UUID) on the first call for it.
  std::string issue(std::string_view slot_id);
  // True when `token` is the one issued to `slot_id` (constant time in the
  // token's content); false for a slot without a token.
  bool verify(std::string_view slot_id, std::string_view token) const;

 private:
  struct Hash {
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  common::ShardedMap<std::string, std::string, Hash> tokens_;
};

// The session's local MCP endpoint as the session sees it: where it listens
// and how to stop it. The team MCP server implements it.
class TeamMcpEndpoint {
 public:
  virtual ~TeamMcpEndpoint() = default;
  virtual std::uint16_t port() const = 0;
  // Stops accepting and ends the open connections; returns once they have
  // ended (or a time limit passed); the port is released. Cannot fail.
  virtual boost::asio::awaitable<void> stop() = 0;
};

class TeamSession {
 public:
  // What the session start hands over.
  struct Parts {
    Team team;
    std::string user_id;  // the team's owner
    std::shared_ptr<TeamMcpEndpoint> mcp;
    std::shared_ptr<SlotTokens> slot_tokens;  // shared with the MCP server
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<TaskBoard> task_board;
    std::shared_ptr<TeammateManager> scheduler;
    std::shared_ptr<TeamRunManager> run_manager;
    std::shared_ptr<EventLoopRegistry> loops;
    std::shared_ptr<realtime::EventBroadcaster> events;
    std::shared_ptr<AgentTurnExecutionPort> turn_execution;
    std::shared_ptr<AgentTurnCancellationPort> turn_cancellation;
    std::shared_ptr<TeamProjectionMessageStore> projection_store;
    std::filesystem::path backend_executable;
    std::weak_ptr<TeamSessionService> service;
    std::shared_ptr<ai_agent::IWorkerTaskManager> worker_tasks;
    // The session's background work (the attach of spawned slots); its
    // tasks end when the session is dropped.
    std::shared_ptr<common::async::TaskGroup> tasks;
    // What the slots' loops pause on after a failed turn (none: the real
    // clock); tests step it by hand.
    std::shared_ptr<common::async::Clock> loop_clock;
    // Where the slots' turns outside a run meet the user's messages on
    // their way (none: they do not meet).
    std::shared_ptr<FreeTurns> free_turns;
  };

  explicit TeamSession(Parts parts);

  const std::string& team_id() const { return parts_.team.id; }
  const Team& team() const { return parts_.team; }
  const std::string& user_id() const { return parts_.user_id; }
  const std::shared_ptr<TeamMcpEndpoint>& mcp() const { return parts_.mcp; }
  const std::shared_ptr<FreeTurns>& free_turns() const { return parts_.free_turns; }
  const std::shared_ptr<SlotTokens>& slot_tokens() const { return parts_.slot_tokens; }
  const std::shared_ptr<Mailbox>& mailbox() const { return parts_.mailbox; }
  const std::shared_ptr<TaskBoard>& task_board() const { return parts_.task_board; }
  const std::shared_ptr<TeammateManager>& scheduler() const { return parts_.scheduler; }
  const std::shared_ptr<TeamRunManager>& run_manager() const { return parts_.run_manager; }
  const std::shared_ptr<EventLoopRegistry>& loops() const { return parts_.loops; }
  const std::shared_ptr<realtime::EventBroadcaster>& events() const { return parts_.events; }
  const std::shared_ptr<AgentTurnExecutionPort>& turn_execution() const { return parts_.turn_execution; }
  const std::shared_ptr<AgentTurnCancellationPort>& turn_cancellation() const {
    return parts_.turn_cancellation;
  }
  const std::shared_ptr<TeamProjectionMessageStore>& projection_store() const {
    return parts_.projection_store;
  }
  const std::filesystem::path& backend_executable() const { return parts_.backend_executable; }
  const std::shared_ptr<ai_agent::IWorkerTaskManager>& worker_tasks() const { return parts_.worker_tasks; }
  const std::shared_ptr<common::async::TaskGroup>& tasks() const { return parts_.tasks; }
  // Empty once the service is gone.
  std::shared_ptr<TeamSessionService> service() const { return parts_.service.lock(); }

  // What the slot's agent needs to reach this session's MCP endpoint: the
  // endpoint's port, the slot's token (issued now when it has none), the
  // backend executable as text (ill-formed UTF-8 replaced), the team id and
  // the slot id as given (not checked against the team's slots).
  api_types::team_mcp::TeamMcpStdioConfig mcp_stdio_config(std::string_view slot_id) const;

  // Logs "TeamSession stopping" and stops the MCP endpoint, awaiting its
  // end. Loops and agent processes are left alone.
  boost::asio::awaitable<void> stop() const;

  // The loop context of one slot of this session.
  AgentLoopContext loop_context(std::string slot_id) const;

  // What a wake of the slot amounts to: its unread mail (left unread), the
  // task board, the wake payload, and in front of it the role's system
  // prompt while the slot's first-turn mark is set (the mark is only read
  // here; a turn that runs with it uses it up).
  boost::asio::awaitable<TeamResult<WakeInput>> compute_wake_input(std::string slot_id) const;
  // Mirrors the messages (except the user's own) into the conversation, once
  // each; a failure is logged and the next message goes on.
  boost::asio::awaitable<void> mirror_unread_to_conversation(std::string conversation_id,
                                                             std::vector<MailboxMessage> messages) const;
  // The agent types the lead may spawn, for its first prompt: the catalogue's
  // team-capable rows, then the five default backends not listed.
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> available_agent_types() const;

  // Team-work wakes. Every wake is first queued in the active team run
  // ("Invalid request: no active team run for run-scoped wake" without one),
  // then the slot's loop is signalled; a slot without a loop keeps the wake
  // queued. The slot's role comes back.
  boost::asio::awaitable<TeamResult<TeammateRole>> reserve_wake_for_team_work(std::string slot_id,
                                                                              TeamWakeSource source) const;
  void notify_reserved_wake_for_team_work(std::string_view slot_id, TeammateRole role,
                                          TeamWakeSource source) const;
  boost::asio::awaitable<TeamResult<TeammateRole>> wake_agent_for_team_work(std::string slot_id,
                                                                            TeamWakeSource source) const;
  // True when the wake was queued; a failure is logged, never returned.
  boost::asio::awaitable<bool> wake_for_queued_user_message(std::string slot_id, TeamWakeSource source) const;
  // Wakes the lead after a recovery message was left in its mailbox; without
  // an active run the message waits for the lead's next turn.
  boost::asio::awaitable<TeamResult<void>> wake_leader_after_recovery_message(std::string source_slot_id,
                                                                              TeamWakeSource source) const;
  // Signals the slot's loop once when it has one.
  void notify_agent_for_session_restore_drain(std::string_view slot_id) const;

  // ---- the user's side of a team run (session_runs.cpp)

  // Cancels the current run: the first request marks it cancelling, drops
  // its queued wakes, marks every unread mailbox row read and cancels each
  // running agent turn; a request while it is still cancelling settles it at
  // once.
  boost::asio::awaitable<TeamResult<void>> cancel_run(std::string team_run_id,
                                                      std::optional<std::string> target_slot_id,
                                                      std::optional<std::string> reason) const;
  // Stops one slot's turn inside the run; for a teammate the lead is told.
  boost::asio::awaitable<TeamResult<void>> cancel_child_turn(std::string team_run_id, std::string slot_id,
                                                             std::optional<std::string> reason) const;
  // The lead's notice that the slot's turn was interrupted, and its wake;
  // nothing without a lead.
  boost::asio::awaitable<TeamResult<void>> notify_leader_child_interrupted(
      std::string slot_id, std::optional<std::string> reason) const;
  // A user's message to the lead, or to one slot: accepted into a team run,
  // written to the mailbox, shown in the target's conversation, the target
  // woken (queued_without_wake when that failed).
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> send_message(
      std::string content, std::optional<std::vector<std::string>> files) const;
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> send_message_to_agent(
      std::string slot_id, std::string content, std::optional<std::vector<std::string>> files) const;

  // ---- the roster of the running team ----

  // The lead's spawn: checks (caller is the lead, a name free after
  // normalisation, a team-capable backend, a live service), the slot stored
  // under the roster lock, scheduled, greeted and its first wake reserved in
  // the active run; then its runtime is attached by a task of the session
  // (its loop registered before the reserved wake is signalled). A failed
  // attach tells the lead and drops the reserved wake so the run can settle.
  boost::asio::awaitable<TeamResult<TeamAgent>> spawn_agent(std::string caller_slot_id,
                                                            SpawnAgentRequest request) const;
  // A slot added through the routes joins the running team: scheduled,
  // greeted, announced to the lead; its runtime attached (team MCP
  // settings, process) and its loop started by a task of the session, the
  // welcome wake given once the loop is there. Failures are logged.
  boost::asio::awaitable<void> add_agent(TeamAgent agent) const;
  // Detaches a slot: its share of the run purged, its loop removed, the
  // scheduler told, its agent task killed. The slot as the scheduler knew
  // it (none when it did not).
  boost::asio::awaitable<TeamResult<std::optional<TeamAgent>>> remove_agent(std::string slot_id) const;
  // Mails the notice to the lead from "user" and wakes the lead when a run
  // is active; failures are logged.
  boost::asio::awaitable<void> notify_leader_roster_change(std::string notice) const;
  boost::asio::awaitable<TeamResult<void>> notify_leader_spawn_attach_failed(std::string slot_id,
                                                                             std::string error) const;

  // Shutdown requests the lead sent in the current run and no answer has
  // consumed yet: an approval removes only a slot that has one.
  void record_shutdown_request(std::string slot_id, std::string team_run_id) const;
  // True (and the request consumed) when the slot has one for this run.
  bool take_shutdown_request(std::string_view slot_id, std::string_view team_run_id) const;

 private:
  Parts parts_;
  mutable std::mutex shutdown_mutex_;
  mutable std::map<std::string, std::string, std::less<>> shutdown_requests_;  // slot id -> run id
};

}  // namespace mirbex::team
