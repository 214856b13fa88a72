/*
 * Keeps a team's agents in memory, keyed by slot id, and turns the end of an agent's turn into
 * status changes, mail and a hint to wake the lead. finalize_turn applies the turn's actions
 * through execute_action and then calls mark_idle, which reports to the lead and asks
 * maybe_wake_leader_when_all_idle whether the lead's slot id should go back to the caller. The
 * roster in slots_ is shared state read and changed under lock_. Methods take that lock for
 * themselves in short scopes, so they are called without it held, and a slot may vanish between
 * two calls. Messages go through the mailbox, and task rows come from the task board's repository.
 */
#include "mirbex/team/scheduler.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::warn;

namespace scheduler {

// Gives the form in which two agent names are compared, not the one that is stored or shown.
// Control characters are dropped rather than replaced, so "A<tab>B" becomes "ab". The second trim
// is needed because dropping a leading control character can bare a space behind it: a bell, a
// space and "Bob" pass the first trim whole, lose the bell, and only then shrink to "bob".
std::string normalize_name(std::string_view name) {
  const auto trimmed = common::trim_white_space(name);
  std::string kept;
  kept.reserve(trimmed.size());
  // The loop header has no increment: pos moves by the byte length of the decoded character, so
  // the kept bytes are copied as whole characters.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto step = common::text::decode_utf8(trimmed, pos);
    const char32_t c = step.code_point;
    // Covers U+0000 to U+001F, then U+007F together with U+0080 to U+009F. The test needs the
    // decoded code point, since bytes 0x80 to 0x9F also occur inside ordinary multi-byte
    // characters.
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (!control) kept.append(trimmed.substr(pos, step.length));
    pos += step.length;
  }
  return common::unicode::to_lower(common::trim_white_space(kept));
}

}  // namespace scheduler

// The emitter is built from the member team_id_ because the parameter has already been moved from.
// This relies on team_id_ being declared before emitter_, as members are initialized in
// declaration order.
TeammateManager::TeammateManager(std::string team_id, std::vector<TeamAgent> agents,
                                 std::shared_ptr<Mailbox> mailbox, std::shared_ptr<TaskBoard> task_board,
                                 std::shared_ptr<realtime::EventBroadcaster> events,
                                 std::optional<std::string> owner_id)
    : team_id_(std::move(team_id)),
      emitter_(std::make_shared<TeamEventEmitter>(team_id_, std::move(events), std::move(owner_id))),
      mailbox_(std::move(mailbox)),
      task_board_(std::move(task_board)) {
  // Whatever status the given agents carry is replaced by Idle, and their first turn is still to
  // come. If two agents share a slot id, the later one wins.
  for (auto& agent : agents) {
    agent.status = TeammateStatus::Idle;
    // The id is copied out first, since the agent holding it is moved in the same call that uses
    // the id as key.
    auto slot_id = agent.slot_id;
    slots_.insert_or_assign(std::move(slot_id), AgentSlot{std::move(agent), true, TeammateStatus::Idle});
  }
}

// Hands out a copy, so the caller's agent does not follow later status or name changes.
asio::awaitable<TeamResult<TeamAgent>> TeammateManager::get_agent(std::string slot_id) {
  auto guard = co_await lock_.lock();
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) co_return std::unexpected(TeamError::agent_not_found(std::move(slot_id)));
  co_return it->second.agent;
}

asio::awaitable<std::vector<TeamAgent>> TeammateManager::list_agents() {
  auto guard = co_await lock_.lock();
  std::vector<TeamAgent> agents;
  agents.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) agents.push_back(slot.agent);
  co_return agents;
}

// Stops at the first slot with the Lead role; nullopt means the roster has none at this moment.
asio::awaitable<std::optional<std::string>> TeammateManager::find_lead_slot_id() {
  auto guard = co_await lock_.lock();
  for (const auto& [id, slot] : slots_) {
    if (slot.agent.role == TeammateRole::Lead) co_return slot.agent.slot_id;
  }
  co_return std::nullopt;
}

// A failed read fails the whole call, but a single row that cannot be converted is logged and left
// out, so one bad row does not hide the others. It does not touch slots_ and so takes no lock.
asio::awaitable<TeamResult<std::vector<TeamTask>>> TeammateManager::list_tasks() {
  auto rows = co_await task_board_->repository()->list_tasks(team_id_);
  if (!rows) co_return std::unexpected(TeamError(std::move(rows.error())));
  std::vector<TeamTask> tasks;
  tasks.reserve(rows->size());
  for (const auto& row : *rows) {
    auto task = TeamTask::from_row(row);
    if (task) {
      tasks.push_back(std::move(*task));
    } else {
      common::log_event(*task_board_logger(), warn, "task row that cannot be read left out",
                        {{"team_id", team_id_}, {"task_id", row.id}, {"error", task.error().to_string()}});
    }
  }
  co_return tasks;
}

asio::awaitable<TeamResult<void>> TeammateManager::set_status(std::string slot_id, TeammateStatus status) {
  {
    // The lock covers only the change to the slot; the event and the log line come after this
    // scope ends.
    auto guard = co_await lock_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) co_return std::unexpected(TeamError::agent_not_found(std::move(slot_id)));
    // The status is held twice and both copies must change together: the slot's own is what
    // maybe_wake_leader_when_all_idle reads, the agent's is what get_agent and list_agents return.
    it->second.status = status;
    it->second.agent.status = status;
  }
  emitter_->broadcast_agent_status(slot_id, status);
  common::log_event(*state_logger(), debug, "agent status changed",
                    {{"team_id", team_id_}, {"slot_id", slot_id}, {"status", debug_name(status)}});
  co_return TeamResult<void>{};
}

// The value returned is the slot id of a lead to wake, or empty when nobody need be woken. A
// teammate's idleness is first mailed to the lead; a lead going idle ends here without mail or
// wake.
asio::awaitable<TeamResult<std::optional<std::string>>> TeammateManager::mark_idle(
    std::string slot_id, std::optional<std::string> summary) {
  auto idle = co_await set_status(slot_id, TeammateStatus::Idle);
  if (!idle) co_return std::unexpected(std::move(idle.error()));
  TeammateRole role = TeammateRole::Teammate;
  {
    // set_status has released the lock, so the agent may have been removed since; the slot is
    // looked up afresh instead of being assumed present.
    auto guard = co_await lock_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) co_return std::unexpected(TeamError::agent_not_found(std::move(slot_id)));
    role = it->second.agent.role;
  }
  if (role == TeammateRole::Lead) co_return std::optional<std::string>();
  auto lead = co_await find_lead_slot_id();
  if (lead && *lead != slot_id) {
    // Copied before summary is moved into the same message. Without a summary the body reads
    // "idle" and the summary field stays empty.
    std::string content = summary.value_or("idle");
    auto written = co_await mailbox_->write(team_id_, *lead, slot_id, MailboxMessageType::IdleNotification,
                                            std::move(content), std::move(summary));
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  // Asked only after the notification is written, so a lead woken on this answer already has it in
  // the mailbox.
  co_return co_await maybe_wake_leader_when_all_idle();
}

// Names the lead only if it is itself Idle, at least one teammate exists and no teammate is busy.
// With an idle lead and teammates Idle and Working the answer is empty; once the second one goes
// Idle too, it is the lead's slot id. It only reports: waking is the caller's part.
asio::awaitable<std::optional<std::string>> TeammateManager::maybe_wake_leader_when_all_idle() {
  std::optional<std::string> lead;
  {
    auto guard = co_await lock_.lock();
    const AgentSlot* lead_slot = nullptr;
    bool teammate_seen = false;
    for (const auto& [id, slot] : slots_) {
      if (slot.agent.role == TeammateRole::Lead) {
        lead_slot = &slot;
        continue;
      }
      teammate_seen = true;
      const auto s = slot.status;
      // These three statuses count as busy; a teammate in any other status does not hold the lead
      // back.
      if (s == TeammateStatus::Working || s == TeammateStatus::Thinking || s == TeammateStatus::ToolUse) {
        co_return std::nullopt;
      }
    }
    if (lead_slot == nullptr || !teammate_seen || lead_slot->status != TeammateStatus::Idle)
      co_return std::nullopt;
    // The id is copied while the lock is held, because lead_slot points into the map and must not
    // be used after this scope.
    lead = lead_slot->agent.slot_id;
  }
  common::log_event(*state_logger(), debug, "all teammates settled — signaling to wake leader",
                    {{"team_id", team_id_}, {"lead_slot_id", *lead}});
  co_return lead;
}

// MarkIdle is held back until the other actions are done, wherever it stands in the list. For
// MarkIdle "a", SendMessage, MarkIdle "b", the message is sent first and the slot then goes idle
// with summary "a". The slot goes idle even if no MarkIdle was given.
asio::awaitable<TeamResult<std::optional<std::string>>> TeammateManager::finalize_turn(
    std::string slot_id, std::vector<SchedulerAction> actions) {
  std::optional<std::string> summary;
  bool summary_kept = false;
  for (const auto& action : actions) {
    if (const auto* idle = std::get_if<actions::MarkIdle>(&action)) {
      // A separate flag is needed because the first MarkIdle may carry no summary, and it still
      // wins over a later one that does.
      if (!summary_kept) summary = idle->summary;
      summary_kept = true;
      continue;
    }
    auto applied = co_await execute_action(slot_id, action);
    // The first failure ends the turn's processing: earlier actions stay applied, later ones are
    // not tried, and the slot is not marked idle.
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  co_return co_await mark_idle(std::move(slot_id), std::move(summary));
}

// An agent with a slot id already in use replaces the old entry, and its first turn counts as
// still to come.
asio::awaitable<void> TeammateManager::add_agent(TeamAgent agent) {
  auto guard = co_await lock_.lock();
  auto slot_id = agent.slot_id;
  auto& slot =
      slots_.insert_or_assign(slot_id, AgentSlot{std::move(agent), true, TeammateStatus::Idle}).first->second;
  // Sent with the lock still held, since slot refers into the map and the entry could otherwise be
  // removed meanwhile.
  emitter_->broadcast_agent_spawned(slot.agent);
  common::log_event(*lifecycle_logger(), debug, "agent added to scheduler",
                    {{"team_id", team_id_}, {"slot_id", slot_id}, {"name", slot.agent.name}});
}

// Gives back the conversation id, which would otherwise be lost with the slot. The entry is taken
// out of the map whole, so the id can be moved rather than copied.
asio::awaitable<TeamResult<std::string>> TeammateManager::remove_agent(std::string slot_id) {
  std::string conversation_id;
  {
    auto guard = co_await lock_.lock();
    auto node = slots_.extract(slot_id);
    if (node.empty()) co_return std::unexpected(TeamError::agent_not_found(std::move(slot_id)));
    conversation_id = std::move(node.mapped().agent.conversation_id);
  }
  emitter_->broadcast_agent_removed(slot_id);
  common::log_event(*lifecycle_logger(), debug, "agent removed from scheduler",
                    {{"team_id", team_id_}, {"slot_id", slot_id}});
  co_return conversation_id;
}

// Names must be unique in their normalized form: with "Bob" in the team, another agent cannot
// become " bob ". The name is stored as given, not normalized. Check and change happen under one
// lock, so two renames cannot both take the same name.
asio::awaitable<TeamResult<void>> TeammateManager::rename_agent(std::string slot_id, std::string new_name) {
  const auto wanted = scheduler::normalize_name(new_name);
  if (wanted.empty()) {
    co_return std::unexpected(
        TeamError::invalid_request("rename_agent.new_name is empty after normalization"));
  }
  {
    auto guard = co_await lock_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) co_return std::unexpected(TeamError::agent_not_found(std::move(slot_id)));
    for (const auto& [id, slot] : slots_) {
      // The agent's own entry is skipped, so it may change just the case of its name.
      if (id != slot_id && scheduler::normalize_name(slot.agent.name) == wanted) {
        co_return std::unexpected(TeamError::agent_name_taken(std::move(new_name)));
      }
    }
    it->second.agent.name = new_name;
  }
  emitter_->broadcast_agent_renamed(slot_id, new_name);
  common::log_event(*lifecycle_logger(), debug, "agent renamed",
                    {{"team_id", team_id_}, {"slot_id", slot_id}, {"new_name", new_name}});
  co_return TeamResult<void>{};
}

void TeammateManager::notify_shutdown_acknowledged(std::string_view slot_id) const {
  common::log_event(*lifecycle_logger(), debug, "agent shutdown acknowledged",
                    {{"team_id", team_id_}, {"slot_id", slot_id}});
}

// Tells the lead by mail that an agent refused to shut down. If the slot is no longer in the
// roster, its id stands in for the name.
asio::awaitable<TeamResult<void>> TeammateManager::notify_shutdown_rejected(std::string slot_id,
                                                                            std::string reason) {
  std::optional<std::string> lead;
  std::string name = slot_id;
  {
    auto guard = co_await lock_.lock();
    for (const auto& [id, slot] : slots_) {
      if (slot.agent.role == TeammateRole::Lead && !lead) lead = id;
      if (id == slot_id) name = slot.agent.name;
    }
  }
  // With no lead, or when the lead itself is the one refusing, there is nobody to tell, and that
  // counts as success.
  if (!lead || *lead == slot_id) co_return TeamResult<void>{};
  auto content = fmt::format("Teammate '{}' declined shutdown: {}", name, reason);
  auto written = co_await mailbox_->write(team_id_, *lead, std::move(slot_id), MailboxMessageType::Message,
                                          std::move(content), std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return TeamResult<void>{};
}

// Reads and clears the flag under one lock, so of several callers only one gets true until the
// slot is added again. An unknown slot gives false.
asio::awaitable<bool> TeammateManager::take_first_turn(std::string slot_id) {
  auto guard = co_await lock_.lock();
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) co_return false;
  co_return std::exchange(it->second.first_turn, false);
}

// Leaves the flag as it is, so a later take_first_turn can still return true.
asio::awaitable<bool> TeammateManager::peek_first_turn(std::string slot_id) {
  auto guard = co_await lock_.lock();
  auto it = slots_.find(slot_id);
  co_return it != slots_.end() && it->second.first_turn;
}

}  // namespace mirbex::team
