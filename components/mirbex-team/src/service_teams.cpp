// The team session service's outward face: the team records, the list
// events, creation, removal, agent renames, the session mode, and the user's
// operations on a running team.

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/team/events.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/service.hpp"
#include "mirbex/team/spawn_support.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
namespace ateam = api_types::team;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

constexpr auto kRemovalKillLimit = std::chrono::seconds(3);

TeamEventEmitter list_emitter(std::string_view team_id,
                              const std::shared_ptr<realtime::EventBroadcaster>& events,
                              std::string_view owner_id) {
  return TeamEventEmitter(std::string(team_id), events, std::string(owner_id));
}

void log_broadcast(std::string_view team_id, std::string_view name) {
  common::log_event(*service_logger(), info, "team event broadcast",
                    {{"team_id", team_id}, {"event_name", name}});
}

// Kills one slot's agent and waits for it until `deadline`; a wait still
// going then is abandoned (the kill itself was already asked for).
asio::awaitable<void> kill_within(std::shared_ptr<ai_agent::IWorkerTaskManager> tasks,
                                  std::string conversation_id,
                                  std::chrono::steady_clock::time_point deadline) {
  auto killing = tasks->kill_and_wait(std::move(conversation_id), ai_agent::AgentKillReason::TeamDeleted);
  (void)co_await common::async::within(nullptr, deadline - std::chrono::steady_clock::now(),
                                       std::move(killing));
}

}  // namespace

// ---- records

namespace {

// The first catalogue row, in catalogue order, matching `pick`; the read's
// error when the catalogue could not be read.
template <typename Pick>
TeamResult<const db::AgentMetadataRow*> first_row(const TeamSessionService::IconCatalogue& icons, Pick pick) {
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

asio::awaitable<TeamSessionService::IconCatalogue> TeamSessionService::load_icon_catalogue() const {
  IconCatalogue icons;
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

TeamResult<std::optional<std::string>> TeamSessionService::resolve_agent_icon(const TeamAgent& agent,
                                                                              const IconCatalogue& icons) {
  if (!icons.present) return std::nullopt;
  if (agent.custom_agent_id) {
    auto row =
        first_row(icons, [&](const db::AgentMetadataRow& r) { return r.id == *agent.custom_agent_id; });
    if (!row) return std::unexpected(std::move(row.error()));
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

std::uint64_t TeamSessionService::pending_confirmation_count(std::string_view conversation_id) const {
  if (!deps_.worker_tasks) return 0;
  auto task = deps_.worker_tasks->get_task(conversation_id);
  return task ? task->get_confirmations().size() : 0;
}

TeamResult<ateam::TeamAgentResponse> TeamSessionService::build_agent_response(
    TeamAgent agent, const IconCatalogue& icons) const {
  auto icon = resolve_agent_icon(agent, icons);
  if (!icon) return std::unexpected(std::move(icon.error()));
  auto response = agent.to_response_with_icon(std::move(*icon));
  response.pending_confirmations = pending_confirmation_count(agent.conversation_id);
  return response;
}

asio::awaitable<TeamResult<ateam::TeamAgentResponse>> TeamSessionService::build_agent_response(
    TeamAgent agent) const {
  const auto icons = co_await load_icon_catalogue();
  co_return build_agent_response(std::move(agent), icons);
}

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
  common::log_event(*service_logger(), info, "team event broadcast",
                    {{"team_id", team_id}, {"event_name", "team.listChanged"}, {"action", action}});
  list_emitter(team_id, deps_.events, owner_id)
      .publish("team.listChanged", Json{{"action", action}, {"team_id", team_id}});
}

void TeamSessionService::broadcast_team_created(std::string_view team_id, std::string_view name,
                                                std::string_view owner_id) const {
  log_broadcast(team_id, "team.created");
  list_emitter(team_id, deps_.events, owner_id)
      .publish("team.created", Json{{"team_id", team_id}, {"team_name", name}});
  broadcast_team_list_changed(team_id, "created", owner_id);
}

void TeamSessionService::broadcast_team_removed(std::string_view team_id, std::string_view owner_id) const {
  log_broadcast(team_id, "team.removed");
  list_emitter(team_id, deps_.events, owner_id).publish("team.removed", Json{{"team_id", team_id}});
  broadcast_team_list_changed(team_id, "removed", owner_id);
}

void TeamSessionService::broadcast_team_renamed(std::string_view team_id, std::string_view name,
                                                std::string_view owner_id) const {
  log_broadcast(team_id, "team.renamed");
  list_emitter(team_id, deps_.events, owner_id)
      .publish("team.renamed", Json{{"team_id", team_id}, {"team_name", name}});
  broadcast_team_list_changed(team_id, "renamed", owner_id);
}

// ---- creation and removal

namespace {

// How a conversation that names a team which does not hold it leaves it.
enum class StrayExit { Deleted, Released, ReleasedWritten };

const char* exit_text(StrayExit exit) {
  switch (exit) {
    case StrayExit::Deleted:
      return "conversation deleted: its team does not hold it";
    case StrayExit::Released:
      return "conversation released from a team that does not hold it";
    case StrayExit::ReleasedWritten:
      break;
  }
  return "conversation released from a team that does not hold it: it holds messages";
}

// Deletes, or releases from the team, the conversations that name the team
// and that its stored list does not hold (none when `team_gone`: the team is
// being removed). Called under the team's roster lock, so that no slot being
// stored is taken for a stray. Only an empty teammate's conversation (a slot
// cut short before its first message) is deleted. One whose binding says
// "lead" may be a conversation of the user's that a team adopted, and one
// that holds messages has something a user or an agent wrote (a client may
// tag any conversation with a team): both only leave the team, nothing of
// them is deleted. A conversation whose messages cannot be looked at is left
// as it is.
asio::awaitable<TeamResult<std::size_t>> remove_strays_locked(std::shared_ptr<const TeamSessionService> service,
                                                              std::string team_id, bool team_gone) {
  const auto& deps = service->deps();
  TeamResult<std::vector<TeamBoundConversation>> bound;
  bound = co_await deps.provisioning->list_team_bound_conversations(team_id);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (bound->empty()) co_return std::size_t{0};
  std::set<std::string> held;
  if (!team_gone) {
    std::expected<std::optional<db::TeamRow>, db::DbError> row;
    row = co_await deps.teams->get_team(team_id);
    if (!row) co_return std::unexpected(TeamError(std::move(row.error())));
    if (*row) {
      // A list that cannot be read holds nobody knows what: nothing is
      // taken for a stray then.
      auto team = Team::from_row(**row);
      if (!team) co_return std::unexpected(std::move(team.error()));
      for (const auto& agent : team->agents) held.insert(agent.conversation_id);
    }
  }
  std::size_t removed = 0;
  const auto provisioner = service->provisioner();
  for (const auto& conversation : *bound) {
    if (held.contains(conversation.conversation_id)) continue;
    StrayExit exit = StrayExit::Released;
    if (conversation.role != "lead") {
      TeamResult<bool> written;
      written = co_await deps.provisioning->conversation_holds_messages(conversation.conversation_id);
      if (!written) {
        common::log_event(*service_logger(), warn,
                          "a conversation its team does not hold is kept: its messages could not be looked at",
                          {{"team_id", team_id},
                           {"conversation_id", conversation.conversation_id},
                           {"error", written.error().to_string()}});
        continue;
      }
      exit = *written ? StrayExit::ReleasedWritten : StrayExit::Deleted;
    }
    TeamResult<void> done;
    if (exit == StrayExit::Deleted) {
      done = co_await deps.provisioning->delete_team_conversation(conversation.user_id,
                                                                   conversation.conversation_id);
    } else {
      done = co_await provisioner.release_from_team(conversation.conversation_id);
    }
    if (!done) {
      common::log_event(*service_logger(), warn, "a conversation its team does not hold could not be removed",
                        {{"team_id", team_id},
                         {"conversation_id", conversation.conversation_id},
                         {"error", done.error().to_string()}});
      continue;
    }
    ++removed;
    common::log_event(*service_logger(), exit == StrayExit::ReleasedWritten ? warn : info, exit_text(exit),
                      {{"team_id", team_id}, {"conversation_id", conversation.conversation_id}});
  }
  co_return removed;
}

// Takes back what a team's creation made before it failed: a created
// conversation deleted, an adopted one released from the team.
asio::awaitable<void> take_back_team_slots(const TeamSessionService& service, std::string user_id,
                                           std::string team_id,
                                           std::vector<std::pair<std::string, bool>> made) {
  const auto provisioner = service.provisioner();
  for (const auto& [conversation_id, adopted] : made) {
    TeamResult<void> done;
    if (adopted) {
      done = co_await provisioner.release_from_team(conversation_id);
    } else {
      done = co_await service.deps().provisioning->delete_team_conversation(user_id, conversation_id);
    }
    if (!done) {
      common::log_event(*service_logger(), warn,
                        "a conversation of a team that was not created could not be taken back",
                        {{"team_id", team_id},
                         {"conversation_id", conversation_id},
                         {"error", done.error().to_string()}});
    }
  }
}

// The new team's slot conversations and its row; run whole under the new
// team's roster lock (a start's sweep never takes them for strays
// meanwhile). A creation that fails takes back the conversations it made.
asio::awaitable<TeamResult<Team>> store_new_team(std::shared_ptr<TeamSessionService> service,
                                                 std::string user_id, Team team,
                                                 std::vector<ateam::TeamAgentInput> inputs) {
  const auto provisioner = service->provisioner();
  std::vector<std::pair<std::string, bool>> made;  // conversation id, adopted
  std::optional<TeamError> failure;
  std::exception_ptr thrown;
  try {
    for (std::size_t i = 0; i < inputs.size() && !failure; ++i) {
      auto& input = inputs[i];
      TeamAgent agent;
      agent.slot_id = common::generate_id();
      agent.role = i == 0 || input.role == "lead" || input.role == "leader" ? TeammateRole::Lead
                                                                            : TeammateRole::Teammate;
      SlotConversationInput slot{
          .user_id = user_id,
          .team_id = team.id,
          .slot_id = agent.slot_id,
          .role = agent.role,
          .name = input.name,
          .backend = input.backend,
          .model = input.model,
          .workspace = team.workspace,
          .existing_conversation_id = input.conversation_id,
      };
      auto conversation = co_await provisioner.create_or_adopt_conversation(std::move(slot));
      if (!conversation) {
        failure = std::move(conversation.error());
        break;
      }
      made.emplace_back(*conversation, input.conversation_id.has_value());
      agent.name = std::move(input.name);
      agent.conversation_id = std::move(*conversation);
      agent.backend = std::move(input.backend);
      agent.model = std::move(input.model);
      agent.custom_agent_id = std::move(input.custom_agent_id);
      team.agents.push_back(std::move(agent));
    }
    if (!failure) {
      common::log_event(*service_logger(), info, "Team agents provisioned",
                        {{"team_id", team.id}, {"count", team.agents.size()}});
      team.lead_agent_id = team.agents.front().slot_id;
      db::TeamRow row;
      row.id = team.id;
      row.user_id = user_id;
      row.name = team.name;
      row.workspace = team.workspace.value_or("");
      row.workspace_mode = "shared";
      row.agents = write_agents(team.agents);
      row.lead_agent_id = team.lead_agent_id;
      row.agents_version = "1.0.1";
      row.created_at = row.updated_at = team.created_at;
      std::expected<void, db::DbError> stored;
      stored = co_await service->deps().teams->create_team(std::move(row));
      if (!stored) failure = TeamError(std::move(stored.error()));
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!failure && !thrown) co_return team;
  co_await take_back_team_slots(*service, user_id, team.id, std::move(made));
  if (thrown) std::rethrow_exception(thrown);
  co_return std::unexpected(std::move(*failure));
}

// The removal of a stored team, run whole under its roster lock: the
// agents killed (at most 3 s), every conversation that names the team
// removed (its slots' and any its list never held), then the mailbox, the
// tasks and the row.
asio::awaitable<TeamResult<void>> remove_stored_team(std::shared_ptr<TeamSessionService> service,
                                                     std::string user_id, std::string team_id) {
  const auto& deps = service->deps();
  // Read again under the lock: a slot stored since the first read is in.
  auto team = co_await service->load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  if (deps.worker_tasks && !team->agents.empty()) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + kRemovalKillLimit;
    using Op =
        decltype(asio::co_spawn(executor, kill_within(deps.worker_tasks, {}, deadline), asio::deferred));
    std::vector<Op> kills;
    kills.reserve(team->agents.size());
    for (const auto& agent : team->agents)
      kills.push_back(asio::co_spawn(executor, kill_within(deps.worker_tasks, agent.conversation_id, deadline),
                                     asio::deferred));
    auto all = asio::experimental::make_parallel_group(std::move(kills))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await std::move(all);
  }
  if (deps.provisioning) {
    for (const auto& agent : team->agents) {
      // A conversation that cannot be deleted stays; the removal goes on.
      co_await deps.provisioning->delete_team_conversation(user_id, agent.conversation_id);
    }
    TeamResult<std::size_t> strays;
    strays = co_await remove_strays_locked(service, team_id, true);
    if (!strays) {
      common::log_event(*service_logger(), warn, "conversations naming a removed team could not be listed",
                        {{"team_id", team_id}, {"error", strays.error().to_string()}});
    }
  }
  if (auto done = co_await deps.teams->delete_mailbox_by_team(team_id); !done)
    co_return std::unexpected(TeamError(std::move(done.error())));
  if (auto done = co_await deps.teams->delete_tasks_by_team(team_id); !done)
    co_return std::unexpected(TeamError(std::move(done.error())));
  if (auto done = co_await deps.teams->delete_team(team_id); !done)
    co_return std::unexpected(TeamError(std::move(done.error())));
  co_return TeamResult<void>{};
}

}  // namespace


asio::awaitable<TeamResult<ateam::TeamResponse>> TeamSessionService::create_team(
    std::string user_id, ateam::CreateTeamRequest request, bool skip_leader_rebuild) {
  if (request.agents.empty())
    co_return std::unexpected(TeamError::invalid_request("at least one agent is required"));
  if (auto fault = common::bounds::name_fault("name", request.name))
    co_return std::unexpected(TeamError::invalid_request(std::move(*fault)));
  for (std::size_t i = 0; i < request.agents.size(); ++i) {
    if (auto fault = common::bounds::name_fault(fmt::format("agents[{}].name", i), request.agents[i].name))
      co_return std::unexpected(TeamError::invalid_request(std::move(*fault)));
  }
  std::optional<std::string> workspace;
  if (request.workspace && !request.workspace->empty()) {
    auto checked = spawn_support::validate_create_workspace_path(*request.workspace);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    workspace = std::move(*checked);
  }
  Team team;
  team.id = common::generate_id();
  team.name = request.name;
  team.workspace = workspace;
  team.created_at = team.updated_at = common::now_ms();

  const auto provisioner = this->provisioner();
  // Before anything is made: an agent that could never run refuses the team.
  for (std::size_t i = 0; i < request.agents.size(); ++i) {
    const auto& input = request.agents[i];
    if (input.conversation_id) continue;
    TeamResult<void> offered;
    offered = co_await provisioner.check_model_offered(fmt::format("agents[{}].model", i), input.backend,
                                                       input.model);
    if (!offered) co_return std::unexpected(std::move(offered.error()));
  }
  TeamResult<Team> stored;
  {
    auto lock = roster_lock(team.id);
    common::async::Mutex::Guard guard;
    guard = co_await lock->lock();
    auto storing = store_new_team(shared_from_this(), user_id, std::move(team), std::move(request.agents));
    stored = co_await common::async::to_the_end(std::move(storing));
  }
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  team = std::move(*stored);

  broadcast_team_created(team.id, team.name, user_id);
  if (auto started = co_await running_session(team.id, skip_leader_rebuild); !started) {
    common::log_event(*service_logger(), warn, "auto ensure_session after create_team failed",
                      {{"team_id", team.id}, {"error", started.error().to_string()}});
  }
  co_return co_await build_team_response(std::move(team));
}

asio::awaitable<TeamResult<void>> TeamSessionService::remove_team(std::string user_id, std::string team_id) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  co_await stop_session_unchecked(team_id);
  TeamResult<void> removed;
  {
    auto lock = roster_lock(team_id);
    common::async::Mutex::Guard guard;
    guard = co_await lock->lock();
    auto removing = remove_stored_team(shared_from_this(), user_id, team_id);
    removed = co_await common::async::to_the_end(std::move(removing));
  }
  if (!removed) co_return removed;
  forget_roster_lock(team_id);
  common::log_event(*service_logger(), info, "Team removed", {{"team_id", team_id}});
  co_return TeamResult<void>{};
}

asio::awaitable<TeamResult<std::size_t>> TeamSessionService::remove_stray_conversations() {
  if (!deps_.provisioning) co_return std::size_t{0};
  TeamResult<std::vector<TeamBoundConversation>> bound;
  bound = co_await deps_.provisioning->list_team_bound_conversations(std::nullopt);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  std::set<std::string> teams;
  for (const auto& conversation : *bound) teams.insert(conversation.team_id);
  std::size_t removed = 0;
  for (const auto& team_id : teams) {
    TeamResult<std::size_t> swept;
    {
      auto lock = roster_lock(team_id);
      common::async::Mutex::Guard guard;
      guard = co_await lock->lock();
      auto sweeping = remove_strays_locked(shared_from_this(), team_id, false);
      swept = co_await common::async::to_the_end(std::move(sweeping));
    }
    if (!swept) {
      common::log_event(*service_logger(), warn, "stray team conversations could not be looked at",
                        {{"team_id", team_id}, {"error", swept.error().to_string()}});
      continue;
    }
    removed += *swept;
  }
  common::log_event(*service_logger(), info, "stray team conversations swept",
                    {{"teams", teams.size()}, {"removed", removed}});
  co_return removed;
}

// ---- session mode

asio::awaitable<TeamResult<void>> TeamSessionService::set_session_mode(std::string team_id,
                                                                       std::string user_id,
                                                                       std::string mode) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  for (const auto& agent : team->agents) {
    bool applied_live = false;
    if (deps_.worker_tasks) {
      if (auto task = deps_.worker_tasks->get_task(agent.conversation_id)) {
        if (const auto* engine = task->mirbex()) {
          const auto& approvals = (*engine)->approvals();
          const std::string from = approvals->current_mode();
          approvals->set_mode(ai_agent::mode_in_force(mode));
          common::log_event(*service_logger(), info, "Mirbex session mode switched",
                            {{"conversation_id", agent.conversation_id}, {"from", from}, {"to", mode}});
          applied_live = true;
        } else if (const auto* acp = task->acp()) {
          std::expected<void, ai_agent::AgentError> switched;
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
  auto started = co_await ensure_session_inner(team_id, skip_leader_rebuild);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Stopped in between: gone.
  auto session = find_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return session;
}

asio::awaitable<TeamResult<void>> TeamSessionService::cancel_run(std::string team_id, std::string team_run_id,
                                                                 ateam::CancelTeamRunRequest request) {
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->cancel_run(std::move(team_run_id), std::move(request.target_slot_id),
                                            std::move(request.reason));
}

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
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->send_message(std::move(content), std::move(files));
}

asio::awaitable<TeamResult<ateam::TeamRunAckResponse>> TeamSessionService::send_message_to_agent(
    std::string user_id, std::string team_id, std::string slot_id, std::string content,
    std::optional<std::vector<std::string>> files) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  auto session = co_await running_session(team_id, false);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->send_message_to_agent(std::move(slot_id), std::move(content),
                                                       std::move(files));
}

asio::awaitable<TeamResult<std::optional<TeamConversationBindingLookup>>>
TeamSessionService::lookup_team_binding_by_conversation(std::string conversation_id) const {
  if (!deps_.lookup) co_return std::optional<TeamConversationBindingLookup>();
  co_return co_await deps_.lookup->lookup_team_binding_by_conversation(std::move(conversation_id));
}

}  // namespace mirbex::team
