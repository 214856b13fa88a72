/*
 * Holds the running team sessions by team id and looks after their life from registration to stop.
 * Callers that wake agents or need a scheduler find the session in sessions_ and then work on
 * their own shared pointer to it, outside the map's access. Stopping takes the session out of the
 * map first and winds down its loops and tasks afterwards, so new lookups miss it at once. The
 * locks and free-turn records kept per team are made on first request and dropped through
 * forget_roster_lock.
 */
#include "mirbex/team/service.hpp"

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::team {

// Puts the service under a shared_ptr from the start, which create_team and remove_team need for
// shared_from_this().
std::shared_ptr<TeamSessionService> TeamSessionService::create(Deps deps) {
  return std::shared_ptr<TeamSessionService>(new TeamSessionService(std::move(deps)));
}

// Without an executor there is no task group and tasks_ stays null, which stop() checks for.
TeamSessionService::TeamSessionService(Deps deps) : deps_(std::move(deps)) {
  if (deps_.executor) tasks_ = std::make_shared<common::async::TaskGroup>(deps_.executor, "team-service");
}

// The ownership check for operations made in a user's name. A missing team and a team of another
// user give different errors, and the stored row becomes a Team only after both checks.
boost::asio::awaitable<TeamResult<Team>> TeamSessionService::load_owned_team(std::string team_id,
                                                                             std::string user_id) const {
  auto row = co_await deps_.teams->get_team(team_id);
  if (!row) co_return std::unexpected(TeamError(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::team_not_found(team_id));
  if ((*row)->user_id != user_id) {
    co_return std::unexpected(TeamError::forbidden("team " + team_id + " is not owned by current user"));
  }
  co_return Team::from_row(**row);
}

// The shared pointer is copied inside the map access, so the session stays alive for the caller
// even if it is stopped and erased right afterwards.
std::shared_ptr<TeamSession> TeamSessionService::find_session(std::string_view team_id) const {
  return sessions_.read(team_id, [&](const auto& map) -> std::shared_ptr<TeamSession> {
    auto it = map.find(std::string(team_id));
    return it == map.end() ? nullptr : it->second;
  });
}

std::optional<std::string> TeamSessionService::get_session_user_id(std::string_view team_id) const {
  auto session = find_session(team_id);
  if (!session) return std::nullopt;
  return session->user_id();
}

std::shared_ptr<TeammateManager> TeamSessionService::get_session_scheduler(std::string_view team_id) const {
  auto session = find_session(team_id);
  return session ? session->scheduler() : nullptr;
}

// Returns false if the team already has a session; that one stays in the map and the new one is
// not registered. The id is copied first, because session is moved in the same call that uses the
// id as key.
bool TeamSessionService::register_session(std::shared_ptr<TeamSession> session) {
  const std::string team_id = session->team_id();
  return sessions_.write(team_id,
                         [&](auto& map) { return map.try_emplace(team_id, std::move(session)).second; });
}

// Does not check who owns the team; stop_session does that first. Taking the session out and
// erasing it is one step under the map's write access, so of two concurrent stops only one gets
// the session. The other returns at once, possibly before the first has finished winding down.
boost::asio::awaitable<void> TeamSessionService::stop_session_unchecked(std::string team_id) {
  auto session = sessions_.write(team_id, [&](auto& map) -> std::shared_ptr<TeamSession> {
    auto it = map.find(std::string(team_id));
    if (it == map.end()) return nullptr;
    auto taken = std::move(it->second);
    map.erase(it);
    return taken;
  });
  if (!session) co_return;
  // Loops end before the session's other tasks, and the session itself comes last. The first two
  // waits are given a limit and their results are dropped, so the stop goes on whatever they
  // report.
  if (session->loops()) (void)co_await session->loops()->stop(kSessionStopLimit);
  if (session->tasks()) (void)co_await session->tasks()->shutdown(kSessionStopLimit);
  co_await session->stop();
}

// The ids are collected first because each stop writes to the map being read and suspends, which
// cannot be done from inside the callback. A session stopped meanwhile by someone else is simply
// not found.
boost::asio::awaitable<void> TeamSessionService::stop_all_sessions() {
  std::vector<std::string> running;
  sessions_.read_all([&](const auto& map) {
    for (const auto& [team_id, session] : map) running.push_back(team_id);
  });
  for (auto& team_id : running) co_await stop_session_unchecked(std::move(team_id));
}

// Sessions go first, the service's own tasks after them.
boost::asio::awaitable<void> TeamSessionService::stop() {
  co_await stop_all_sessions();
  if (tasks_) (void)co_await tasks_->shutdown(kSessionStopLimit);
}

// Starts one loop per given agent. The session must already have its loops object, which
// stop_session_unchecked allows to be absent.
void TeamSessionService::spawn_event_loops(const std::shared_ptr<TeamSession>& session,
                                           const std::vector<TeamAgent>& agents) {
  for (const auto& agent : agents) {
    auto context = session->loop_context(agent.slot_id);
    context.session = session;
    session->loops()->spawn(agent.slot_id, std::move(context));
  }
}

// Adds a loop for one agent to a session that is already running; without a session it does
// nothing.
void TeamSessionService::register_event_loop(std::string_view team_id, std::string_view slot_id) {
  // Under the session's map entry: a stop of the same team waits for the
  // registration and then shuts the new loop down with the others.
  sessions_.read(team_id, [&](const auto& map) {
    auto it = map.find(std::string(team_id));
    if (it == map.end()) return;
    const auto& session = it->second;
    auto context = session->loop_context(std::string(slot_id));
    context.session = session;
    // The log line is written only when spawn reports true, so a declined spawn leaves no
    // "registered" entry.
    if (session->loops()->spawn(std::string(slot_id), std::move(context))) {
      common::log_event(*service_logger(), spdlog::level::info, "agent event loop registered",
                        {{"team_id", team_id}, {"slot_id", slot_id}});
    }
  });
}

boost::asio::awaitable<TeamResult<TeammateRole>> TeamSessionService::wake_agent_for_team_work(
    std::string team_id, std::string slot_id, TeamWakeSource source) const {
  auto session = find_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return co_await session->wake_agent_for_team_work(std::move(slot_id), source);
}

// Returns nothing, so a missing session cannot be reported to the caller; it is logged as a
// warning and the notice is dropped.
void TeamSessionService::notify_reserved_wake_for_team_work(std::string_view team_id,
                                                            std::string_view slot_id, TeammateRole role,
                                                            TeamWakeSource source) const {
  auto session = find_session(team_id);
  if (!session) {
    common::log_event(*service_logger(), spdlog::level::warn,
                      "reserved wake notify skipped because session is missing",
                      {{"team_id", team_id},
                       {"slot_id", slot_id},
                       {"target_role", debug_name(role)},
                       {"wake_source", to_string(source)}});
    return;
  }
  session->notify_reserved_wake_for_team_work(slot_id, role, source);
}

boost::asio::awaitable<TeamResult<void>> TeamSessionService::wake_leader_after_recovery_message(
    std::string team_id, std::string source_slot_id, TeamWakeSource source) const {
  auto session = find_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return co_await session->wake_leader_after_recovery_message(std::move(source_slot_id), source);
}

// Tells two refusals apart: no session at all, and a session whose run manager has no active run.
// Success says only that a run was active at the time of asking.
boost::asio::awaitable<TeamResult<void>> TeamSessionService::require_active_team_run_for_team_work(
    std::string team_id) const {
  auto session = find_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  auto run = co_await session->run_manager()->active_run_id();
  if (!run) co_return std::unexpected(TeamError::invalid_request("no active team run for run-scoped wake"));
  co_return TeamResult<void>{};
}

// The ownership check comes first, so a refused user leaves the session running. It gets a copy of
// team_id, as the stop still needs the id.
boost::asio::awaitable<TeamResult<void>> TeamSessionService::stop_session(std::string team_id,
                                                                          std::string user_id) {
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  co_await stop_session_unchecked(std::move(team_id));
  co_return TeamResult<void>{};
}

// Finds or makes the team's mutex under the map's write access, so two first callers get the same
// one. Made outside it, they could each lock a mutex of their own and exclude nobody.
std::shared_ptr<common::async::Mutex> TeamSessionService::lock_of(LockMap& locks, std::string_view team_id) {
  return locks.write(team_id, [&](auto& map) {
    auto& lock = map[std::string(team_id)];
    if (!lock) lock = std::make_shared<common::async::Mutex>();
    return lock;
  });
}

// Start and roster locks live in separate maps, so holding one does not block the other for the
// same team.
std::shared_ptr<common::async::Mutex> TeamSessionService::start_lock(std::string_view team_id) {
  return lock_of(start_locks_, team_id);
}

std::shared_ptr<common::async::Mutex> TeamSessionService::roster_lock(std::string_view team_id) {
  return lock_of(roster_locks_, team_id);
}

// Whoever still holds the old mutex keeps it alive, but the next roster_lock call makes a new one
// that does not exclude them. It therefore belongs after the team's removal, where remove_team
// calls it.
void TeamSessionService::forget_roster_lock(std::string_view team_id) {
  roster_locks_.write(team_id, [&](auto& map) { map.erase(std::string(team_id)); });
  free_turns_.write(team_id, [&](auto& map) { map.erase(std::string(team_id)); });
}

// Senders for one team must share the same object for their deliveries to be seen together, so it
// is made once and handed out from the map.
std::shared_ptr<FreeTurns> TeamSessionService::free_turns(std::string_view team_id) {
  return free_turns_.write(team_id, [&](auto& map) {
    auto& turns = map[std::string(team_id)];
    if (!turns) turns = std::make_shared<FreeTurns>();
    return turns;
  });
}

}  // namespace mirbex::team
