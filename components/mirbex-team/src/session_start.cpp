// Starting a team's session: once per team however many callers race (the
// start lock and the re-check under it), the MCP server bound, every slot
// given its port and token and its agent rebuilt, one loop per slot,
// registration, the drain of old mail, and the phases published.

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/mcp/server.hpp"
#include "mirbex/team/service.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using api_types::team_mcp::TeamMcpPhase;
using spdlog::level::info;
using spdlog::level::warn;

// Callers pass an empty slot_id for phases that concern the whole team. The rebuild loop passes a
// real slot only when attaching that slot's agent fails.
void TeamSessionService::broadcast_mcp_phase(std::string_view team_id, std::string_view slot_id,
                                             TeamMcpPhase phase, std::optional<std::uint16_t> port,
                                             std::optional<std::uint64_t> server_count,
                                             std::optional<std::string> error,
                                             std::optional<std::string> owner_id) const {
  // Without an event bus the phase is dropped, so a session can still start when nothing is there
  // to publish to.
  if (!deps_.events) return;
  api_types::team_mcp::TeamMcpStatusPayload payload;
  payload.team_id = std::string(team_id);
  payload.slot_id = std::string(slot_id);
  payload.phase = phase;
  payload.port = port;
  payload.server_count = server_count;
  payload.error = std::move(error);
  mcp::broadcast_mcp_status(*deps_.events, payload, std::move(owner_id));
}

// Checks ownership, then hands over to ensure_session_inner. Only a row that was read and names
// another user is refused here. A read error or a missing team falls through, because the inner
// method reads the row again when it has to start a session, and it also publishes the LoadFailed
// phase.
asio::awaitable<TeamResult<void>> TeamSessionService::ensure_session(std::string team_id,
                                                                     std::string user_id) {
  TeamResult<void> out;
  std::expected<std::optional<db::TeamRow>, db::DbError> row;
  row = co_await deps_.teams->get_team(team_id);
  if (row && *row && (*row)->user_id != user_id) {
    out = std::unexpected(TeamError::forbidden("team " + team_id + " is not owned by current user"));
    co_return out;
  }
  out = co_await ensure_session_inner(std::move(team_id), false);
  co_return out;
}

namespace {

// The session objects of a loaded team, its MCP server started; the
// server's own error text on failure. `tasks` is the session's background
// work, made and stopped by the service.
std::expected<std::shared_ptr<TeamSession>, std::string> build_session(
    const TeamSessionService& service, Team team, std::string user_id,
    std::shared_ptr<common::async::TaskGroup> tasks) {
  // Checked before anything is built. The caller makes a null task group when there is no
  // executor, so this return also keeps that null group out of a session.
  const auto& deps = service.deps();
  if (!deps.executor) return std::unexpected(std::string("no executor for the team's tasks"));
  auto mailbox = std::make_shared<Mailbox>(deps.teams);
  auto board = std::make_shared<TaskBoard>(deps.teams);
  // The scheduler gets the same mailbox and board that go into the session's parts below, so both
  // work on the same objects.
  auto scheduler =
      std::make_shared<TeammateManager>(team.id, team.agents, mailbox, board, deps.events, user_id);
  auto run_manager = std::make_shared<TeamRunManager>(team.id, scheduler->emitter());
  // The server and the session receive the same token table, so a token entered through one is
  // seen by the other.
  auto tokens = std::make_shared<SlotTokens>();
  mcp::TeamMcpServerDeps server_deps;
  server_deps.slot_tokens = tokens;
  server_deps.team_id = team.id;
  server_deps.scheduler = scheduler;
  server_deps.events = deps.events;
  // The service arrives as a const reference, so shared_from_this() yields a pointer to const and
  // the cast is needed. The service must already be owned by a shared_ptr, or shared_from_this()
  // throws.
  server_deps.service = std::const_pointer_cast<TeamSessionService>(service.shared_from_this());
  server_deps.executor = deps.executor;
  server_deps.owner_id = user_id;
  auto server = mcp::TeamMcpServer::start(std::move(server_deps));
  if (!server) return std::unexpected(std::move(server.error()));
  // Copied because `team` is moved into the first member of Parts, while `.loops`, `.free_turns`
  // and the log line still need the id.
  const std::string team_id = team.id;
  TeamSession::Parts parts{
      .team = std::move(team),
      .user_id = std::move(user_id),
      .mcp = *server,
      .slot_tokens = tokens,
      .mailbox = mailbox,
      .task_board = board,
      .scheduler = scheduler,
      .run_manager = run_manager,
      .loops = std::make_shared<EventLoopRegistry>(deps.executor, team_id),
      .events = deps.events,
      .turn_execution = deps.turn_execution,
      .turn_cancellation = deps.turn_cancellation,
      .projection_store = deps.projection_store,
      .backend_executable = deps.backend_executable,
      .service = std::const_pointer_cast<TeamSessionService>(service.shared_from_this()),
      .worker_tasks = deps.worker_tasks,
      .tasks = std::move(tasks),
      .free_turns =
          std::const_pointer_cast<TeamSessionService>(service.shared_from_this())->free_turns(team_id),
  };
  common::log_event(*session_logger(), info, "TeamSession started",
                    {{"team_id", team_id}, {"port", (*server)->port()}});
  return std::make_shared<TeamSession>(std::move(parts));
}

}  // namespace

// Does the start itself. With skip_leader_rebuild the leader's process is left as it is and only
// its MCP config is written again; the other slots are rebuilt either way.
asio::awaitable<TeamResult<void>> TeamSessionService::ensure_session_inner(std::string team_id,
                                                                           bool skip_leader_rebuild) {
  TeamResult<void> out;
  if (find_session(team_id)) co_return out;
  auto lock = start_lock(team_id);
  // The guard lives in the coroutine's frame, so the lock stays held across each co_await below
  // until the coroutine returns.
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  // Of two racing callers, the second waits above while the first builds and registers. It then
  // finds that session here and returns success without binding a second server.
  if (find_session(team_id)) co_return out;

  std::expected<std::optional<db::TeamRow>, db::DbError> row;
  row = co_await deps_.teams->get_team(team_id);
  if (!row) {
    // No owner is passed with either LoadFailed phase, since the owner is only known once the row
    // has been read.
    broadcast_mcp_phase(team_id, "", TeamMcpPhase::LoadFailed, std::nullopt, std::nullopt,
                        row.error().to_string());
    out = std::unexpected(TeamError(std::move(row.error())));
    co_return out;
  }
  // The outer result tells of a database error, the inner optional of a team that does not exist;
  // the two give different errors.
  if (!*row) {
    broadcast_mcp_phase(team_id, "", TeamMcpPhase::LoadFailed, std::nullopt, std::nullopt,
                        "team not found: " + team_id);
    out = std::unexpected(TeamError::team_not_found(team_id));
    co_return out;
  }
  const std::string user_id = (*row)->user_id;
  auto team = Team::from_row(**row);
  if (!team) {
    out = std::unexpected(std::move(team.error()));
    co_return out;
  }
  // Copied before the team is moved into build_session. The rebuild, the event loops and the drain
  // all walk this list.
  const std::vector<TeamAgent> agents = team->agents;

  auto session_tasks =
      deps_.executor ? std::make_shared<common::async::TaskGroup>(deps_.executor, "team-session") : nullptr;
  auto built = build_session(*this, std::move(*team), user_id, std::move(session_tasks));
  if (!built) {
    const auto error = TeamError::invalid_request(built.error());
    broadcast_mcp_phase(team_id, "", TeamMcpPhase::SessionError, std::nullopt, std::nullopt,
                        error.to_string(), user_id);
    out = std::unexpected(error);
    co_return out;
  }
  std::shared_ptr<TeamSession> session = std::move(*built);
  broadcast_mcp_phase(team_id, "", TeamMcpPhase::SessionInjecting, std::nullopt, std::nullopt, std::nullopt,
                      user_id);

  // Rebuild the slots one after another, in the team's order.
  const auto provisioner = this->provisioner();
  // Counts attached agents only. A team of three whose leader is skipped reports 2 as the server
  // count in SessionReady.
  std::uint64_t rebuilt = 0;
  for (const auto& agent : agents) {
    auto config = session->mcp_stdio_config(agent.slot_id);
    // Failing to write the skipped leader's config is only logged, and the start goes on. A failed
    // attach further down ends it.
    if (skip_leader_rebuild && agent.role == TeammateRole::Lead) {
      TeamResult<void> written;
      written = co_await provisioner.write_team_mcp_runtime_config(agent, std::move(config));
      if (!written) {
        common::log_event(
            *service_logger(), warn, "failed to persist team_mcp_stdio_config for skipped leader",
            {{"team_id", team_id}, {"slot_id", agent.slot_id}, {"error", written.error().to_string()}});
      }
      continue;
    }
    TeamResult<void> attached;
    attached =
        co_await provisioner.attach_agent_process(user_id, agent, std::move(config), deps_.worker_tasks);
    if (!attached) {
      std::string text =
          fmt::format("failed to attach rebuilt agent {}: {}", agent.slot_id, attached.error().to_string());
      broadcast_mcp_phase(team_id, agent.slot_id, TeamMcpPhase::SessionError, std::nullopt, std::nullopt,
                          text, user_id);
      common::log_event(*service_logger(), warn, "warmup failed during rebuild",
                        {{"team_id", team_id},
                         {"slot_id", agent.slot_id},
                         {"conversation_id", agent.conversation_id},
                         {"error", attached.error().to_string()}});
      // The session is not registered yet, so find_session cannot lead anyone to it and it has to
      // be stopped here. The next call then starts over with a new session.
      co_await session->stop();
      out = std::unexpected(TeamError::invalid_request(std::move(text)));
      co_return out;
    }
    ++rebuilt;
  }

  // Loops come before registration: once registered, the session is returned by the check that
  // takes no lock, and such a caller must find its loops already spawned.
  spawn_event_loops(session, agents);
  register_session(session);

  for (const auto& agent : agents) {
    std::optional<std::string> run;
    // Asked again for each slot, because a run may open while this coroutine is suspended. Slots
    // reached after that are skipped.
    run = co_await session->run_manager()->active_run_id();
    if (run) {
      common::log_event(
          *service_logger(), warn, "session restore drain skipped because active team run exists",
          {{"team_id", team_id}, {"slot_id", agent.slot_id}, {"wake_policy", "session_restore_drain"}});
      continue;
    }
    session->notify_agent_for_session_restore_drain(agent.slot_id);
  }
  broadcast_mcp_phase(team_id, "", TeamMcpPhase::SessionReady, std::nullopt, rebuilt, std::nullopt, user_id);
  co_return out;
}

}  // namespace mirbex::team
