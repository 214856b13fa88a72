// The stored roster of a team: the changes of its list and row, their
// take-backs and the start's sweep (the rule is at the top of
// roster_stores.hpp).

#include "roster_stores.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <set>

#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/every_one.hpp"
#include "mirbex/common/async/within.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/team/limits.hpp"
#include "mirbex/team/scheduler.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
namespace ateam = api_types::team;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

constexpr auto kRemovalKillLimit = std::chrono::seconds(3);

// Writes the team's whole agent list (nothing else of the row).
asio::awaitable<TeamResult<void>> store_agents(std::shared_ptr<const db::ITeamRepository> teams,
                                               std::string team_id, std::vector<TeamAgent> agents) {
  TeamResult<void> out;
  db::UpdateTeamParams changes;
  changes.agents = write_agents(agents);
  std::expected<void, db::DbError> stored;
  stored = co_await teams->update_team(team_id, std::move(changes));
  if (!stored) out = std::unexpected(TeamError(std::move(stored.error())));
  co_return out;
}

// The refusal of one more teammate when the team holds the most it may.
std::optional<TeamError> team_full(const Team& team) {
  const auto teammates =
      static_cast<std::size_t>(std::count_if(team.agents.begin(), team.agents.end(), [](const TeamAgent& a) {
        return a.role != TeammateRole::Lead;
      }));
  if (teammates < limits::kMaxTeammates) return std::nullopt;
  return TeamError::invalid_request(
      fmt::format("the team already has {} teammates, the most a team holds; shut one down with "
                  "team_shutdown_agent before adding another",
                  teammates));
}

TeammateRole role_of(const std::string& text) {
  return text == "lead" || text == "leader" ? TeammateRole::Lead : TeammateRole::Teammate;
}

// ---- take-backs

// Deletes the conversation of a slot removed from the team's list: it would
// otherwise name the team and never be in it. Its folder is kept, as any
// deleted conversation's.
asio::awaitable<void> delete_removed_conversation(std::shared_ptr<const TeamSessionService> service,
                                                  std::string user_id, std::string team_id,
                                                  std::string conversation_id) {
  if (!service->deps().provisioning) co_return;
  TeamResult<void> deleted;
  deleted = co_await service->deps().provisioning->delete_team_conversation(user_id, conversation_id);
  if (!deleted) {
    common::log_event(
        *service_logger(), warn, "a slot conversation its team does not hold could not be deleted",
        {{"team_id", team_id}, {"conversation_id", conversation_id}, {"error", deleted.error().to_string()}});
  }
}

// Takes back a conversation this change made and the team's list does not
// hold (its place could not be stored, or a stop came first): one it
// created is given back whole with the temporary workspace folder its
// creation made (the ordinary delete would leave that folder to nobody), one
// it adopted (the user's own) is only released from the team.
asio::awaitable<void> take_back_made(std::shared_ptr<const TeamSessionService> service, std::string user_id,
                                     std::string team_id, SlotConversation made) {
  if (!service->deps().provisioning) co_return;
  TeamResult<void> done;
  if (made.adopted) {
    done = co_await service->provisioner().release_from_team(made.conversation_id);
  } else {
    done = co_await service->deps().provisioning->take_back_team_conversation(user_id, made.conversation_id,
                                                                              made.made_workspace);
  }
  if (!done) {
    common::log_event(*service_logger(), warn,
                      "a conversation its team does not hold could not be taken back",
                      {{"team_id", team_id},
                       {"conversation_id", made.conversation_id},
                       {"error", done.error().to_string()}});
  }
}

// The conversation a creation cut short left for the slot `slot_id`, found
// by the binding it was made with: deleted, or released from the team when
// it is `adopted` (the user's own conversation the slot was taking over).
// A creation cut short takes back its own rows and folder; what is found
// here is one whose take-back failed, and what its creation made is not
// known: the ordinary delete, which keeps the folder.
asio::awaitable<void> take_back_slot(std::shared_ptr<const TeamSessionService> service, std::string user_id,
                                     std::string team_id, std::string slot_id,
                                     std::optional<std::string> adopted) {
  if (!service->deps().provisioning) co_return;
  TeamResult<std::vector<TeamBoundConversation>> bound;
  bound = co_await service->deps().provisioning->list_team_bound_conversations(team_id);
  if (!bound) {
    common::log_event(
        *service_logger(), warn,
        "the conversation of a slot cut short could not be looked for; the next start sweeps it",
        {{"team_id", team_id}, {"slot_id", slot_id}, {"error", bound.error().to_string()}});
    co_return;
  }
  const auto provisioner = service->provisioner();
  for (const auto& conversation : *bound) {
    if (conversation.slot_id != slot_id) continue;
    TeamResult<void> done;
    if (adopted && conversation.conversation_id == *adopted) {
      done = co_await provisioner.release_from_team(conversation.conversation_id);
    } else {
      done = co_await service->deps().provisioning->delete_team_conversation(user_id,
                                                                             conversation.conversation_id);
    }
    if (!done) {
      common::log_event(*service_logger(), warn,
                        "the conversation of a slot cut short could not be taken back",
                        {{"team_id", team_id},
                         {"conversation_id", conversation.conversation_id},
                         {"error", done.error().to_string()}});
    }
  }
}

// Takes back what a team's creation made before it failed.
asio::awaitable<void> take_back_team_slots(std::shared_ptr<const TeamSessionService> service,
                                           std::string user_id, std::string team_id,
                                           std::vector<SlotConversation> made) {
  for (auto& conversation : made) co_await take_back_made(service, user_id, team_id, std::move(conversation));
}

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
// being removed). Run under the team's roster lock, so that no slot being
// stored is taken for a stray. Only an empty teammate's conversation (a slot
// cut short before its first message) is deleted. One whose binding says
// "lead" may be a conversation of the user's that a team adopted, and one
// that holds messages has something a user or an agent wrote (a client may
// tag any conversation with a team): both only leave the team, nothing of
// them is deleted. A conversation whose messages cannot be looked at is left
// as it is. A deleted stray keeps its workspace folder, as any deleted
// conversation does: nothing stored says that its creation made the folder
// (it may be one the user made and a client tagged with a team, its folder
// holding the user's files).
asio::awaitable<TeamResult<std::size_t>> remove_strays(std::shared_ptr<const TeamSessionService> service,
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
        common::log_event(
            *service_logger(), warn,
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

// ---- a new slot (the spawn tool's, the routes' add)

// What a new slot's change made, shared by its parts.
struct SlotMade {
  std::string team_id;
  std::string user_id;
  std::string slot_id;                        // in the binding of its conversation
  std::optional<Team> team;                   // as read under the lock
  std::optional<TeamAgent> agent;             // its conversation made
  std::optional<std::string> made_workspace;  // the folder that creation made
  bool creating = false;                      // the creation under way: cut there, found by the slot id
  bool stored = false;                        // the list holds it
};

asio::awaitable<TeamResult<void>> spawn_ready(std::shared_ptr<TeamSessionService> service,
                                              std::shared_ptr<SlotMade> made, NewAgentProvisioning input) {
  std::expected<std::optional<db::TeamRow>, db::DbError> row;
  row = co_await service->deps().teams->get_team(made->team_id);
  if (!row) co_return std::unexpected(TeamError(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::team_not_found(made->team_id));
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(std::move(team.error()));
  // The scheduler's name check ran before the lock: a spawn of the same
  // name stored meanwhile is caught here.
  const std::string normalized = scheduler::normalize_name(input.name);
  const bool taken = std::any_of(team->agents.begin(), team->agents.end(), [&](const TeamAgent& a) {
    return scheduler::normalize_name(a.name) == normalized;
  });
  if (taken) co_return std::unexpected(TeamError::agent_name_taken(input.name));
  if (auto full = team_full(*team)) co_return std::unexpected(std::move(*full));
  input.workspace = team->workspace;
  input.slot_id = made->slot_id;
  made->team = std::move(*team);
  const auto provisioner = service->provisioner();
  made->creating = true;
  TeamResult<ProvisionedAgent> agent;
  agent = co_await provisioner.provision_new_agent(std::move(input));
  made->creating = false;
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  made->agent = std::move(agent->agent);
  made->made_workspace = std::move(agent->made_workspace);
  co_return TeamResult<void>{};
}

asio::awaitable<TeamResult<void>> add_ready(std::shared_ptr<TeamSessionService> service,
                                            std::shared_ptr<SlotMade> made, ateam::AddAgentRequest request) {
  TeamResult<Team> team;
  team = co_await service->load_owned_team(made->team_id, made->user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  if (auto full = team_full(*team)) co_return std::unexpected(std::move(*full));
  const auto provisioner = service->provisioner();
  TeamResult<void> offered;
  offered = co_await provisioner.check_model_offered("model", request.backend, request.model);
  if (!offered) co_return std::unexpected(std::move(offered.error()));
  SlotConversationInput input;
  input.user_id = made->user_id;
  input.team_id = made->team_id;
  input.slot_id = made->slot_id;
  input.role = role_of(request.role);
  input.name = request.name;
  input.backend = request.backend;
  input.model = request.model;
  input.workspace = team->workspace;
  made->team = std::move(*team);
  made->creating = true;
  TeamResult<SlotConversation> conversation;
  conversation = co_await provisioner.create_or_adopt_conversation(input);
  made->creating = false;
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  made->made_workspace = conversation->made_workspace;
  TeamAgent agent;
  agent.slot_id = made->slot_id;
  agent.name = request.name;
  agent.role = input.role;
  agent.conversation_id = conversation->conversation_id;
  agent.backend = request.backend;
  agent.model = request.model;
  agent.custom_agent_id = request.custom_agent_id;
  made->agent = std::move(agent);
  co_return TeamResult<void>{};
}

asio::awaitable<TeamResult<TeamAgent>> store_new_slot(std::shared_ptr<TeamSessionService> service,
                                                      std::shared_ptr<SlotMade> made) {
  std::vector<TeamAgent> agents = made->team->agents;
  agents.push_back(*made->agent);
  TeamResult<void> stored;
  stored = co_await store_agents(service->deps().teams, made->team_id, std::move(agents));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  made->stored = true;
  co_return *made->agent;
}

asio::awaitable<void> take_back_new_slot(std::shared_ptr<TeamSessionService> service,
                                         std::shared_ptr<SlotMade> made) {
  if (made->stored) co_return;
  if (made->agent) {
    SlotConversation created{made->agent->conversation_id, made->made_workspace, false};
    co_await take_back_made(service, made->user_id, made->team_id, std::move(created));
  } else if (made->creating) {
    co_await take_back_slot(service, made->user_id, made->team_id, made->slot_id, std::nullopt);
  }
}

roster::Step<TeamAgent> new_slot(std::shared_ptr<TeamSessionService> service, std::shared_ptr<SlotMade> made,
                                 asio::awaitable<TeamResult<void>> ready) {
  return {std::move(ready), store_new_slot(service, made), take_back_new_slot(service, made)};
}

// ---- the other changes of the list

asio::awaitable<TeamResult<TeamAgent>> store_removed_slot(std::shared_ptr<TeamSessionService> service,
                                                          std::string team_id, std::string slot_id,
                                                          std::string owner) {
  TeamResult<Team> team;
  team = co_await service->load_owned_team(team_id, owner);
  if (!team) co_return std::unexpected(std::move(team.error()));
  auto it = std::find_if(team->agents.begin(), team->agents.end(),
                         [&](const TeamAgent& a) { return a.slot_id == slot_id; });
  if (it == team->agents.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
  TeamAgent removed = *it;
  team->agents.erase(it);
  TeamResult<void> stored;
  stored = co_await store_agents(service->deps().teams, team_id, team->agents);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A conversation that cannot be deleted names a team that no longer
  // holds it: the team's removal or the next start removes it.
  co_await delete_removed_conversation(service, owner, team_id, removed.conversation_id);
  co_return removed;
}

asio::awaitable<TeamResult<void>> store_renamed_slot(std::shared_ptr<TeamSessionService> service,
                                                     std::string user_id, std::string team_id,
                                                     std::string slot_id, std::string new_name) {
  TeamResult<Team> team;
  team = co_await service->load_owned_team(team_id, user_id);
  if (!team) co_return std::unexpected(std::move(team.error()));
  const std::string normalized = scheduler::normalize_name(new_name);
  if (normalized.empty())
    co_return std::unexpected(TeamError::invalid_request("rename_agent.name is empty after normalization"));
  for (const auto& agent : team->agents) {
    if (agent.slot_id != slot_id && scheduler::normalize_name(agent.name) == normalized)
      co_return std::unexpected(TeamError::agent_name_taken(new_name));
  }
  auto it = std::find_if(team->agents.begin(), team->agents.end(),
                         [&](const TeamAgent& a) { return a.slot_id == slot_id; });
  if (it == team->agents.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
  it->name = new_name;
  co_return co_await store_agents(service->deps().teams, team_id, team->agents);
}

// ---- a new team

// What a team's creation made, shared by its parts.
struct TeamMade {
  Team team;
  std::string user_id;
  std::vector<ateam::TeamAgentInput> inputs;
  std::vector<SlotConversation> made;
  // The slot whose conversation was being created or adopted (the id
  // adopted): cut there, found by its id.
  std::optional<std::pair<std::string, std::optional<std::string>>> in_flight;
  bool stored = false;
};

asio::awaitable<TeamResult<void>> new_team_ready(std::shared_ptr<TeamSessionService> service,
                                                 std::shared_ptr<TeamMade> made) {
  const auto provisioner = service->provisioner();
  auto& team = made->team;
  for (std::size_t i = 0; i < made->inputs.size(); ++i) {
    auto& input = made->inputs[i];
    TeamAgent agent;
    agent.slot_id = common::generate_id();
    agent.role = i == 0 ? TeammateRole::Lead : role_of(input.role);
    SlotConversationInput slot;
    slot.user_id = made->user_id;
    slot.team_id = team.id;
    slot.slot_id = agent.slot_id;
    slot.role = agent.role;
    slot.name = input.name;
    slot.backend = input.backend;
    slot.model = input.model;
    slot.workspace = team.workspace;
    slot.existing_conversation_id = input.conversation_id;
    made->in_flight.emplace(agent.slot_id, input.conversation_id);
    TeamResult<SlotConversation> conversation;
    conversation = co_await provisioner.create_or_adopt_conversation(std::move(slot));
    made->in_flight.reset();
    if (!conversation) co_return std::unexpected(std::move(conversation.error()));
    made->made.push_back(*conversation);
    agent.name = std::move(input.name);
    agent.conversation_id = std::move(conversation->conversation_id);
    agent.backend = std::move(input.backend);
    agent.model = std::move(input.model);
    agent.custom_agent_id = std::move(input.custom_agent_id);
    team.agents.push_back(std::move(agent));
  }
  common::log_event(*service_logger(), info, "Team agents provisioned",
                    {{"team_id", team.id}, {"count", team.agents.size()}});
  team.lead_agent_id = team.agents.front().slot_id;
  co_return TeamResult<void>{};
}

asio::awaitable<TeamResult<Team>> store_new_team(std::shared_ptr<TeamSessionService> service,
                                                 std::shared_ptr<TeamMade> made) {
  const Team& team = made->team;
  db::TeamRow row;
  row.id = team.id;
  row.user_id = made->user_id;
  row.name = team.name;
  row.workspace = team.workspace.value_or("");
  row.workspace_mode = "shared";
  row.agents = write_agents(team.agents);
  row.lead_agent_id = team.lead_agent_id;
  row.agents_version = "1.0.1";
  row.created_at = row.updated_at = team.created_at;
  std::expected<void, db::DbError> stored;
  stored = co_await service->deps().teams->create_team(std::move(row));
  if (!stored) co_return std::unexpected(TeamError(std::move(stored.error())));
  made->stored = true;
  co_return team;
}

asio::awaitable<void> take_back_new_team(std::shared_ptr<TeamSessionService> service,
                                         std::shared_ptr<TeamMade> made) {
  if (made->stored) co_return;
  co_await take_back_team_slots(service, made->user_id, made->team.id, made->made);
  if (made->in_flight) {
    co_await take_back_slot(service, made->user_id, made->team.id, made->in_flight->first,
                            made->in_flight->second);
  }
}

// ---- a team removed

// Kills one slot's agent and waits for it until `deadline`; a wait still
// going then is abandoned (the kill itself was already asked for).
asio::awaitable<void> kill_within(std::shared_ptr<ai_agent::IWorkerTaskManager> tasks,
                                  std::string conversation_id,
                                  std::chrono::steady_clock::time_point deadline) {
  auto killing = tasks->kill_and_wait(std::move(conversation_id), ai_agent::AgentKillReason::TeamDeleted);
  (void)co_await common::async::within(nullptr, deadline - std::chrono::steady_clock::now(),
                                       std::move(killing));
}

// The team read again under the lock (a slot stored since the first read
// is in), then its agents killed, at most 3 s all together.
asio::awaitable<TeamResult<void>> removal_ready(std::shared_ptr<TeamSessionService> service,
                                                std::shared_ptr<std::optional<Team>> team_of,
                                                std::string user_id, std::string team_id) {
  const auto& deps = service->deps();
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
      kills.push_back(asio::co_spawn(
          executor, kill_within(deps.worker_tasks, agent.conversation_id, deadline), asio::deferred));
    auto all = common::async::every_one(std::move(kills));
    co_await std::move(all);
  }
  *team_of = std::move(*team);
  co_return TeamResult<void>{};
}

// Every conversation that names the team removed (its slots' and any its
// list never held), then the mailbox, the tasks and the row.
asio::awaitable<TeamResult<void>> store_removed_team(std::shared_ptr<TeamSessionService> service,
                                                     std::shared_ptr<std::optional<Team>> team_of,
                                                     std::string user_id, std::string team_id) {
  const auto& deps = service->deps();
  const Team& team = **team_of;
  if (deps.provisioning) {
    for (const auto& agent : team.agents) {
      // A conversation that cannot be deleted stays; the removal goes on.
      co_await deps.provisioning->delete_team_conversation(user_id, agent.conversation_id);
    }
    TeamResult<std::size_t> strays;
    strays = co_await remove_strays(service, team_id, true);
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

namespace roster {

Step<TeamAgent> spawned_slot(std::shared_ptr<TeamSessionService> service, std::string team_id,
                             NewAgentProvisioning input) {
  auto made = std::make_shared<SlotMade>();
  made->team_id = std::move(team_id);
  made->user_id = input.user_id;
  made->slot_id = common::generate_id();
  return new_slot(service, made, spawn_ready(service, made, std::move(input)));
}

Step<TeamAgent> added_slot(std::shared_ptr<TeamSessionService> service, std::string team_id,
                           std::string user_id, ateam::AddAgentRequest request) {
  auto made = std::make_shared<SlotMade>();
  made->team_id = std::move(team_id);
  made->user_id = std::move(user_id);
  made->slot_id = common::generate_id();
  return new_slot(service, made, add_ready(service, made, std::move(request)));
}

Step<TeamAgent> removed_slot(std::shared_ptr<TeamSessionService> service, std::string team_id,
                             std::string slot_id, std::string owner) {
  return {std::nullopt,
          store_removed_slot(std::move(service), std::move(team_id), std::move(slot_id), std::move(owner)),
          std::nullopt};
}

Step<void> renamed_slot(std::shared_ptr<TeamSessionService> service, std::string user_id, std::string team_id,
                        std::string slot_id, std::string new_name) {
  return {std::nullopt,
          store_renamed_slot(std::move(service), std::move(user_id), std::move(team_id), std::move(slot_id),
                             std::move(new_name)),
          std::nullopt};
}

Step<Team> new_team(std::shared_ptr<TeamSessionService> service, std::string user_id, Team team,
                    std::vector<ateam::TeamAgentInput> inputs) {
  auto made = std::make_shared<TeamMade>();
  made->team = std::move(team);
  made->user_id = std::move(user_id);
  made->inputs = std::move(inputs);
  return {new_team_ready(service, made), store_new_team(service, made), take_back_new_team(service, made)};
}

Step<void> removed_team(std::shared_ptr<TeamSessionService> service, std::string user_id,
                        std::string team_id) {
  auto team_of = std::make_shared<std::optional<Team>>();
  return {removal_ready(service, team_of, user_id, team_id),
          store_removed_team(service, team_of, user_id, team_id), std::nullopt};
}

Step<std::size_t> strays_swept(std::shared_ptr<TeamSessionService> service, std::string team_id) {
  return {std::nullopt, remove_strays(std::move(service), std::move(team_id), false), std::nullopt};
}

}  // namespace roster

// ---- the start's sweep

asio::awaitable<TeamResult<std::size_t>> TeamSessionService::remove_stray_conversations() {
  if (!deps_.provisioning) co_return std::size_t{0};
  TeamResult<std::vector<TeamBoundConversation>> bound;
  bound = co_await deps_.provisioning->list_team_bound_conversations(std::nullopt);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  std::set<std::string> teams;
  for (const auto& conversation : *bound) teams.insert(conversation.team_id);
  std::size_t removed = 0;
  for (const auto& team_id : teams) {
    auto sweeping = roster::strays_swept(shared_from_this(), team_id);
    TeamResult<std::size_t> swept;
    swept = co_await roster::under_roster(shared_from_this(), team_id, std::move(sweeping));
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

asio::awaitable<TeamResult<std::size_t>> TeamSessionService::start_teams_with_cut_turns() {
  if (!deps_.provisioning) co_return std::size_t{0};
  TeamResult<std::vector<TeamBoundConversation>> bound;
  bound = co_await deps_.provisioning->list_team_bound_conversations(std::nullopt);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // Team id to its owner, for the teams a cut turn was found in.
  std::map<std::string, std::string> teams;
  for (auto& conversation : *bound) {
    if (teams.contains(conversation.team_id)) continue;
    TeamResult<bool> cut;
    cut = co_await deps_.provisioning->turn_was_cut(conversation.conversation_id);
    if (!cut) {
      common::log_event(*service_logger(), warn, "a team slot's cut turn could not be looked for",
                        {{"team_id", conversation.team_id},
                         {"conversation_id", conversation.conversation_id},
                         {"error", cut.error().to_string()}});
      continue;
    }
    if (*cut) teams.emplace(conversation.team_id, conversation.user_id);
  }
  std::size_t started = 0;
  for (auto& [team_id, user_id] : teams) {
    TeamResult<void> up;
    up = co_await ensure_session(team_id, user_id);
    if (!up) {
      common::log_event(*service_logger(), warn, "team with a cut turn not started",
                        {{"team_id", team_id}, {"error", up.error().to_string()}});
      continue;
    }
    common::log_event(*service_logger(), info, "team started to continue a cut turn", {{"team_id", team_id}});
    ++started;
  }
  co_return started;
}

}  // namespace mirbex::team
