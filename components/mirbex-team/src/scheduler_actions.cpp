// The scheduler actions of the team tools, applied for an acting slot.

#include "log.hpp"
#include "mirbex/team/scheduler.hpp"

namespace mirbex::team {

namespace asio = boost::asio;

// Tries the action kinds in turn and applies the one that matches on behalf of the slot in from.
// The optional string has the meaning it has in mark_idle, a lead to wake; the other kinds succeed
// with it empty.
asio::awaitable<TeamResult<std::optional<std::string>>> TeammateManager::execute_action(
    std::string from, const SchedulerAction& action) {
  using Result = TeamResult<std::optional<std::string>>;
  // Turns a plain success into success with no slot to wake, and passes an error on unchanged.
  auto done = [](TeamResult<void> applied) -> Result {
    if (!applied) return std::unexpected(std::move(applied.error()));
    return std::optional<std::string>();
  };
  if (const auto* send = std::get_if<actions::SendMessage>(&action)) {
    co_return done(co_await handle_send_message(std::move(from), *send));
  }
  if (const auto* create = std::get_if<actions::CreateTask>(&action)) {
    // The created task itself is not passed on; only whether creation worked reaches the caller.
    auto created = co_await task_board_->create_task(team_id_, create->subject, create->description,
                                                     create->owner, create->blocked_by);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::optional<std::string>();
  }
  if (const auto* update = std::get_if<actions::UpdateTask>(&action)) {
    TaskUpdate change;
    // Converted only when the action names a status, so an update without one leaves change.status
    // as a fresh TaskUpdate has it.
    if (update->status) change.status = task_status_from_text(*update->status);
    change.description = update->description;
    change.owner = update->owner;
    change.blocked_by = update->blocked_by;
    auto updated = co_await task_board_->update_task(team_id_, update->task_id, std::move(change));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    co_return std::optional<std::string>();
  }
  // Succeeds after a log line only: no slot is added here, so success does not mean that the agent
  // exists.
  if (const auto* spawn = std::get_if<actions::SpawnAgent>(&action)) {
    common::log_event(*actions_logger(), spdlog::level::debug,
                      "spawn_agent action — requires TeamSession to complete",
                      {{"team_id", team_id_},
                       {"from", from},
                       {"name", spawn->name},
                       {"role", spawn->role},
                       {"backend", spawn->backend}});
    co_return std::optional<std::string>();
  }
  if (const auto* idle = std::get_if<actions::MarkIdle>(&action)) {
    // The one branch whose success can carry a slot id. finalize_turn does not get here, as it
    // sets MarkIdle aside itself.
    co_return co_await mark_idle(std::move(from), idle->summary);
  }
  if (const auto* shutdown = std::get_if<actions::ShutdownAgent>(&action)) {
    co_return done(co_await handle_shutdown_agent(std::move(from), *shutdown));
  }
  // What remains must be a rename, as std::get throws for any other kind. A new action kind needs
  // its branch above this line.
  const auto& rename = std::get<actions::RenameAgent>(action);
  co_return done(co_await rename_agent(rename.slot_id, rename.new_name));
}

// "*" stands for everyone in the roster but the sender: with slots a, b and c, a message from a
// goes to b and c. Any other address is passed to the mailbox as it is. A broadcast by the only
// agent has no recipients and succeeds.
asio::awaitable<TeamResult<void>> TeammateManager::handle_send_message(std::string from,
                                                                       const actions::SendMessage& action) {
  std::vector<std::string> recipients;
  if (action.to == "*") {
    // The ids are copied under the lock and the writes follow after it is released, so slow
    // mailbox work does not block the roster.
    auto guard = co_await lock_.lock();
    for (const auto& [id, slot] : slots_) {
      if (id != from) recipients.push_back(id);
    }
  } else {
    recipients.push_back(action.to);
  }
  for (auto& to : recipients) {
    // The sender is copied because the loop needs it again, while the recipient can be moved. The
    // first failed write ends the loop, and messages already written stay.
    auto written = co_await mailbox_->write(team_id_, std::move(to), from, MailboxMessageType::Message,
                                            action.message, std::nullopt);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return TeamResult<void>{};
}

// Asks for a shutdown by mail and does no more: the target keeps its slot until remove_agent is
// called. The sender must be a lead and the target must not be, so a lead cannot shut itself down
// this way.
asio::awaitable<TeamResult<void>> TeammateManager::handle_shutdown_agent(
    std::string from, const actions::ShutdownAgent& action) {
  {
    auto guard = co_await lock_.lock();
    auto it = slots_.find(from);
    // An unknown sender is reported before the target is looked at, so the error names the
    // sender's slot.
    if (it == slots_.end()) co_return std::unexpected(TeamError::agent_not_found(from));
    if (it->second.agent.role != TeammateRole::Lead) {
      co_return std::unexpected(TeamError::invalid_request("only lead can shutdown agents"));
    }
  }
  {
    // The lock is taken anew for the target and released again before the mail is written.
    auto guard = co_await lock_.lock();
    auto it = slots_.find(action.slot_id);
    if (it == slots_.end()) co_return std::unexpected(TeamError::agent_not_found(action.slot_id));
    if (it->second.agent.role == TeammateRole::Lead) {
      co_return std::unexpected(TeamError::invalid_request("cannot shutdown the team lead"));
    }
  }
  // The mailbox gets a body even when the action gives no reason.
  std::string content = action.reason.value_or("shutdown requested");
  auto written =
      co_await mailbox_->write(team_id_, action.slot_id, std::move(from), MailboxMessageType::ShutdownRequest,
                               std::move(content), std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return TeamResult<void>{};
}

}  // namespace mirbex::team
