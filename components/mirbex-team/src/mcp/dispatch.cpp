/*
 * Runs a team tool by its name and answers with text, either as a success or as an error.
 * dispatch_tool picks the handler; a handler that takes arguments reads them into a typed input,
 * then acts through the scheduler or the team service. The scheduler is held by shared pointer,
 * while the service is a weak one that handlers must lock before use. Tools that name an agent
 * first turn that name into a slot id with resolve_agent_target.
 */
#include "mirbex/team/mcp/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/team/mcp/tools.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/service.hpp"

namespace mirbex::team::mcp {

namespace asio = boost::asio;

namespace {

// Success and error both carry plain text, so this wrapper is what makes a reply an error; a
// string assigned directly to an outcome counts as success.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string lowered(std::string_view text) { return common::unicode::to_lower(text); }

asio::awaitable<ToolOutcome> exec_spawn_agent(Json arguments, std::string team_id, std::string caller,
                                              std::weak_ptr<TeamSessionService> service, TeammateRole role) {
  ToolOutcome out;
  // The role is checked before the arguments are read, so another role gets this refusal even when
  // its arguments are malformed.
  if (role != TeammateRole::Lead) {
    out = fail("Only Lead can spawn agents");
    co_return out;
  }
  auto input = read_tool_input<SpawnAgentInput>(arguments);
  if (!input) {
    out = fail("Invalid params: " + input.error());
    co_return out;
  }
  if (auto fault = common::bounds::name_fault("name", input->name)) {
    out = fail(TeamError::invalid_request(std::move(*fault)).to_string());
    co_return out;
  }
  SpawnAgentRequest request;
  request.name = input->name;
  // `agent_type` wins when both are given; `backend` only fills in when it is absent.
  request.agent_type = input->agent_type ? input->agent_type : input->backend;
  request.custom_agent_id = input->custom_agent_id;
  request.model = input->model;
  // The locked pointer lives until the coroutine ends, which keeps the service alive across the
  // await below.
  auto strong = service.lock();
  if (!strong) {
    out = fail("Team service not available; cannot spawn agent");
    co_return out;
  }
  TeamResult<TeamAgent> spawned;
  spawned = co_await strong->spawn_agent_in_session(team_id, caller, std::move(request));
  if (!spawned) {
    out = fail(spawned.error().to_string());
  } else {
    out = fmt::format("Agent '{}' spawned (slot_id={})", spawned->name, spawned->slot_id);
  }
  co_return out;
}

// Applies a scheduler action; `success` is the reply when it worked.
asio::awaitable<ToolOutcome> apply_action(std::shared_ptr<TeammateManager> scheduler, std::string actor,
                                          SchedulerAction action, std::string success) {
  ToolOutcome out;
  TeamResult<std::optional<std::string>> done;
  // Only success or failure matters here: the optional string the action may return is dropped in
  // favour of the caller's text.
  done = co_await scheduler->execute_action(std::move(actor), action);
  if (!done) {
    out = fail(done.error().to_string());
  } else {
    out = std::move(success);
  }
  co_return out;
}

asio::awaitable<ToolOutcome> exec_task_create(Json arguments, std::shared_ptr<TeammateManager> scheduler) {
  ToolOutcome out;
  auto input = read_tool_input<TaskCreateInput>(arguments);
  if (!input) {
    out = fail("Invalid params: " + input.error());
    co_return out;
  }
  actions::CreateTask action;
  action.subject = input->subject;
  action.description = input->description;
  action.owner = input->owner;
  // Without a `blocked_by` list the task is created with an empty one.
  action.blocked_by = input->blocked_by.value_or(std::vector<std::string>{});
  SchedulerAction wrapped = std::move(action);
  // Task changes are made as "system" because the dispatcher doesn't hand the task handlers the
  // caller's slot.
  std::string actor = "system";
  std::string success = fmt::format("Task '{}' created", input->subject);
  out = co_await apply_action(scheduler, std::move(actor), std::move(wrapped), std::move(success));
  co_return out;
}

asio::awaitable<ToolOutcome> exec_task_update(Json arguments, std::shared_ptr<TeammateManager> scheduler) {
  ToolOutcome out;
  auto input = read_tool_input<TaskUpdateInput>(arguments);
  if (!input) {
    out = fail("Invalid params: " + input.error());
    co_return out;
  }
  actions::UpdateTask action;
  // The fields go on just as they were read, with no default put in, unlike the empty list that
  // task creation supplies.
  action.task_id = input->task_id;
  action.status = input->status;
  action.description = input->description;
  action.owner = input->owner;
  action.blocked_by = input->blocked_by;
  SchedulerAction wrapped = std::move(action);
  std::string actor = "system";
  std::string success = fmt::format("Task '{}' updated", input->task_id);
  out = co_await apply_action(scheduler, std::move(actor), std::move(wrapped), std::move(success));
  co_return out;
}

asio::awaitable<ToolOutcome> exec_task_list(std::shared_ptr<TeammateManager> scheduler) {
  ToolOutcome out;
  TeamResult<std::vector<TeamTask>> tasks;
  tasks = co_await scheduler->list_tasks();
  if (!tasks) {
    out = fail(tasks.error().to_string());
  } else {
    out = pretty_json(task_items(*tasks));
  }
  co_return out;
}

// Listing agents has no failure path, so this tool's outcome is always a success.
asio::awaitable<ToolOutcome> exec_members(std::shared_ptr<TeammateManager> scheduler) {
  ToolOutcome out;
  std::vector<TeamAgent> agents;
  agents = co_await scheduler->list_agents();
  out = pretty_json(member_items(agents));
  co_return out;
}

asio::awaitable<ToolOutcome> exec_rename_agent(Json arguments, std::string team_id,
                                               std::shared_ptr<TeammateManager> scheduler,
                                               std::weak_ptr<TeamSessionService> service) {
  ToolOutcome out;
  auto input = read_tool_input<RenameAgentInput>(arguments);
  if (!input) {
    out = fail("Invalid params: " + input.error());
    co_return out;
  }
  if (auto fault = common::bounds::name_fault("new_name", input->new_name)) {
    out = fail(TeamError::invalid_request(std::move(*fault)).to_string());
    co_return out;
  }
  ToolOutcome target;
  // Despite its name, the `slot_id` argument may hold an agent's name; from here on `*target` is
  // the real slot id. A failed lookup is returned with its own text.
  target = co_await resolve_agent_target(scheduler, input->slot_id);
  if (!target) co_return target;
  auto strong = service.lock();
  TeamResult<void> renamed;
  // Once the service is gone, the rename goes straight to the scheduler. While it exists, the
  // rename must go through it on behalf of the session's user, and a team without such a user is
  // refused rather than sent down the scheduler path.
  if (!strong) {
    renamed = co_await scheduler->rename_agent(*target, input->new_name);
  } else {
    auto user = strong->get_session_user_id(team_id);
    if (!user) {
      out = fail("No active session for team " + team_id);
      co_return out;
    }
    renamed = co_await strong->rename_agent(*user, team_id, *target, input->new_name);
  }
  if (!renamed) {
    out = fail(renamed.error().to_string());
  } else {
    // The reply repeats the target as the caller wrote it: for an agent addressed as "Ada" it says
    // 'Ada', not the slot id.
    out = fmt::format("Agent '{}' renamed to '{}'", input->slot_id, input->new_name);
  }
  co_return out;
}

// Asks a teammate to shut down in a fixed order: check that the team has an active run, execute
// the action, record the request, wake the target. The earlier checks return before the scheduler
// is asked for anything.
asio::awaitable<ToolOutcome> exec_shutdown_agent(Json arguments, std::string team_id, std::string caller,
                                                 std::shared_ptr<TeammateManager> scheduler,
                                                 std::weak_ptr<TeamSessionService> service,
                                                 TeammateRole role) {
  ToolOutcome out;
  if (role != TeammateRole::Lead) {
    out = fail("Only Lead can shut down agents");
    co_return out;
  }
  auto input = read_tool_input<ShutdownAgentInput>(arguments);
  if (!input) {
    out = fail("Invalid params: " + input.error());
    co_return out;
  }
  ToolOutcome target;
  target = co_await resolve_agent_target(scheduler, input->slot_id);
  if (!target) co_return target;
  auto strong = service.lock();
  // Unlike a rename, this has no way around a missing service, since the service does the waking.
  if (!strong) {
    out = fail("Team service not available; cannot wake shutdown target");
    co_return out;
  }
  TeamResult<void> active;
  // Checked before the action, so a team without an active run gets no shutdown request.
  active = co_await strong->require_active_team_run_for_team_work(team_id);
  if (!active) {
    out = fail(active.error().to_string());
    co_return out;
  }
  actions::ShutdownAgent action;
  action.slot_id = *target;
  action.reason = input->reason;
  const SchedulerAction wrapped = std::move(action);
  TeamResult<std::optional<std::string>> requested;
  // The action runs under the caller's own slot, not as "system" like the task tools.
  requested = co_await scheduler->execute_action(caller, wrapped);
  if (!requested) {
    out = fail(requested.error().to_string());
    co_return out;
  }
  // Remembered for this run, so that only this teammate's answer to it can
  // remove it.
  if (auto session = strong->find_session(team_id)) {
    std::optional<std::string> run;
    run = co_await session->run_manager()->active_run_id();
    // Without an active run nothing is recorded, yet the target is still woken.
    if (run) session->record_shutdown_request(*target, *run);
  }
  TeamResult<TeammateRole> woken;
  woken = co_await strong->wake_agent_for_team_work(team_id, *target, TeamWakeSource::McpShutdownRequest);
  // A failed wake is reported as an error, but the request executed above is not taken back.
  if (!woken) {
    out = fail(woken.error().to_string());
  } else {
    out = fmt::format("Shutdown request sent to agent '{}'", *target);
  }
  co_return out;
}

}  // namespace

// Finds one slot id for a text that is either a slot id or an agent name. An exact slot id wins
// over any name: if "s2" is both a slot and another agent's name, the slot is chosen.
asio::awaitable<ToolOutcome> resolve_agent_target(std::shared_ptr<TeammateManager> scheduler,
                                                  std::string target) {
  ToolOutcome out;
  std::vector<TeamAgent> agents;
  agents = co_await scheduler->list_agents();
  for (const auto& agent : agents) {
    if (agent.slot_id == target) {
      out = target;
      co_return out;
    }
  }
  // Names are compared without regard to case, and all matches are gathered so that an ambiguous
  // one is refused. With "Ana" in s1 and "ANA" in s2, the target "ana" fails while "s1" still
  // works.
  const std::string wanted = lowered(target);
  std::vector<std::string> matches;
  for (const auto& agent : agents) {
    if (lowered(agent.name) == wanted) matches.push_back(agent.slot_id);
  }
  if (matches.empty()) {
    out = fail(fmt::format("No agent matches '{}'", target));
  } else if (matches.size() > 1) {
    out = fail(fmt::format("Multiple agents match '{}'", target));
  } else {
    out = matches.front();
  }
  co_return out;
}

// Tool names must match exactly. The caller's role goes only to the spawn and shutdown handlers,
// which enforce it themselves, so a new Lead-only tool has to be given the role too. `scheduler`
// must not be null, as handlers call it unchecked; `service` may have expired.
asio::awaitable<ToolOutcome> dispatch_tool(std::string tool, Json arguments, std::string team_id,
                                           std::string caller_slot_id, TeammateRole caller_role,
                                           std::shared_ptr<TeammateManager> scheduler,
                                           std::weak_ptr<TeamSessionService> service) {
  ToolOutcome out;
  if (tool == "team_send_message") {
    out = co_await exec_send_message(team_id, caller_slot_id, std::move(arguments), scheduler, service);
  } else if (tool == "team_spawn_agent") {
    out = co_await exec_spawn_agent(std::move(arguments), team_id, caller_slot_id, service, caller_role);
  } else if (tool == "team_task_create") {
    out = co_await exec_task_create(std::move(arguments), scheduler);
  } else if (tool == "team_task_update") {
    out = co_await exec_task_update(std::move(arguments), scheduler);
  } else if (tool == "team_task_list") {
    out = co_await exec_task_list(scheduler);
  } else if (tool == "team_members") {
    out = co_await exec_members(scheduler);
  } else if (tool == "team_rename_agent") {
    out = co_await exec_rename_agent(std::move(arguments), team_id, scheduler, service);
  } else if (tool == "team_shutdown_agent") {
    out = co_await exec_shutdown_agent(std::move(arguments), team_id, caller_slot_id, scheduler, service,
                                       caller_role);
  } else if (tool == "team_list_models") {
    // The model list comes back as plain text rather than an outcome, so this branch always
    // reports success.
    std::string list;
    list = co_await exec_list_models(std::move(arguments), service);
    out = std::move(list);
  } else if (tool == "team_describe_assistant") {
    out = std::string("Preset assistant not found");
  } else {
    out = fail("Unknown tool: " + tool);
  }
  co_return out;
}

}  // namespace mirbex::team::mcp
