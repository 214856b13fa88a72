// The team session service's outward face: the team records, the list
// events, creation and removal (what they store is roster_stores.cpp's), the
// session mode, and the user's operations on a running team.

#include <fmt/format.h>

#include <utility>

#include "log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/team/events.hpp"
#include "mirbex/team/limits.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/service.hpp"
#include "mirbex/team/spawn_support.hpp"
#include "roster_stores.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
namespace ateam = api_types::team;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// Built for a single event, so the list events can go out whether or not the team has a running
// session.
TeamEventEmitter list_emitter(std::string_view team_id,
                              const std::shared_ptr<realtime::EventBroadcaster>& events,
                              std::string_view owner_id) {
  return TeamEventEmitter(std::string(team_id), events, std::string(owner_id));
}

void log_broadcast(std::string_view team_id, std::string_view name) {
  common::log_event(*service_logger(), info, "team event broadcast",
                    {{"team_id", team_id}, {"event_name", name}});
}

}  // namespace

// ---- records

namespace {

// The first catalogue row, in catalogue order, matching `pick`; the read's
// error when the catalogue could not be read.
template <typename Pick>
TeamResult<const db::AgentMetadataRow*> first_row(const TeamSessionService::IconCatalogue& icons, Pick pick) {
  // Three outcomes are kept apart: an error when the catalogue could not be read, nullptr when no
  // row matches, and otherwise a pointer into icons, which holds only as long as icons does.
  if (!icons.rows) return std::unexpected(icons.rows.error());
  for (const auto& row : *icons.rows)
    if (pick(row)) return &row;
  return nullptr;
}

// The backend's built-in row (the first by sort order, then name).
TeamResult<const db::AgentMetadataRow*> builtin_for(const TeamSessionService::IconCatalogue& icons,
                                                    const std::string& backend) {
  return first_row(icons, [&](const db::AgentMetadataRow& row) {
    return row.agent_source == "builtin" && row.backend == backend;
  });
}

}  // namespace

// Does not fail by itself: a read error is stored in the result and surfaces when an icon is
// looked up.
asio::awaitable<TeamSessionService::IconCatalogue> TeamSessionService::load_icon_catalogue() const {
  IconCatalogue icons;
  // With no metadata repository present stays false, which resolve_agent_icon takes as "no icon"
  // and not as an error.
  if (!deps_.agent_metadata) co_return icons;
  icons.present = true;
  // The catalogue lists its rows by sort order, then name.
  auto rows = co_await deps_.agent_metadata->list_all();
  if (!rows) {
    icons.rows = std::unexpected(TeamError(std::move(rows.error())));
  } else {
    icons.rows = std::move(*rows);
  }
  co_return icons;
}

// Looks in up to three places and takes the first icon found: the agent's custom row, the built-in
// row of its backend, and for backend "acp" the built-in row whose backend equals the agent's
// model. An agent with backend "acp", model "x" and no custom id is tried as "acp", then as "x".
// Finding nothing is a success with no icon; only an unreadable catalogue is an error.
TeamResult<std::optional<std::string>> TeamSessionService::resolve_agent_icon(const TeamAgent& agent,
                                                                              const IconCatalogue& icons) {
  if (!icons.present) return std::nullopt;
  if (agent.custom_agent_id) {
    auto row =
        first_row(icons, [&](const db::AgentMetadataRow& r) { return r.id == *agent.custom_agent_id; });
    if (!row) return std::unexpected(std::move(row.error()));
    // A custom row that is missing or has no icon is not the end; the search goes on with the
    // backend's row.
    if (*row && (*row)->icon) return (*row)->icon;
  }
  auto builtin = builtin_for(icons, agent.backend);
  if (!builtin) return std::unexpected(std::move(builtin.error()));
  if (*builtin && (*builtin)->icon) return (*builtin)->icon;
  if (agent.backend == "acp") {
    auto by_model = builtin_for(icons, agent.model);
    if (!by_model) return std::unexpected(std::move(by_model.error()));
    if (*by_model && (*by_model)->icon) return (*by_model)->icon;
  }
  return std::nullopt;
}

// Zero can mean that no task manager is set, that the conversation has no live task, or that
// nothing is waiting.
std::uint64_t TeamSessionService::pending_confirmation_count(std::string_view conversation_id) const {
  if (!deps_.worker_tasks) return 0;
  auto task = deps_.worker_tasks->get_task(conversation_id);
  return task ? task->get_confirmations().size() : 0;
}

// Works on a catalogue already loaded, so it needs no suspension and can be called in a loop. An
// icon error fails the response, although a missing icon does not.
TeamResult<ateam::TeamAgentResponse> TeamSessionService::build_agent_response(
    TeamAgent agent, const IconCatalogue& icons) const {
  auto icon = resolve_agent_icon(agent, icons);
  if (!icon) return std::unexpected(std::move(icon.error()));
  auto response = agent.to_response_with_icon(std::move(*icon));
  response.pending_confirmations = pending_confirmation_count(agent.conversation_id);
  return response;
}

// Loads the catalogue for this one agent. For several agents the overload taking icons avoids a
// read apiece.
asio::awaitable<TeamResult<ateam::TeamAgentResponse>> TeamSessionService::build_agent_response(
    TeamAgent agent) const {
  const auto icons = co_await load_icon_catalogue();
  co_return build_agent_response(std::move(agent), icons);
}

// Shares one catalogue among the team's agents and fails as a whole if one agent's response cannot
// be built. The response keeps the agents in the team's order.
TeamResult<ateam::TeamResponse> TeamSessionService::build_team_response(Team team,
                                                                        const IconCatalogue& icons) const {
  ateam::TeamResponse response;
  response.agents.reserve(team.agents.size());
  for (auto& agent : team.agents) {
    auto built = build_agent_response(std::move(agent), icons);
    if (!built) return std::unexpected(std::move(built.error()));
    response.agents.push_back(std::move(*built));
  }
  response.id = std::move(team.id);
  response.name = std::move(team.name);
  response.lead_agent_id = std::move(team.lead_agent_id);
  response.workspace = std::move(team.workspace);
  response.created_at = team.created_at;
  response.updated_at = team.updated_at;
  return response;
}

asio::awaitable<TeamResult<ateam::TeamResponse>> TeamSessionService::build_team_response(Team team) const {
  const auto icons = co_await load_icon_catalogue();
  co_return build_team_response(std::move(team), icons);
}

// ---- list events

void TeamSessionService::broadcast_team_list_changed(std::string_view team_id, std::string_view action,
                                                     std::string_view owner_id) const {
  // Logged here and not through log_broadcast, because this entry also carries the action.
  common::log_event(*service_logger(), info, "team event broadcast",
                    {{"team_id", team_id}, {"event_name", "team.listChanged"}, {"action", action}});
  list_emitter(team_id, deps_.events, owner_id)
      .publish("team.listChanged", Json{{"action", action}, {"team_id", team_id}});
}

// Sends two events in a fixed order: first "team.created" with the name, then the general list
// change, so a listener to either one learns of the new team.
void TeamSessionService::broadcast_team_created(std::string_view team_id, std::string_view name,
                                                std::string_view owner_id) const {
  log_broadcast(team_id, "team.created");
  list_emitter(team_id, deps_.events, owner_id)
      .publish("team.created", Json{{"team_id", team_id}, {"team_name", name}});
  broadcast_team_list_changed(team_id, "created", owner_id);
}

// Carries only the id, and like creation is followed by the general list change.
void TeamSessionService::broadcast_team_removed(std::string_view team_id, std::string_view owner_id) const {
  log_broadcast(team_id, "team.removed");
  list_emitter(team_id, deps_.events, owner_id).publish("team.removed", Json{{"team_id", team_id}});
  broadcast_team_list_changed(team_id, "removed", owner_id);
}

// The name sent is the one passed in; the stored team is not read here, so the caller passes the
// name now in force.
void TeamSessionService::broadcast_team_renamed(std::string_view team_id, std::string_view name,
                                                std::string_view owner_id) const {
  log_broadcast(team_id, "team.renamed");
  list_emitter(team_id, deps_.events, owner_id)
      .publish("team.renamed", Json{{"team_id", team_id}, {"team_name", name}});
  broadcast_team_list_changed(team_id, "renamed", owner_id);
}

// ---- creation and removal (the stored changes are roster_stores.cpp's)

asio::awaitable<TeamResult<ateam::TeamResponse>> TeamSessionService::create_team(
    std::string user_id, ateam::CreateTeamRequest request, bool skip_leader_rebuild) {
  // The request is checked before an id is made or anything is stored, so a refusal up to the
  // model check leaves nothing to undo.
  if (request.agents.empty())
    co_return std::unexpected(TeamError::invalid_field("agents", "at least one agent is required"));
  if (auto fault =
          common::bounds::bounded_count("agents", request.agents.size(), limits::kMaxTeamAgents, "agents"))
    co_return std::unexpected(TeamError::invalid_field(std::move(fault->field), std::move(fault->text)));
  if (auto fault = common::bounds::name_fault("name", request.name))
    co_return std::unexpected(TeamError::invalid_field("name", std::move(*fault)));
  // The field name holds the index counted from zero, so a bad name on the second agent is
  // reported as "agents[1].name".
  for (std::size_t i = 0; i < request.agents.size(); ++i) {
    std::string field = fmt::format("agents[{}].name", i);
    if (auto fault = common::bounds::name_fault(field, request.agents[i].name))
      co_return std::unexpected(TeamError::invalid_field(std::move(field), std::move(*fault)));
  }
  std::optional<std::string> workspace;
  // An empty workspace string is treated like an absent one. A path given is stored in the form
  // the check returns, not as typed.
  if (request.workspace && !request.workspace->empty()) {
    auto checked = spawn_support::validate_create_workspace_path(*request.workspace);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    workspace = std::move(*checked);
  }
  Team team;
  team.id = common::generate_id();
  team.name = request.name;
  team.workspace = workspace;
  // One clock reading serves both fields, so a new team starts with equal times.
  team.created_at = team.updated_at = common::now_ms();

  const auto provisioner = this->provisioner();
  // Before anything is made: an agent that could never run refuses the team.
  for (std::size_t i = 0; i < request.agents.size(); ++i) {
    const auto& input = request.agents[i];
    // An agent that comes with a conversation id is passed over; the model check is for agents
    // whose request names none.
    if (input.conversation_id) continue;
    TeamResult<void> offered;
    offered = co_await provisioner.check_model_offered(fmt::format("agents[{}].model", i), input.backend,
                                                       input.model);
    if (!offered) co_return std::unexpected(std::move(offered.error()));
  }
  // Copied before the team is moved into the step, since the next call needs the id as well.
  const std::string team_id = team.id;
  auto step = roster::new_team(shared_from_this(), user_id, std::move(team), std::move(request.agents));
  TeamResult<Team> stored;
  // The step runs through under_roster for this team id, and the Team it returns replaces the
  // local one, which was moved from.
  stored = co_await roster::under_roster(shared_from_this(), team_id, std::move(step));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  team = std::move(*stored);
  common::log_event(*service_logger(), info, "Team created", {{"team_id", team.id}});

  // Announced only after the team is stored, so the event does not speak of a team whose creation
  // failed.
  broadcast_team_created(team.id, team.name, user_id);
  // The team exists by now, so a session that fails to start is logged and the call still
  // succeeds. Operations such as send_message try to start it again through running_session.
  if (auto started = co_await running_session(team.id, skip_leader_rebuild); !started) {
    common::log_event(*service_logger(), warn, "auto ensure_session after create_team failed",
                      {{"team_id", team.id}, {"error", started.error().to_string()}});
  }
  co_return co_await build_team_response(std::move(team));
}

// The order matters: ownership first, then the session is stopped, then the stored records go, and
// last the team's lock. If the stored removal fails, the error is returned with the session
// already stopped and the lock kept.
asio::awaitable<TeamResult<void>> TeamSessionService::remove_team(std::string user_id, std::string team_id) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  co_await stop_session_unchecked(team_id);
  auto step = roster::removed_team(shared_from_this(), user_id, team_id);
  TeamResult<void> removed;
  removed = co_await roster::under_roster(shared_from_this(), team_id, std::move(step));
  if (!removed) co_return removed;
  // Only after under_roster is done: dropping the lock earlier would let another caller get a
  // fresh mutex while the removal is still running.
  forget_roster_lock(team_id);
  common::log_event(*service_logger(), info, "Team removed", {{"team_id", team_id}});
  co_return TeamResult<void>{};
}

// ---- session mode

asio::awaitable<TeamResult<void>> TeamSessionService::set_session_mode(std::string team_id,
                                                                       std::string user_id,
                                                                       std::string mode) {
  // Once the team is loaded and owned by the user, the call succeeds whatever happens to single
  // agents. Their failures are logged with slot and conversation, and the loop goes on to the next
  // agent, so a team may end up partly switched.
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  for (const auto& agent : team->agents) {
    // Becomes true only when a running task has taken the new mode; it stays false for an agent
    // without a task or one whose switch failed.
    bool applied_live = false;
    if (deps_.worker_tasks) {
      if (auto task = deps_.worker_tasks->get_task(agent.conversation_id)) {
        if (const auto* engine = task->mirbex()) {
          const auto& approvals = (*engine)->approvals();
          // Read before set_mode, as the old mode could not be logged afterwards.
          const std::string from = approvals->current_mode();
          // What is set is the result of mode_in_force, while the log line and the stored seed
          // carry the mode as it was asked for.
          approvals->set_mode(ai_agent::mode_in_force(mode));
          common::log_event(*service_logger(), info, "Mirbex session mode switched",
                            {{"conversation_id", agent.conversation_id}, {"from", from}, {"to", mode}});
          applied_live = true;
        } else if (const auto* acp = task->acp()) {
          std::expected<void, ai_agent::AgentError> switched;
          // This switch is awaited and can fail, unlike the one above. A failure does not skip the
          // seed below.
          switched = co_await (*acp)->set_mode(mode);
          if (switched) {
            applied_live = true;
          } else {
            common::log_event(*service_logger(), warn, "failed to set session mode on agent",
                              {{"team_id", team_id},
                               {"slot_id", agent.slot_id},
                               {"conversation_id", agent.conversation_id},
                               {"error", switched.error().to_string()}});
          }
        }
      }
    }
    // Runs for agents with and without a live task; applied_live tells the provisioner which case
    // it has.
    auto seeded = co_await provisioner().update_session_mode_seed(agent, mode, applied_live);
    if (!seeded) {
      common::log_event(*service_logger(), warn, "failed to persist team session mode seed",
                        {{"team_id", team_id},
                         {"slot_id", agent.slot_id},
                         {"conversation_id", agent.conversation_id},
                         {"error", seeded.error().to_string()}});
    }
  }
  co_return TeamResult<void>{};
}

// ---- the running side

asio::awaitable<TeamResult<std::shared_ptr<TeamSession>>> TeamSessionService::running_session(
    std::string team_id, bool skip_leader_rebuild) {
  // Ensures a session and then looks it up, because the first step returns only success or
  // failure. The lookup can still miss, and that is reported as session_not_found instead of
  // handing out a null pointer.
  auto started = co_await ensure_session_inner(team_id, skip_leader_rebuild);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Stopped in between: gone.
  auto session = find_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return session;
}

// Goes through running_session, so a cancel for a team without a session starts one first. Whether
// the run id means anything is left to the session.
asio::awaitable<TeamResult<void>> TeamSessionService::cancel_run(std::string team_id, std::string team_run_id,
                                                                 ateam::CancelTeamRunRequest request) {
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->cancel_run(std::move(team_run_id), std::move(request.target_slot_id),
                                            std::move(request.reason));
}

// The owner is checked before a session is started, so a refused user causes no start.
asio::awaitable<TeamResult<void>> TeamSessionService::cancel_child_turn(std::string user_id,
                                                                        std::string team_id,
                                                                        std::string team_run_id,
                                                                        std::string slot_id,
                                                                        std::optional<std::string> reason) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->cancel_child_turn(std::move(team_run_id), std::move(slot_id),
                                                   std::move(reason));
}

asio::awaitable<TeamResult<ateam::TeamRunAckResponse>> TeamSessionService::send_message(
    std::string user_id, std::string team_id, std::string content,
    std::optional<std::vector<std::string>> files) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  // On its way from here: the session this send may start looks at the
  // mailbox before the message is in it.
  const auto on_its_way = free_turns(team_id)->deliver();
  // on_its_way must stay a named local: it lives until the coroutine ends, and so spans both the
  // session start and the send below. As a temporary it would be gone before this line.
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->send_message(std::move(content), std::move(files));
}

// Follows the same order as send_message: owner, delivery mark, session, send. The mark has to
// come before running_session, which may start the session that looks at the mailbox.
asio::awaitable<TeamResult<ateam::TeamRunAckResponse>> TeamSessionService::send_message_to_agent(
    std::string user_id, std::string team_id, std::string slot_id, std::string content,
    std::optional<std::vector<std::string>> files) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  const auto on_its_way = free_turns(team_id)->deliver();
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->send_message_to_agent(std::move(slot_id), std::move(content),
                                                       std::move(files));
}

asio::awaitable<TeamResult<std::optional<TeamConversationBindingLookup>>>
TeamSessionService::lookup_team_binding_by_conversation(std::string conversation_id) const {
  // Without a lookup the answer is a successful "no binding", the same kind of result as an empty
  // optional and not an error.
  if (!deps_.lookup) co_return std::optional<TeamConversationBindingLookup>();
  co_return co_await deps_.lookup->lookup_team_binding_by_conversation(std::move(conversation_id));
}

}  // namespace mirbex::team
