/*
 * Carries mail and wakes to the agents of a team. A wake has two steps: it is recorded in the run
 * manager, then the slot's event loop is notified, so a slot without a loop keeps its recorded
 * wake. For a turn, the agent, the task list and the unread mailbox rows are turned into a prompt,
 * and mailbox rows can also be copied into the agent's conversation. The methods are const and
 * work on shared parts handed over at construction, so state changes land in the scheduler,
 * mailbox, run manager and loops. Errors that would lose work are returned, while display failures
 * are only logged.
 */
#include "mirbex/team/session.hpp"

#include <fmt/format.h>

#include <array>

#include "log.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/prompts.hpp"
#include "mirbex/team/service.hpp"
#include "mirbex/team/spawn_support.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using spdlog::level::info;
using spdlog::level::warn;

// Repeated calls for a slot return the same token, so a config built a second time does not
// invalidate the first one.
std::string SlotTokens::issue(std::string_view slot_id) {
  return tokens_.write(slot_id, [&](auto& map) {
    auto [it, added] = map.try_emplace(std::string(slot_id));
    // try_emplace leaves an empty string behind for a new slot, which is filled here. Generating
    // an id without this test would replace a token already handed out, and verify would then
    // reject its holder.
    if (added) it->second = common::generate_id();
    return it->second;
  });
}

// A slot that was never issued a token fails verification, and asking about it adds no entry.
bool SlotTokens::verify(std::string_view slot_id, std::string_view token) const {
  auto issued = tokens_.read(slot_id, [&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(std::string(slot_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  // The comparison takes the same time wherever the strings differ, so response times do not
  // reveal how much of a guess was right.
  return issued && common::constant_time_eq(*issued, token);
}

TeamSession::TeamSession(Parts parts) : parts_(std::move(parts)) {}

// Building the config also issues the slot's token if it has none yet, so verify accepts the token
// as soon as the config exists.
api_types::team_mcp::TeamMcpStdioConfig TeamSession::mcp_stdio_config(std::string_view slot_id) const {
  api_types::team_mcp::TeamMcpStdioConfig config;
  config.team_id = team_id();
  // Port 0 stands for a session that has no MCP server.
  config.port = parts_.mcp ? parts_.mcp->port() : 0;
  config.token = parts_.slot_tokens->issue(slot_id);
  config.slot_id = std::string(slot_id);
  config.binary_path = common::text::utf8_lossy(parts_.backend_executable.native());
  return config;
}

asio::awaitable<void> TeamSession::stop() const {
  common::log_event(*session_logger(), spdlog::level::info, "TeamSession stopping", {{"team_id", team_id()}});
  if (parts_.mcp) co_await parts_.mcp->stop();
}

// The values are matched by position, so a field added to or moved in AgentLoopContext needs the
// same change here.
AgentLoopContext TeamSession::loop_context(std::string slot_id) const {
  // The session is shared: the registry hands each loop another reference.
  return AgentLoopContext{
      team_id(),      std::move(slot_id),    user_id(),    nullptr,          parts_.scheduler,
      parts_.mailbox, parts_.turn_execution, parts_.loops, parts_.loop_clock};
}

// Nothing is marked read here: the rows used for the prompt go back in the result together with
// the count left over. A failed lookup of the agent, mail or tasks ends the call before any prompt
// is built.
asio::awaitable<TeamResult<WakeInput>> TeamSession::compute_wake_input(std::string slot_id) const {
  TeamResult<TeamAgent> agent;
  agent = co_await parts_.scheduler->get_agent(slot_id);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  TeamResult<std::vector<MailboxMessage>> messages;
  messages = co_await parts_.mailbox->peek_unread(team_id(), slot_id);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  TeamResult<std::vector<TeamTask>> tasks;
  tasks = co_await parts_.scheduler->list_tasks();
  if (!tasks) co_return std::unexpected(std::move(tasks.error()));
  // A turn reads what fits its prompt; the rest stays unread for the next.
  const std::size_t taken = prompts::wake_mail_count(*messages);
  // With 12 unread rows of which 5 fit, taken is 5 and left is 7, and the erase keeps the first 5.
  // wake_mail_count must not exceed the number of rows, or this unsigned subtraction wraps and the
  // erase starts past the end.
  const std::size_t left = messages->size() - taken;
  messages->erase(messages->begin() + static_cast<std::ptrdiff_t>(taken), messages->end());
  // Built after the erase, so the prompt shows exactly the rows returned in input.messages.
  std::string payload = prompts::build_wake_payload(*agent, *tasks, *messages, left);

  WakeInput input;
  input.first_turn = co_await parts_.scheduler->peek_first_turn(slot_id);
  // Only the first turn carries the role's system prompt, placed ahead of the payload; later turns
  // get the payload alone.
  if (input.first_turn) {
    std::string system;
    if (agent->role == TeammateRole::Teammate) {
      system = prompts::build_teammate_prompt(*agent, parts_.team.name);
    } else {
      std::vector<std::pair<std::string, std::string>> types;
      types = co_await available_agent_types();
      std::vector<TeamAgent> agents;
      agents = co_await parts_.scheduler->list_agents();
      system = prompts::build_lead_prompt(parts_.team.name, agents, types);
    }
    input.prompt = std::move(system) + "\n\n" + payload;
  } else {
    input.prompt = std::move(payload);
  }
  // Must be read before the vector is moved out below. It speaks of the rows taken for this turn,
  // not of those counted in unread_left.
  input.has_messages = !messages->empty();
  input.unread_left = left;
  input.team_run_id = co_await parts_.run_manager->active_run_id();
  input.conversation_id = agent->conversation_id;
  input.messages = std::move(*messages);
  input.role = agent->role;
  co_return input;
}

// Yields pairs of agent key and display name for the lead's prompt. Metadata rows go in first and
// the defaults fill the gaps, so a row's own name wins over the capitalized default.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> TeamSession::available_agent_types() const {
  static constexpr std::array<std::string_view, 5> kDefaults = {"claude", "codex", "gemini", "mirbex",
                                                                "codebuddy"};
  std::vector<std::pair<std::string, std::string>> types;
  // The session holds the service weakly. If it is gone, has no metadata or the listing fails, the
  // result is just the defaults; the locked pointer keeps the service alive across the await.
  auto service = parts_.service.lock();
  if (service && service->deps().agent_metadata) {
    auto rows = co_await service->deps().agent_metadata->list_all();
    if (rows) {
      for (const auto& row : *rows) {
        if (!row.enabled) continue;
        bool listed = false;
        // Three tests run in turn, each only if the ones before did not list the row: its policy,
        // its backend being a default, its MCP capability. A policy that is unreadable or denies
        // team support therefore does not rule the row out.
        if (row.behavior_policy) {
          auto policy =
              common::record::read_text<api_types::agent_discovery::BehaviorPolicy>(*row.behavior_policy);
          listed = policy && policy->supports_team;
        }
        if (!listed && row.backend) {
          listed = std::find(kDefaults.begin(), kDefaults.end(), *row.backend) != kDefaults.end();
        }
        if (!listed) {
          std::optional<Json> capabilities;
          if (row.agent_capabilities) {
            auto parsed = common::json::parse(*row.agent_capabilities);
            if (parsed) capabilities = std::move(*parsed);
          }
          listed = common::has_mcp_capability(capabilities);
        }
        if (listed) types.emplace_back(row.backend.value_or(row.agent_type), row.name);
      }
    }
  }
  for (const auto name : kDefaults) {
    // Compared by key, not by display name: a row ("claude", "Reviewer") keeps the default
    // "claude" from being added again.
    const bool present =
        std::any_of(types.begin(), types.end(), [&](const auto& t) { return t.first == name; });
    if (!present) types.emplace_back(std::string(name), spawn_support::capitalize(name));
  }
  co_return types;
}

asio::awaitable<void> TeamSession::mirror_unread_to_conversation(std::string conversation_id,
                                                                 std::vector<MailboxMessage> messages) const {
  std::vector<TeamAgent> agents;
  agents = co_await parts_.scheduler->list_agents();
  TeamMessageProjection projection(parts_.projection_store, parts_.events, parts_.user_id);
  for (const auto& message : messages) {
    // The user's own messages are projected when they are sent, by deliver_user_message, so
    // mirroring them would show them twice.
    if (message.from_agent_id == "user") continue;
    const auto sender = std::find_if(agents.begin(), agents.end(),
                                     [&](const TeamAgent& a) { return a.slot_id == message.from_agent_id; });
    // A sender no longer among the agents is shown by its slot id.
    const std::string label = sender != agents.end() ? sender->name : message.from_agent_id;
    TeamProjectionRequest request;
    request.team_id = team_id();
    request.slot_id = message.to_agent_id;
    request.conversation_id = conversation_id;
    // In a batch each text names its sender, such as "[Ada] done"; a lone message stays bare. The
    // count includes user rows skipped above.
    request.text = messages.size() > 1 ? fmt::format("[{}] {}", label, message.content) : message.content;
    request.files = message.files.value_or(std::vector<std::string>{});
    TeamProjectionAgent source{message.from_agent_id, label, std::nullopt, std::nullopt};
    if (sender != agents.end()) {
      source.sender_backend = sender->backend;
      source.sender_conversation_id = sender->conversation_id;
    }
    request.source = std::move(source);
    // Built from the mailbox row and the conversation, so mirroring the same row again yields the
    // same key, for example "team:t1:mailbox:m7:conversation:c3".
    request.dedupe_key =
        fmt::format("team:{}:mailbox:{}:conversation:{}", team_id(), message.id, conversation_id);
    request.agent_message_visible = true;
    TeamResult<ProjectedTeamMessage> projected = std::unexpected(TeamError::invalid_request("not projected"));
    projected = co_await projection.project(std::move(request));
    // A failed projection does not stop the loop, and the remaining messages are still tried.
    if (!projected) {
      common::log_event(*session_logger(), warn,
                        "mirror_unread_to_conversation: projection failed (non-fatal)",
                        {{"team_id", team_id()},
                         {"conversation_id", conversation_id},
                         {"from", message.from_agent_id},
                         {"error", projected.error().to_string()}});
    }
  }
}

namespace {
void log_wake(spdlog::level::level_enum level, std::string_view message, std::string_view team_id,
              std::string_view slot_id, TeammateRole role, TeamWakeSource source) {
  common::log_event(*session_logger(), level, message,
                    {{"team_id", team_id},
                     {"slot_id", slot_id},
                     {"target_role", debug_name(role)},
                     {"wake_source", to_string(source)}});
}
}  // namespace

// Records the wake without touching the loop. The role is returned so that the later notify call
// needs no second agent lookup.
asio::awaitable<TeamResult<TeammateRole>> TeamSession::reserve_wake_for_team_work(
    std::string slot_id, TeamWakeSource source) const {
  auto agent = co_await parts_.scheduler->get_agent(slot_id);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto recorded = co_await parts_.run_manager->record_pending_wake(slot_id, agent->role, source);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return agent->role;
}

// Expects the wake to be recorded already. Without a registered loop it only logs, and the record
// stays as it is.
void TeamSession::notify_reserved_wake_for_team_work(std::string_view slot_id, TeammateRole role,
                                                     TeamWakeSource source) const {
  if (!parts_.loops || !parts_.loops->has(slot_id)) {
    log_wake(warn, "team reserved wake notification skipped because event loop is not registered", team_id(),
             slot_id, role, source);
    return;
  }
  parts_.loops->notify(slot_id);
  log_wake(info, "team reserved wake notified", team_id(), slot_id, role, source);
}

// Succeeds once the wake is recorded, even if no loop could be notified; the returned role does
// not tell the two cases apart.
asio::awaitable<TeamResult<TeammateRole>> TeamSession::wake_agent_for_team_work(std::string slot_id,
                                                                                TeamWakeSource source) const {
  auto role = co_await reserve_wake_for_team_work(slot_id, source);
  if (!role) co_return role;
  if (parts_.loops && parts_.loops->has(slot_id)) {
    notify_reserved_wake_for_team_work(slot_id, *role, source);
  } else {
    log_wake(warn, "team wake recorded but event loop is not registered; pending wake retained", team_id(),
             slot_id, *role, source);
  }
  co_return role;
}

// Turns a failed wake into false instead of an error, because the message is already stored and
// the send itself has succeeded.
asio::awaitable<bool> TeamSession::wake_for_queued_user_message(std::string slot_id,
                                                                TeamWakeSource source) const {
  auto woken = co_await wake_agent_for_team_work(slot_id, source);
  if (woken) co_return true;
  common::log_event(*session_logger(), warn, "user message is in the mailbox but waking its target failed",
                    {{"team_id", team_id()},
                     {"slot_id", slot_id},
                     {"wake_source", to_string(source)},
                     {"error", woken.error().to_string()}});
  co_return false;
}

asio::awaitable<TeamResult<void>> TeamSession::wake_leader_after_recovery_message(
    std::string source_slot_id, TeamWakeSource source) const {
  auto lead = co_await parts_.scheduler->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::agent_not_found("lead"));
  auto run = co_await parts_.run_manager->active_run_id();
  // Without an active run this reports success but records no wake and notifies no loop; the
  // message waits in the mailbox.
  if (!run) {
    common::log_event(*session_logger(), info,
                      "leader recovery message deferred because no active team run exists",
                      {{"team_id", team_id()},
                       {"slot_id", *lead},
                       {"source_slot_id", source_slot_id},
                       {"wake_source", to_string(source)},
                       {"wake_policy", "deferred_mailbox_only"}});
    co_return TeamResult<void>{};
  }
  auto woken = co_await wake_agent_for_team_work(*lead, source);
  if (!woken) co_return std::unexpected(std::move(woken.error()));
  co_return TeamResult<void>{};
}

// Goes straight to the loop: unlike the wakes above, no pending wake is recorded and no run is
// needed.
void TeamSession::notify_agent_for_session_restore_drain(std::string_view slot_id) const {
  if (parts_.loops) parts_.loops->notify(slot_id);
}

}  // namespace mirbex::team
