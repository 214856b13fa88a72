// The user's side of a team run on a running session: cancelling the run or
// one slot's turn, the lead's interrupted notice, and the user's messages.

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/team/session.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using api_types::team::TeamRunAckResponse;
using spdlog::level::info;
using spdlog::level::warn;

// The order matters: the run is first put into cancelling, then unread mail is drained, then
// running child turns are stopped, and only then is the run settled. Draining mail before the run
// is cancelling would leave a gap in which new work could still be taken on.
asio::awaitable<TeamResult<void>> TeamSession::cancel_run(std::string team_run_id,
                                                          std::optional<std::string> target_slot_id,
                                                          std::optional<std::string> reason) const {
  const auto& runs = parts_.run_manager;
  auto current = co_await runs->snapshot();
  if (!current) co_return std::unexpected(TeamError::invalid_request("no active team run to cancel"));
  // Keeps a late request that names an earlier run from cancelling the one that is active now.
  if (current->team_run_id != team_run_id)
    co_return std::unexpected(
        TeamError::invalid_request(fmt::format("team run {} is not active", team_run_id)));
  // A second cancel of the same run settles it at once instead of waiting for its children, and
  // does not repeat the mailbox drain or the turn cancellations.
  if (current->status == TeamRunStatus::Cancelling) {
    co_await runs->force_settle(std::move(reason));
    co_return TeamResult<void>{};
  }
  auto begun = co_await runs->begin_cancel(std::move(target_slot_id), std::move(reason));
  if (!begun) co_return begun;

  // No agent picks up the work again: every unread row is marked read.
  std::vector<std::string> slots;
  std::vector<TeamAgent> agents;
  agents = co_await parts_.scheduler->list_agents();
  for (auto& agent : agents) slots.push_back(std::move(agent.slot_id));
  // Counted now because slots is moved into the mailbox call on the next line; the log below still
  // needs the number.
  const auto agent_count = slots.size();
  auto marked = co_await parts_.mailbox->mark_all_unread_for_agents_read(team_id(), std::move(slots));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  common::log_event(*session_logger(), info, "team_run cancel drained unread mailbox rows",
                    {{"team_id", team_id()},
                     {"team_run_id", team_run_id},
                     {"agent_count", agent_count},
                     {"marked_unread", *marked}});

  std::vector<ActiveChildTurn> children;
  // A fresh snapshot is needed, since children may have started or ended during the awaits since
  // the first one. The id is checked again because the run itself may have ended or been replaced
  // by then, in which case there are no children to cancel.
  if (auto now = co_await runs->snapshot(); now && now->team_run_id == team_run_id) {
    for (const auto& [slot, child] : now->active_children) children.push_back(child);
  }
  for (auto& child : children) {
    // Without a cancellation port no turn is stopped, but the child is still recorded as cancelled
    // below.
    if (parts_.turn_cancellation) {
      auto cancelled = co_await parts_.turn_cancellation->cancel_agent_turn(user_id(), child.conversation_id,
                                                                            child.turn_id);
      if (!cancelled) {
        common::log_event(*session_logger(), warn, "team_run cancel child turn failed (continuing)",
                          {{"team_id", team_id()},
                           {"team_run_id", team_run_id},
                           {"slot_id", child.slot_id},
                           {"turn_id", child.turn_id},
                           {"error", cancelled.error().to_string()}});
      }
    }
    // Reached even when the turn's cancellation failed, so one stubborn child does not keep the
    // others from being handled. The child is moved from here; only the size of children is used
    // afterwards.
    co_await runs->record_child_cancelled(std::move(child));
  }

  // An empty result means the run could not be settled yet. The call still reports success,
  // because the cancellation has been started.
  auto settled = co_await runs->try_complete_cancelled();
  if (settled) {
    common::log_event(*session_logger(), info, "team_run cancel completed",
                      {{"team_id", team_id()},
                       {"team_run_id", team_run_id},
                       {"active_child_count", children.size()},
                       {"starting_child_count", settled->starting_child_count},
                       {"pending_wake_count", settled->pending_wake_count},
                       {"marked_unread", *marked}});
  } else {
    common::log_event(*session_logger(), info, "team_run cancel completion pending",
                      {{"team_id", team_id()},
                       {"team_run_id", team_run_id},
                       {"active_child_count", children.size()},
                       {"marked_unread", *marked}});
  }
  co_return TeamResult<void>{};
}

// Leaves a note in the lead's mailbox and wakes the lead, so it can react to the lost turn. A team
// without a lead has nobody to tell, which counts as success.
asio::awaitable<TeamResult<void>> TeamSession::notify_leader_child_interrupted(
    std::string slot_id, std::optional<std::string> reason) const {
  auto lead = co_await parts_.scheduler->find_lead_slot_id();
  if (!lead) co_return TeamResult<void>{};
  // A given reason becomes the whole message. Without one, slot "s2" gives "Agent s2 was
  // interrupted by the user."
  std::string content =
      reason ? std::move(*reason) : fmt::format("Agent {} was interrupted by the user.", slot_id);
  // Written before the wake, so that the woken lead finds it. The interrupted slot is entered as
  // the sender, which lets the mirrored message carry that agent's name.
  auto written =
      co_await parts_.mailbox->write(team_id(), *lead, slot_id, MailboxMessageType::IdleNotification,
                                     std::move(content), std::string("Interrupted by user"));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // If this fails the error is returned although the note is already in the mailbox, so calling
  // again writes a second one.
  auto woken = co_await wake_agent_for_team_work(*lead, TeamWakeSource::InterruptedNotification);
  if (!woken) co_return std::unexpected(std::move(woken.error()));
  co_return TeamResult<void>{};
}

// Handles two states of the slot: a turn that is running, which is stopped through the
// cancellation port, and one that is still starting, for which only a reservation exists.
asio::awaitable<TeamResult<void>> TeamSession::cancel_child_turn(std::string team_run_id, std::string slot_id,
                                                                 std::optional<std::string> reason) const {
  const auto& runs = parts_.run_manager;
  auto target = co_await runs->begin_cancel_child(slot_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto* active = std::get_if<ChildCancelActive>(&*target)) {
    auto child = std::move(active->child);
    if (child.team_run_id != team_run_id) {
      co_return std::unexpected(TeamError::invalid_request(
          fmt::format("agent {} is not active in team run {}", slot_id, team_run_id)));
    }
    if (parts_.turn_cancellation) {
      auto cancelled = co_await parts_.turn_cancellation->cancel_agent_turn(user_id(), child.conversation_id,
                                                                            child.turn_id);
      // Unlike in cancel_run, a failed cancellation ends the call here, and the child is not
      // recorded as cancelled.
      if (!cancelled) co_return std::unexpected(TeamError::invalid_request(cancelled.error().to_string()));
    }
    // Copied out because child is moved into the next call.
    const auto role = child.role;
    co_await runs->record_child_cancelled(std::move(child));
    // For a teammate the run goes on with the lead being woken, so completion is not attempted.
    // When the lead's own turn was cancelled nobody is told, and the run is checked for completion
    // instead.
    if (role == TeammateRole::Teammate)
      co_return co_await notify_leader_child_interrupted(slot_id, std::move(reason));
    co_await runs->maybe_complete();
    co_return TeamResult<void>{};
  }
  // The reference points into target, which has to stay alive and unmoved until the last use.
  // std::get throws if the variant holds anything but the starting case.
  const auto& starting = std::get<ChildCancelStarting>(*target).reservation;
  if (starting.team_run_id != team_run_id) {
    co_return std::unexpected(TeamError::invalid_request(
        fmt::format("agent {} is not starting in team run {}", slot_id, team_run_id)));
  }
  // The lead is told before the settle attempt below, so its wake is already recorded by then. If
  // telling it fails, that attempt is skipped.
  if (starting.role == TeammateRole::Teammate) {
    auto told = co_await notify_leader_child_interrupted(slot_id, std::move(reason));
    if (!told) co_return told;
  }
  co_await runs->try_complete_cancelled();
  co_return TeamResult<void>{};
}

namespace {

// Steps 3 on of both message routes: accepted into a run, written to the
// target's mailbox, shown in its conversation, the target woken.
asio::awaitable<TeamResult<TeamRunAckResponse>> deliver_user_message(
    const TeamSession& session, TeamAgent agent, std::string content,
    std::optional<std::vector<std::string>> files, bool lead_route) {
  // Both routes share this path and differ only through lead_route. Once the run has accepted the
  // delivery, each way out has to close it: complete_failed when the write fails, end_delivery
  // otherwise.
  const auto& runs = session.run_manager();
  // A turn the slot took outside a run before this message set off has read
  // its mail first: the message is answered by a turn of its own that reads it.
  if (session.free_turns()) co_await session.free_turns()->wait_for(agent.slot_id);
  // The agent route reads whether a run was active before the message; the
  // lead route always joins an active run.
  const bool was_active = !lead_route && (co_await runs->active_run_id()).has_value();
  // False in a single case: the agent route addressed to an agent whose role is not Teammate, such
  // as the lead.
  const bool allow_intervention = lead_route || agent.role == TeammateRole::Teammate;
  // The run stays open until the message is written and its target's wake
  // recorded: a loop that finds the mailbox empty meanwhile cannot end it.
  auto ack = co_await runs->accept_user_delivery(agent.slot_id, agent.role, allow_intervention);
  if (!ack) co_return ack;

  // Copied because files is moved into the mailbox write, while the projection needs the list too.
  // For the same reason content is passed on unmoved there and moved only into the projection.
  std::vector<std::string> shown = files.value_or(std::vector<std::string>{});
  auto written = co_await session.mailbox()->write_with_files(session.team_id(), agent.slot_id, "user",
                                                              MailboxMessageType::Message, content,
                                                              std::nullopt, std::move(files));
  if (!written) {
    // Nothing reached the mailbox, so no turn would ever answer this message; the run is ended as
    // failed rather than left open.
    co_await runs->complete_failed();
    co_return std::unexpected(std::move(written.error()));
  }
  ack->message_id = written->id;

  TeamMessageProjection projection(session.projection_store(), session.events(), session.user_id());
  auto shown_request = TeamProjectionRequest::user_visible(
      session.team_id(), agent.slot_id, agent.conversation_id, std::move(content), std::move(shown));
  auto projected = co_await projection.project(std::move(shown_request));
  // The message is already in the mailbox and the agent will read it from there, so a failure to
  // display it does not fail the send.
  if (!projected) {
    common::log_event(*session_logger(), warn,
                      lead_route ? "failed to project user right bubble for leader (non-fatal)"
                                 : "failed to project user right bubble (non-fatal)",
                      {{"team_id", session.team_id()},
                       {"slot_id", agent.slot_id},
                       {"conversation_id", agent.conversation_id},
                       {"error", projected.error().to_string()}});
  }
  bool active = was_active;
  if (lead_route) active = (co_await runs->active_run_id()).has_value();
  // On the agent route with no run beforehand, was_active is false and the source is UserMessage,
  // even though accepting the delivery has since joined it to a run. With a run already active it
  // is UserIntervention. The lead route asks again after acceptance, so it gets UserIntervention
  // as long as that run is still active.
  const auto source = active ? TeamWakeSource::UserIntervention : TeamWakeSource::UserMessage;
  // Returns false rather than an error when the wake fails, so control still reaches end_delivery.
  const bool queued = co_await session.wake_for_queued_user_message(agent.slot_id, source);
  // Tells the caller that the message is stored but its target was not woken.
  ack->queued_without_wake = !queued;
  co_await runs->end_delivery(ack->team_run_id);
  co_return ack;
}

}  // namespace

// Addresses whichever slot is the lead at the time of the call; a team without one gets an error
// and nothing is written.
asio::awaitable<TeamResult<TeamRunAckResponse>> TeamSession::send_message(
    std::string content, std::optional<std::vector<std::string>> files) const {
  auto lead = co_await parts_.scheduler->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::agent_not_found("no lead agent in team"));
  auto agent = co_await parts_.scheduler->get_agent(*lead);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  // The slot was found as the lead, so the delivery is accepted under that role whatever the agent
  // record says.
  agent->role = TeammateRole::Lead;
  co_return co_await deliver_user_message(*this, std::move(*agent), std::move(content), std::move(files),
                                          true);
}

// Keeps the role from the agent record. Naming the lead's slot here is therefore not the same as
// send_message: the route stays the agent route, and intervention is not allowed for it.
asio::awaitable<TeamResult<TeamRunAckResponse>> TeamSession::send_message_to_agent(
    std::string slot_id, std::string content, std::optional<std::vector<std::string>> files) const {
  auto agent = co_await parts_.scheduler->get_agent(std::move(slot_id));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  co_return co_await deliver_user_message(*this, std::move(*agent), std::move(content), std::move(files),
                                          false);
}

}  // namespace mirbex::team
