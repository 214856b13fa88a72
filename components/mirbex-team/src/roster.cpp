// The roster of a team while it runs: the lead spawning teammates, the
// routes adding and removing agents, renames, and the notices to the lead.
// What each stores of the team's agent list is a change of
// roster_stores.hpp, run under the team's roster lock.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/team/service.hpp"
#include "roster_stores.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

constexpr std::string_view kSpawnWelcome =
    "You have been spawned as a teammate. Read your mailbox and wait for instructions.";
constexpr std::string_view kAddedWelcome =
    "You have been added to the team. Read your mailbox and wait for instructions.";
// Backends accepted without looking at stored metadata. Any other backend has to prove itself in
// `spawn_agent` through its builtin metadata row.
constexpr std::array<std::string_view, 5> kTeamBackends = {"codex", "codebuddy", "claude", "gemini",
                                                           "mirbex"};

std::string joined_notice(const TeamAgent& agent) {
  return fmt::format(
      "A new teammate has joined the team: **{}** (role: {}, engine: {}). Call `team_members` for the "
      "current "
      "roster, then decide whether to assign them work.",
      agent.name, to_string(agent.role), agent.backend);
}

std::string removed_notice(std::string_view name) {
  return fmt::format(
      "Teammate **{}** has been removed from the team. Any work assigned to them is now unowned — call "
      "`team_task_list` and reassign or drop those tasks. Do not wait for a reply from them.",
      name);
}

// Absent text and text that does not parse both come back as nullopt, so callers need only one
// test for "nothing usable stored".
std::optional<Json> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = common::json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// What the attach of a new slot's runtime needs, copied out of the session:
// the task holds no session, so a stopped session is not kept alive by it.
struct AttachJob {
  std::string team_id;
  std::string user_id;
  TeamAgent agent;
  api_types::team_mcp::TeamMcpStdioConfig config;
  std::shared_ptr<ai_agent::IWorkerTaskManager> worker_tasks;
  std::weak_ptr<TeamSessionService> service;
  std::optional<TeammateRole> reserved_role;  // a reserved welcome wake to signal
};

// Writes the slot's team MCP settings, restarts and warms its agent up,
// registers its loop and only then signals its reserved wake. A failure
// drops the reserved wake (so the run can settle) and tells the lead.
asio::awaitable<void> attach_new_slot(AttachJob job) {
  // The lock turns the weak pointer into an owning one for the rest of the coroutine, so the
  // service outlives every await below. If the service is already gone, the job ends here without
  // touching the agent.
  auto service = job.service.lock();
  if (!service) co_return;
  const auto provisioner = service->provisioner();
  TeamResult<void> attached;
  attached = co_await provisioner.attach_agent_process(job.user_id, job.agent, job.config, job.worker_tasks);
  if (attached) {
    // The loop has to exist before the wake is signalled, since the loop is what runs the slot's
    // turns. The wake itself was queued earlier, by `spawn_agent` or `add_agent`; this only
    // signals it.
    service->register_event_loop(job.team_id, job.agent.slot_id);
    if (job.reserved_role) {
      service->notify_reserved_wake_for_team_work(job.team_id, job.agent.slot_id, *job.reserved_role,
                                                  TeamWakeSource::SpawnWelcome);
    }
    co_return;
  }
  // The text is copied out because it is used twice: in the log entry and in the message written
  // to the lead.
  const std::string error = attached.error().to_string();
  common::log_event(*session_logger(), warn,
                    "failed to attach spawned agent process; agent is persisted but not yet running",
                    {{"team_id", job.team_id}, {"slot_id", job.agent.slot_id}, {"error", error}});
  // The session is looked up again by team id because the job does not hold one. With no session,
  // or with no wake reserved for this slot, there is nothing to purge.
  if (auto session = service->find_session(job.team_id); session && job.reserved_role) {
    std::optional<api_types::team::TeamRunPayload> purged;
    purged = co_await session->run_manager()->purge_slot(job.agent.slot_id);
  }
  TeamResult<void> told;
  // This goes through the service, which finds the session itself. If the team was stopped during
  // the attach, the call returns a session-not-found error, which is only logged.
  told = co_await service->notify_leader_spawn_attach_failed(job.team_id, job.agent.slot_id, error);
  if (!told) {
    common::log_event(
        *session_logger(), warn, "failed to notify leader about spawned agent attach failure",
        {{"team_id", job.team_id}, {"slot_id", job.agent.slot_id}, {"error", told.error().to_string()}});
  }
}

void start_attach(const TeamSession& session, TeamAgent agent, std::optional<TeammateRole> reserved_role) {
  // Everything the task will need is copied here, while the session is at hand. `agent` is copied
  // rather than moved because its slot id is still needed for the log entry below.
  AttachJob job{
      session.team_id(),      session.user_id(), agent,        session.mcp_stdio_config(agent.slot_id),
      session.worker_tasks(), session.service(), reserved_role};
  if (!session.tasks()) {
    common::log_event(*session_logger(), warn, "no task group to attach the new slot's runtime",
                      {{"team_id", session.team_id()}, {"slot_id", agent.slot_id}});
    return;
  }
  // The attach runs in the session's task group and is not awaited, so `spawn_agent` and
  // `add_agent` finish without waiting for the runtime. An attach failure therefore reaches the
  // lead as a mailbox message, not as their result.
  session.tasks()->spawn(attach_new_slot(std::move(job)), "team-attach-slot");
}

}  // namespace

// ---- the session side ----

asio::awaitable<TeamResult<TeamAgent>> TeamSession::spawn_agent(std::string caller_slot_id,
                                                                SpawnAgentRequest request) const {
  TeamResult<TeamAgent> out;
  TeamResult<TeamAgent> caller;
  caller = co_await parts_.scheduler->get_agent(caller_slot_id);
  if (!caller) {
    out = std::unexpected(std::move(caller.error()));
    co_return out;
  }
  if (caller->role != TeammateRole::Lead) {
    out = std::unexpected(TeamError::leader_only("spawn_agent"));
    co_return out;
  }
  // The trimmed name is what gets stored and shown: "  Ana " becomes "Ana". The normalized form
  // below serves only for comparison.
  const std::string name(common::trim_white_space(request.name));
  if (name.empty()) {
    out = std::unexpected(TeamError::invalid_request("spawn_agent.name must not be empty"));
    co_return out;
  }
  const std::string normalized = scheduler::normalize_name(name);
  // A name can survive trimming and still normalize to nothing. Such names would all compare equal
  // in the check below, so they are refused first.
  if (normalized.empty()) {
    out = std::unexpected(TeamError::invalid_request("spawn_agent.name is empty after normalization"));
    co_return out;
  }
  std::vector<TeamAgent> agents;
  agents = co_await parts_.scheduler->list_agents();
  // Both sides are normalized, so names that differ only in what normalization drops count as the
  // same. This is an early refusal against the live roster; `spawn_ready` repeats the test against
  // the stored list under the roster lock, which settles two spawns racing for one name.
  const bool taken = std::any_of(agents.begin(), agents.end(), [&](const TeamAgent& a) {
    return scheduler::normalize_name(a.name) == normalized;
  });
  if (taken) {
    out = std::unexpected(TeamError::agent_name_taken(name));
    co_return out;
  }
  // The teammate runs on the lead's backend unless the request names another, and a blank type
  // counts as none. With a lead on "claude", an agent type of "  " gives "claude" and " gemini "
  // gives "gemini".
  std::string backend = caller->backend;
  if (request.agent_type && !common::is_blank(*request.agent_type)) {
    backend = std::string(common::trim_white_space(*request.agent_type));
  }
  // The service may be gone by now. That is reported only after the backend check, so a backend
  // outside the fixed list is then refused as not allowed, while a listed one gets the
  // live-service error.
  auto service = parts_.service.lock();
  bool capable = std::find(kTeamBackends.begin(), kTeamBackends.end(), backend) != kTeamBackends.end();
  if (!capable && service && service->deps().agent_metadata) {
    std::expected<std::optional<db::AgentMetadataRow>, db::DbError> entry;
    entry = co_await service->deps().agent_metadata->find_builtin_by_backend(backend);
    // Two tests in one: the lookup succeeded, and it found a row. If either fails, `capable` stays
    // false and the backend is refused.
    if (entry && *entry) {
      const auto& row = **entry;
      if (row.behavior_policy) {
        auto policy =
            common::record::read_text<api_types::agent_discovery::BehaviorPolicy>(*row.behavior_policy);
        capable = policy && policy->supports_team;
      }
      // Either source is enough. A missing or unreadable policy, or one without team support,
      // still leaves the MCP capability to decide.
      if (!capable) capable = common::has_mcp_capability(parsed(row.agent_capabilities));
    }
  }
  if (!capable) {
    out = std::unexpected(TeamError::backend_not_allowed(backend));
    co_return out;
  }
  if (!service) {
    out = std::unexpected(TeamError::invalid_request("spawn_agent requires a live TeamSessionService"));
    co_return out;
  }
  std::string model;
  // The model is the first one available of: the request's, the backend's stored default, the
  // caller's own. For example, with no model in the request and a stored default of "m1" the slot
  // gets "m1"; without that default it gets the lead's model.
  if (request.model && !request.model->empty()) {
    model = *request.model;
  } else {
    std::optional<std::string> fallback;
    fallback = co_await service->default_model_for_backend(backend);
    model = fallback.value_or(caller->model);
  }
  NewAgentProvisioning input;
  input.user_id = parts_.user_id;
  input.team_id = team_id();
  input.name = name;
  input.backend = backend;
  input.model = model;
  input.custom_agent_id = request.custom_agent_id;
  input.role = TeammateRole::Teammate;
  TeamResult<TeamAgent> stored;
  // The slot id, the conversation and the team size limit are all handled in this step, under the
  // roster lock. The slot id is known only from its result, so nothing earlier can refer to the
  // new slot.
  stored = co_await service->persist_spawned_agent(team_id(), std::move(input));
  if (!stored) {
    out = std::unexpected(std::move(stored.error()));
    co_return out;
  }
  const TeamAgent agent = *stored;
  // The scheduler learns of the slot only once the stored list holds it, so a refused store leaves
  // the live roster unchanged.
  co_await parts_.scheduler->add_agent(agent);
  TeamResult<MailboxMessage> welcomed;
  std::string welcome(kSpawnWelcome);
  // The welcome comes from the lead's slot, whereas `add_agent` sends its own as "user". It is
  // written before the wake is reserved, so the woken agent finds it in its mailbox.
  welcomed = co_await parts_.mailbox->write(team_id(), agent.slot_id, caller_slot_id,
                                            MailboxMessageType::Message, std::move(welcome), std::nullopt);
  if (!welcomed) {
    out = std::unexpected(std::move(welcomed.error()));
    co_return out;
  }
  TeamResult<TeammateRole> reserved;
  // Reserving before the attach keeps the run from settling while the runtime is still coming up.
  // `attach_new_slot` later signals this wake, or purges it if the attach fails.
  reserved = co_await reserve_wake_for_team_work(agent.slot_id, TeamWakeSource::SpawnWelcome);
  if (!reserved) {
    out = std::unexpected(std::move(reserved.error()));
    co_return out;
  }
  common::log_event(*session_logger(), info, "spawn welcome wake reserved before runtime attach",
                    {{"team_id", team_id()},
                     {"slot_id", agent.slot_id},
                     {"target_role", debug_name(*reserved)},
                     {"wake_source", to_string(TeamWakeSource::SpawnWelcome)}});
  start_attach(*this, agent, *reserved);
  out = agent;
  co_return out;
}

// Brings a slot that the service has already stored into the running team. The stored change
// stands whatever happens here, so a failed welcome or wake is logged and the runtime is attached
// anyway.
asio::awaitable<void> TeamSession::add_agent(TeamAgent agent) const {
  co_await parts_.scheduler->add_agent(agent);
  TeamResult<MailboxMessage> welcomed;
  std::string from = "user";
  std::string welcome(kAddedWelcome);
  welcomed = co_await parts_.mailbox->write(team_id(), agent.slot_id, std::move(from),
                                            MailboxMessageType::Message, std::move(welcome), std::nullopt);
  if (!welcomed) {
    common::log_event(
        *session_logger(), warn, "add_agent: welcome mailbox write failed (non-fatal)",
        {{"team_id", team_id()}, {"slot_id", agent.slot_id}, {"error", welcomed.error().to_string()}});
  }
  std::string notice = joined_notice(agent);
  co_await notify_leader_roster_change(std::move(notice));
  // The welcome wake is queued now and signalled once the slot's loop runs
  // over its attached runtime.
  std::optional<TeammateRole> reserved_role;
  std::optional<std::string> run;
  // A wake is reserved only inside an active run. Without one `reserved_role` stays empty: the
  // slot is still attached and its loop registered, but nothing is signalled and the welcome waits
  // in the mailbox.
  run = co_await parts_.run_manager->active_run_id();
  if (run) {
    TeamResult<TeammateRole> reserved;
    reserved = co_await reserve_wake_for_team_work(agent.slot_id, TeamWakeSource::SpawnWelcome);
    if (reserved) {
      reserved_role = *reserved;
    } else {
      common::log_event(
          *session_logger(), warn, "add_agent: welcome wake failed (non-fatal, mailbox entry stands)",
          {{"team_id", team_id()}, {"slot_id", agent.slot_id}, {"error", reserved.error().to_string()}});
    }
  }
  start_attach(*this, agent, reserved_role);
}

// Detaches a slot from the running team: its shutdown request, queued wakes and loop go first,
// then its scheduler entry, then its agent process. The result is the agent as the scheduler knew
// it, so that the caller can name it in the notice to the lead.
asio::awaitable<TeamResult<std::optional<TeamAgent>>> TeamSession::remove_agent(std::string slot_id) const {
  TeamResult<std::optional<TeamAgent>> out;
  std::optional<TeamAgent> known;
  {
    // The agent is read before the removal because the scheduler's removal returns only the
    // conversation id, and the name would be lost.
    TeamResult<TeamAgent> agent;
    agent = co_await parts_.scheduler->get_agent(slot_id);
    if (agent) known = std::move(*agent);
  }
  {
    // The lock lives in its own block so that it is released before the next await. A std::mutex
    // must not be held across a suspension, since the coroutine may resume on another thread.
    std::lock_guard lock(shutdown_mutex_);
    shutdown_requests_.erase(slot_id);
  }
  std::optional<api_types::team::TeamRunPayload> purged;
  purged = co_await parts_.run_manager->purge_slot(slot_id);
  if (parts_.loops) parts_.loops->remove(slot_id);
  TeamResult<std::string> removed;
  removed = co_await parts_.scheduler->remove_agent(slot_id);
  if (!removed) {
    out = std::unexpected(std::move(removed.error()));
    co_return out;
  }
  if (parts_.worker_tasks) {
    // The task manager knows agents by conversation id, not slot id. A failed kill is only logged,
    // because by now the scheduler no longer holds the slot.
    auto killed = parts_.worker_tasks->kill(*removed, ai_agent::AgentKillReason::TeamDeleted);
    if (!killed) {
      common::log_event(*session_logger(), warn, "remove_agent: task_manager.kill failed (non-fatal)",
                        {{"team_id", team_id()},
                         {"slot_id", slot_id},
                         {"conversation_id", *removed},
                         {"error", killed.error().to_string()}});
    }
  }
  out = std::move(known);
  co_return out;
}

// Best effort: a team without a lead gets no notice, and a failed write or wake is logged rather
// than returned, so the roster change that led here is unaffected.
asio::awaitable<void> TeamSession::notify_leader_roster_change(std::string notice) const {
  std::optional<std::string> lead;
  lead = co_await parts_.scheduler->find_lead_slot_id();
  if (!lead) co_return;
  TeamResult<MailboxMessage> written;
  std::string from = "user";
  written = co_await parts_.mailbox->write(team_id(), *lead, std::move(from), MailboxMessageType::Message,
                                           std::move(notice), std::nullopt);
  if (!written) {
    common::log_event(*session_logger(), warn, "roster change notice to lead failed (non-fatal)",
                      {{"team_id", team_id()}, {"slot_id", *lead}, {"error", written.error().to_string()}});
    co_return;
  }
  std::optional<std::string> run;
  run = co_await parts_.run_manager->active_run_id();
  // The notice is already in the mailbox. Without an active run the lead is not woken for it, so a
  // roster change does not set a team working by itself.
  if (!run) co_return;
  TeamResult<TeammateRole> woken;
  woken = co_await wake_agent_for_team_work(*lead, TeamWakeSource::UserIntervention);
  if (!woken) {
    common::log_event(*session_logger(), warn,
                      "roster change wake for lead failed (non-fatal, mailbox entry stands)",
                      {{"team_id", team_id()}, {"slot_id", *lead}, {"error", woken.error().to_string()}});
  }
}

// Unlike `notify_leader_roster_change`, this returns its failures to the caller and wakes the lead
// without first asking for an active run. The message carries the failed slot as its sender.
asio::awaitable<TeamResult<void>> TeamSession::notify_leader_spawn_attach_failed(std::string slot_id,
                                                                                 std::string error) const {
  TeamResult<void> out;
  std::optional<std::string> lead;
  lead = co_await parts_.scheduler->find_lead_slot_id();
  if (!lead) {
    out = std::unexpected(TeamError::agent_not_found("lead"));
    co_return out;
  }
  TeamResult<MailboxMessage> written;
  std::string notice =
      fmt::format("Spawned teammate {} failed to attach its runtime. Error: {}", slot_id, error);
  written = co_await parts_.mailbox->write(team_id(), *lead, slot_id, MailboxMessageType::Message,
                                           std::move(notice), std::nullopt);
  if (!written) {
    out = std::unexpected(std::move(written.error()));
    co_return out;
  }
  TeamResult<TeammateRole> woken;
  woken = co_await wake_agent_for_team_work(*lead, TeamWakeSource::SpawnAttachFailure);
  // Only the wake failed in this case; the message itself stays in the lead's mailbox.
  if (!woken) out = std::unexpected(std::move(woken.error()));
  co_return out;
}

// Keeps at most one request per slot, tied to the run it was made in; a later request replaces the
// earlier one. The mutex guards the map here, in `take_shutdown_request` and in `remove_agent`.
void TeamSession::record_shutdown_request(std::string slot_id, std::string team_run_id) const {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_requests_.insert_or_assign(std::move(slot_id), std::move(team_run_id));
}

bool TeamSession::take_shutdown_request(std::string_view slot_id, std::string_view team_run_id) const {
  std::lock_guard lock(shutdown_mutex_);
  auto it = shutdown_requests_.find(slot_id);
  if (it == shutdown_requests_.end()) return false;
  // The entry is used up whether or not the run matches. If a request was recorded for run "r1",
  // taking it with "r2" returns false and erases it, and a later take with "r1" is false too. A
  // request from an earlier run thus never shuts down an agent in a later one.
  const bool current = it->second == team_run_id;
  shutdown_requests_.erase(it);
  return current;
}

// ---- the service side (the stored changes are roster_stores.cpp's) ----

asio::awaitable<TeamResult<TeamAgent>> TeamSessionService::spawn_agent_in_session(std::string team_id,
                                                                                  std::string caller_slot_id,
                                                                                  SpawnAgentRequest request) {
  TeamResult<TeamAgent> out;
  TeamResult<void> active;
  // A spawn is team work, so it needs an active run as well as a session. `add_agent` on the
  // service has neither condition, and changes the stored list even when the team is not running.
  active = co_await require_active_team_run_for_team_work(team_id);
  if (!active) {
    out = std::unexpected(std::move(active.error()));
    co_return out;
  }
  auto session = find_session(team_id);
  if (!session) {
    out = std::unexpected(TeamError::session_not_found(team_id));
    co_return out;
  }
  out = co_await session->spawn_agent(std::move(caller_slot_id), std::move(request));
  co_return out;
}

// Reads the backend's default model from its stored metadata. A missing repository, a failed
// lookup, no row or unreadable JSON all give nullopt, and `spawn_agent` then falls back to the
// caller's model.
asio::awaitable<std::optional<std::string>> TeamSessionService::default_model_for_backend(
    std::string backend) const {
  std::optional<std::string> out;
  if (!deps_.agent_metadata) co_return out;
  std::expected<std::optional<db::AgentMetadataRow>, db::DbError> entry;
  entry = co_await deps_.agent_metadata->find_builtin_by_backend(backend);
  if (!entry || !*entry) co_return out;
  auto value = parsed((*entry)->available_models);
  if (!value) co_return out;
  if (value->is_object() && value->contains("current_model_id")) {
    const auto& current = (*value)["current_model_id"];
    // A current model that is empty or not a string is passed over, and the list of models below
    // is tried instead.
    if (current.is_string() && !current.get_ref<const std::string&>().empty()) {
      out = current.get<std::string>();
      co_return out;
    }
  }
  // The list may sit under "available_models" or be the whole value. `list` points into `value`,
  // so `value` must stay alive and unchanged while it is used.
  const Json* list = nullptr;
  if (value->is_object() && value->contains("available_models") && (*value)["available_models"].is_array()) {
    list = &(*value)["available_models"];
  } else if (value->is_array()) {
    list = &*value;
  }
  if (list != nullptr && !list->empty()) {
    // Only the first entry counts. `[{"id":"m1"},{"id":"m2"}]` gives "m1"; if the first entry has
    // no string id, there is no default even when a later one has.
    const auto& first = list->front();
    if (first.is_object() && first.contains("id") && first["id"].is_string())
      out = first["id"].get<std::string>();
  }
  co_return out;
}

asio::awaitable<TeamResult<TeamAgent>> TeamSessionService::persist_spawned_agent(std::string team_id,
                                                                                 NewAgentProvisioning input) {
  // Building the step runs nothing yet: an asio awaitable starts only when awaited, which happens
  // under the roster lock. The step takes its own copy of `team_id`, which is moved away on the
  // next call.
  auto step = roster::spawned_slot(shared_from_this(), team_id, std::move(input));
  TeamResult<TeamAgent> out;
  out = co_await roster::under_roster(shared_from_this(), std::move(team_id), std::move(step));
  co_return out;
}

asio::awaitable<TeamResult<void>> TeamSessionService::notify_leader_spawn_attach_failed(std::string team_id,
                                                                                        std::string slot_id,
                                                                                        std::string error) {
  TeamResult<void> out;
  auto session = find_session(team_id);
  if (!session) {
    out = std::unexpected(TeamError::session_not_found(team_id));
    co_return out;
  }
  out = co_await session->notify_leader_spawn_attach_failed(std::move(slot_id), std::move(error));
  co_return out;
}

// The stored list changes first and the running session follows. A refused store returns before
// the session is touched.
asio::awaitable<TeamResult<TeamAgent>> TeamSessionService::add_agent(
    std::string team_id, std::string user_id, api_types::team::AddAgentRequest request) {
  TeamResult<TeamAgent> out;
  auto step = roster::added_slot(shared_from_this(), team_id, std::move(user_id), std::move(request));
  TeamResult<TeamAgent> stored;
  stored = co_await roster::under_roster(shared_from_this(), team_id, std::move(step));
  if (!stored) {
    out = std::unexpected(std::move(stored.error()));
    co_return out;
  }
  const TeamAgent agent = *stored;
  // The session call happens after `under_roster` has returned. A team that is not running has
  // only its list changed: no welcome, no notice and no attach.
  if (auto session = find_session(team_id)) co_await session->add_agent(agent);
  out = agent;
  co_return out;
}

asio::awaitable<TeamResult<TeamAgent>> TeamSessionService::remove_agent(std::string team_id,
                                                                        std::string slot_id,
                                                                        std::optional<std::string> user_id) {
  TeamResult<TeamAgent> out;
  // A call without a user id acts as the user of the team's running session.
  std::string owner = user_id ? *user_id : get_session_user_id(team_id).value_or("");
  auto step = roster::removed_slot(shared_from_this(), team_id, slot_id, std::move(owner));
  TeamResult<TeamAgent> removed;
  removed = co_await roster::under_roster(shared_from_this(), team_id, std::move(step));
  if (!removed) {
    out = std::unexpected(std::move(removed.error()));
    co_return out;
  }
  if (auto session = find_session(team_id)) {
    TeamResult<std::optional<TeamAgent>> detached;
    // By this point the stored list no longer holds the slot, whatever the session reports.
    // `slot_id` was copied into the step above because it is needed again here.
    detached = co_await session->remove_agent(slot_id);
    if (!detached) {
      out = std::unexpected(std::move(detached.error()));
      co_return out;
    }
    if (*detached) {
      // The lead is told only after the slot has left the scheduler, so a `team_members` call
      // prompted by the notice does not find it there. The name is the one the live roster had.
      std::string notice = removed_notice((*detached)->name);
      co_await session->notify_leader_roster_change(std::move(notice));
    }
  }
  out = std::move(*removed);
  co_return out;
}

asio::awaitable<TeamResult<void>> TeamSessionService::rename_agent(std::string user_id, std::string team_id,
                                                                   std::string slot_id,
                                                                   std::string new_name) {
  // `team_id`, `slot_id` and `new_name` are copied into the step, not moved, since the live rename
  // below uses them again.
  auto step = roster::renamed_slot(shared_from_this(), std::move(user_id), team_id, slot_id, new_name);
  TeamResult<void> out;
  out = co_await roster::under_roster(shared_from_this(), team_id, std::move(step));
  if (!out) co_return out;
  // The name is changed in the live scheduler only after it was accepted and stored, so a name
  // that is taken or empty after normalization never reaches the running team.
  if (auto scheduler = get_session_scheduler(team_id)) {
    TeamResult<void> renamed;
    renamed = co_await scheduler->rename_agent(slot_id, new_name);
  }
  co_return out;
}

}  // namespace mirbex::team
