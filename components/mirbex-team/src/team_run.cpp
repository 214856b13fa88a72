/*
 * Keeps the state of the single run a team can have at a time and publishes its changes. Work
 * passes through three stages: a wake is queued for a slot, claimed as a reservation while its
 * turn starts, and then held as an active child until the turn ends. A run completes when all
 * three are empty and no delivery is held; a failure or a forced settling ends it earlier. The
 * state sits in current_ and is touched only under lock_. A settled run is reset there, which lets
 * the next message open a new one.
 */
#include "mirbex/team/team_run.hpp"

#include <fmt/format.h>

#include <array>

#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using api_types::team::TeamChildTurnPayload;
using api_types::team::TeamRunAckResponse;
using api_types::team::TeamRunPayload;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// The counts are read from the record at the time of the call, so log after changing it, and
// either under the lock or on a private copy.
void log_run(spdlog::level::level_enum level, std::string_view message, const TeamRunRecord& r) {
  common::log_event(*team_run_logger(), level, message,
                    {{"team_id", r.team_id},
                     {"team_run_id", r.team_run_id},
                     {"target_slot_id", r.target_slot_id},
                     {"target_role", debug_name(r.target_role)},
                     {"active_child_count", r.active_children.size()},
                     {"pending_wake_count", r.pending_wake_count()},
                     {"starting_child_count", r.starting_children.size()}});
}

// The child is passed separately because the caller has already erased it from the record;
// active_child_count therefore leaves it out.
void log_child(spdlog::level::level_enum level, std::string_view message, const TeamRunRecord& r,
               const ActiveChildTurn& child) {
  common::log_event(*team_run_logger(), level, message,
                    {{"team_id", r.team_id},
                     {"team_run_id", child.team_run_id},
                     {"slot_id", child.slot_id},
                     {"role", debug_name(child.role)},
                     {"conversation_id", child.conversation_id},
                     {"turn_id", child.turn_id},
                     {"active_child_count", r.active_children.size()},
                     {"pending_wake_count", r.pending_wake_count()},
                     {"starting_child_count", r.starting_children.size()}});
}

// Takes the front wake of the slot's queue; drops the queue once empty.
std::optional<PendingWake> pop_wake(TeamRunRecord& r, const std::string& slot_id) {
  auto it = r.pending_wakes.find(slot_id);
  if (it == r.pending_wakes.end() || it->second.empty()) return std::nullopt;
  // Moved out before pop_front(), which destroys the element.
  PendingWake wake = std::move(it->second.front());
  it->second.pop_front();
  // An empty queue must not stay behind: purge_slot takes an erased entry as proof that the slot
  // had wakes waiting.
  if (it->second.empty()) r.pending_wakes.erase(it);
  return wake;
}

}  // namespace

// Counts wakes, not slots: queues of 2 and 1 give 3.
std::size_t TeamRunRecord::pending_wake_count() const {
  std::size_t n = 0;
  for (const auto& [slot, queue] : pending_wakes) n += queue.size();
  return n;
}

std::size_t TeamRunRecord::pending_wake_count_for_slot(const std::string& slot_id) const {
  auto it = pending_wakes.find(slot_id);
  return it == pending_wakes.end() ? 0 : it->second.size();
}

// Held deliveries are not counted as work. maybe_complete_locked checks them separately, and they
// do not hold back a cancelled run.
bool TeamRunRecord::has_work() const {
  return !active_children.empty() || !starting_children.empty() || pending_wake_count() != 0;
}

// Filled by position, so the order must follow the struct. The three counts at the end are easily
// swapped without a compile error.
TeamRunPayload TeamRunRecord::payload() const {
  return {team_id,
          team_run_id,
          target_slot_id,
          std::string(to_string(target_role)),
          status,
          active_children.size(),
          pending_wake_count(),
          starting_children.size()};
}

// Names the run's own target, which can differ from the slot of the message being acknowledged
// when that message joined a run already open.
TeamRunAckResponse TeamRunRecord::ack(std::optional<std::string> message_id) const {
  return {team_run_id,           team_id, target_slot_id, std::string(to_string(target_role)), status,
          std::move(message_id), false};
}

// The run id is the child's own, while the team id comes from the caller. The status is that of
// the turn being reported, not of the run.
TeamChildTurnPayload child_payload(const std::string& team_id, const ActiveChildTurn& child,
                                   TeamRunStatus status) {
  return {team_id,
          child.team_run_id,
          child.slot_id,
          std::string(to_string(child.role)),
          child.conversation_id,
          child.turn_id,
          status};
}

// Call with lock_ held. An empty result means the run goes on. A payload means it has been
// completed and announced, and the caller must then reset current_, which this function cannot
// reach.
std::optional<TeamRunPayload> maybe_complete_locked(TeamRunRecord& record, const TeamEventEmitter& emitter) {
  // With work left, only the new counts are sent. If a child ends while 2 wakes are queued,
  // listeners get an update showing 2 and the run stays.
  if (record.has_work()) {
    emitter.broadcast_team_run(events::kRunUpdated, record.payload());
    return std::nullopt;
  }
  // A run being cancelled is left to maybe_cancelled_locked. A held delivery means a message is
  // still on its way and may yet add a wake, so completing waits for end_delivery.
  if (!record.is_open() || record.deliveries != 0) return std::nullopt;
  record.status = TeamRunStatus::Completed;
  record.completed_at = common::now_ms();
  log_run(info, "team_run completed", record);
  // Taken after the status is set, so the event carries Completed.
  auto payload = record.payload();
  emitter.broadcast_team_run(events::kRunCompleted, payload);
  return payload;
}

// The counterpart for a run in Cancelling, with the same contract: lock held, and the caller
// resets current_ when a payload comes back. In any other status it does nothing and sends
// nothing.
std::optional<TeamRunPayload> maybe_cancelled_locked(TeamRunRecord& record, const TeamEventEmitter& emitter) {
  if (record.status != TeamRunStatus::Cancelling) return std::nullopt;
  if (record.has_work()) {
    emitter.broadcast_team_run(events::kRunUpdated, record.payload());
    return std::nullopt;
  }
  record.status = TeamRunStatus::Cancelled;
  record.cancelled_at = common::now_ms();
  log_run(info, "team_run cancelled", record);
  auto payload = record.payload();
  emitter.broadcast_team_run(events::kRunCancelled, payload);
  return payload;
}

TeamRunManager::TeamRunManager(std::string team_id, std::shared_ptr<const TeamEventEmitter> emitter)
    : team_id_(std::move(team_id)), emitter_(std::move(emitter)) {}

// Accepts without holding the run open. Only the wakes recorded afterwards, and the turns they
// lead to, count as its work.
asio::awaitable<TeamResult<TeamRunAckResponse>> TeamRunManager::accept_user_message(
    std::optional<std::string> message_id, std::string target_slot_id, TeammateRole target_role,
    bool allow_intervention) {
  co_return co_await accept(std::move(message_id), std::move(target_slot_id), target_role, allow_intervention,
                            false);
}

// Accepts and also takes a hold on the run. Each success must be matched by one end_delivery with
// the run id from the ack; until then the run cannot complete, even with no work in it.
asio::awaitable<TeamResult<TeamRunAckResponse>> TeamRunManager::accept_user_delivery(
    std::string target_slot_id, TeammateRole target_role, bool allow_intervention) {
  co_return co_await accept(std::nullopt, std::move(target_slot_id), target_role, allow_intervention, true);
}

asio::awaitable<void> TeamRunManager::end_delivery(std::string team_run_id) {
  auto guard = co_await lock_.lock();
  // A late call for a run that has already settled must not touch the count of the run that
  // followed, hence the id check. The zero check keeps the count from going below zero.
  if (!current_ || current_->team_run_id != team_run_id || current_->deliveries == 0) co_return;
  --current_->deliveries;
  // Only the settling this delivery held back: a run with work left is told
  // of by that work.
  if (current_->deliveries != 0 || current_->has_work()) co_return;
  // The run may have been cancelled while the delivery was held, so its status decides which way
  // it settles.
  if (current_->status == TeamRunStatus::Cancelling) {
    if (maybe_cancelled_locked(*current_, *emitter_)) current_.reset();
  } else if (maybe_complete_locked(*current_, *emitter_)) {
    current_.reset();
  }
}

// One locked decision with three outcomes: an open run is joined or the message refused, a run
// still being cancelled refuses it, and with no run a new one is opened.
asio::awaitable<TeamResult<TeamRunAckResponse>> TeamRunManager::accept(std::optional<std::string> message_id,
                                                                       std::string target_slot_id,
                                                                       TeammateRole target_role,
                                                                       bool allow_intervention,
                                                                       bool delivery) {
  auto guard = co_await lock_.lock();
  if (current_ && current_->is_open()) {
    if (!allow_intervention)
      co_return std::unexpected(TeamError::invalid_request("team run is already active"));
    // Joining adds a hold but does not change the run's target. If the run was opened for slot A
    // and this message goes to B, the ack still names A.
    if (delivery) ++current_->deliveries;
    common::log_event(*team_run_logger(), debug, "team_run active intervention accepted",
                      {{"team_id", team_id_},
                       {"team_run_id", current_->team_run_id},
                       {"target_slot_id", target_slot_id},
                       {"target_role", debug_name(target_role)},
                       {"active_target_slot_id", current_->target_slot_id},
                       {"active_target_role", debug_name(current_->target_role)}});
    co_return current_->ack(std::move(message_id));
  }
  // A run that is present but not open is still winding down. Opening another now would overwrite
  // its record and lose track of its children.
  if (current_) {
    co_return std::unexpected(
        TeamError::invalid_request(fmt::format("team run {} is cancelling", current_->team_run_id)));
  }
  TeamRunRecord record;
  record.team_run_id = common::generate_id();
  record.team_id = team_id_;
  record.target_slot_id = std::move(target_slot_id);
  record.target_role = target_role;
  record.deliveries = delivery ? 1 : 0;
  current_ = std::move(record);
  // The ack and the payload are copied before the lock is released; after that, another caller may
  // change or reset current_.
  auto ack = current_->ack(std::move(message_id));
  auto payload = current_->payload();
  guard.release();
  common::log_event(*team_run_logger(), info, "team_run accepted",
                    {{"team_id", payload.team_id},
                     {"team_run_id", payload.team_run_id},
                     {"target_slot_id", payload.target_slot_id},
                     {"target_role", debug_name(target_role)}});
  emitter_->broadcast_team_run(events::kRunAccepted, std::move(payload));
  co_return ack;
}

// A run being cancelled counts as not active and yields nullopt, though it still occupies
// current_.
asio::awaitable<std::optional<std::string>> TeamRunManager::active_run_id() {
  auto guard = co_await lock_.lock();
  if (current_ && current_->is_open()) co_return current_->team_run_id;
  co_return std::nullopt;
}

// Queues one wake for a slot of the open run. Without an open run it is refused, because there
// would be nothing to count it against.
asio::awaitable<TeamResult<void>> TeamRunManager::record_pending_wake(std::string slot_id,
                                                                      TeammateRole target_role,
                                                                      TeamWakeSource wake_source) {
  auto guard = co_await lock_.lock();
  if (!current_ || !current_->is_open()) {
    common::log_event(*team_run_logger(), warn, "team_run pending wake rejected because no active run exists",
                      {{"team_id", team_id_},
                       {"slot_id", slot_id},
                       {"target_role", debug_name(target_role)},
                       {"wake_source", to_string(wake_source)}});
    co_return std::unexpected(TeamError::invalid_request("no active team run for run-scoped wake"));
  }
  auto& r = *current_;
  // Wakes are not merged: two for the same slot are two entries, and each counts as work until it
  // is claimed or consumed.
  r.pending_wakes[slot_id].push_back(PendingWake{slot_id, target_role, wake_source});
  // Counts the wakes ever recorded for the slot and is never lowered, not even when the run ends.
  // It must change under the same lock as the queue, since record_empty_wake_observed compares it
  // to tell whether a newer wake has arrived.
  ++wakes_recorded_[slot_id];
  common::log_event(*team_run_logger(), info, "team_run pending wake recorded",
                    {{"team_id", team_id_},
                     {"team_run_id", r.team_run_id},
                     {"slot_id", slot_id},
                     {"target_role", debug_name(target_role)},
                     {"wake_source", to_string(wake_source)},
                     {"slot_pending_wake_count", r.pending_wake_count_for_slot(slot_id)},
                     {"pending_wake_count", r.pending_wake_count()},
                     {"starting_child_count", r.starting_children.size()},
                     {"active_child_count", r.active_children.size()}});
  emitter_->broadcast_team_run(events::kRunUpdated, r.payload());
  co_return TeamResult<void>{};
}

// Turns the slot's oldest wake into a reservation. Both happen under one lock, so the run never
// looks idle in between and cannot be completed while the turn is starting. The caller reports
// back with the reservation id, through record_child_started or record_child_start_failed.
asio::awaitable<std::optional<StartingChildReservation>> TeamRunManager::claim_wake_for_turn(
    std::string slot_id, std::string conversation_id, TeammateRole role) {
  auto guard = co_await lock_.lock();
  if (!current_ || !current_->is_open()) co_return std::nullopt;
  auto& r = *current_;
  auto wake = pop_wake(r, slot_id);
  if (!wake) {
    common::log_event(*team_run_logger(), warn,
                      "team_run reservation claim ignored because no pending wake exists for slot",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"slot_id", slot_id},
                       {"role", debug_name(role)},
                       {"pending_wake_count", r.pending_wake_count()}});
    co_return std::nullopt;
  }
  // A mismatch of slot or role is only logged and the claim goes on. The reservation takes its
  // slot from the wake and its role from the caller.
  if (wake->slot_id != slot_id) {
    common::log_event(*team_run_logger(), warn, "team_run reservation claimed with slot mismatch",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"expected_slot_id", wake->slot_id},
                       {"actual_slot_id", slot_id},
                       {"wake_source", to_string(wake->wake_source)}});
  }
  if (wake->target_role != role) {
    common::log_event(*team_run_logger(), warn, "team_run reservation claimed with role mismatch",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"slot_id", slot_id},
                       {"expected_role", debug_name(wake->target_role)},
                       {"actual_role", debug_name(role)},
                       {"wake_source", to_string(wake->wake_source)}});
  }
  StartingChildReservation reservation{common::generate_id(),      r.team_run_id, wake->slot_id, role,
                                       std::move(conversation_id), false};
  // The map holds a copy. A later cancel sets cancel_requested on that copy, not on the one
  // returned here, so the flag has to be read from the map.
  r.starting_children.emplace(reservation.reservation_id, reservation);
  common::log_event(*team_run_logger(), info, "team_run reservation claimed",
                    {{"team_id", team_id_},
                     {"team_run_id", r.team_run_id},
                     {"reservation_id", reservation.reservation_id},
                     {"slot_id", reservation.slot_id},
                     {"role", debug_name(role)},
                     {"wake_source", to_string(wake->wake_source)},
                     {"slot_pending_wake_count", r.pending_wake_count_for_slot(slot_id)},
                     {"pending_wake_count", r.pending_wake_count()},
                     {"starting_child_count", r.starting_children.size()},
                     {"active_child_count", r.active_children.size()}});
  auto payload = r.payload();
  guard.release();
  emitter_->broadcast_team_run(events::kRunUpdated, std::move(payload));
  co_return reservation;
}

// Replaces a reservation with the running turn. A returned child means that a cancel arrived while
// it was starting and the caller now has to stop it. nullopt stands both for a normal start and
// for a report that was ignored.
asio::awaitable<std::optional<ActiveChildTurn>> TeamRunManager::record_child_started(
    std::string reservation_id, ActiveChildTurn child) {
  auto guard = co_await lock_.lock();
  // Pass mismatch as true only when current_ is set, because that branch reads the run's id from
  // it.
  auto ignored = [&](std::string_view message, bool mismatch) {
    if (mismatch) {
      common::log_event(*team_run_logger(), warn, message,
                        {{"team_id", team_id_},
                         {"expected_team_run_id", current_->team_run_id},
                         {"actual_team_run_id", child.team_run_id},
                         {"reservation_id", reservation_id},
                         {"slot_id", child.slot_id},
                         {"turn_id", child.turn_id}});
    } else {
      common::log_event(*team_run_logger(), warn, message,
                        {{"team_id", team_id_},
                         {"team_run_id", child.team_run_id},
                         {"reservation_id", reservation_id},
                         {"slot_id", child.slot_id},
                         {"turn_id", child.turn_id}});
    }
  };
  if (!current_) {
    ignored("team_run child start ignored because no run is active", false);
    co_return std::nullopt;
  }
  auto& r = *current_;
  // extract() removes the reservation but keeps its contents in the node, so cancel_requested can
  // still be read below. The reservation is missing if the slot was purged, or if the run it
  // belonged to has ended.
  auto node = r.starting_children.extract(reservation_id);
  if (node.empty()) {
    ignored("team_run child start ignored because reservation is missing", false);
    co_return std::nullopt;
  }
  if (child.team_run_id != r.team_run_id) {
    ignored("team_run child start ignored because run id mismatched", true);
    co_return std::nullopt;
  }
  // Either the whole run is being cancelled, or only this reservation was marked by
  // begin_cancel_child.
  const bool cancelling = r.status == TeamRunStatus::Cancelling || node.mapped().cancel_requested;
  const bool first = !r.started_at.has_value();
  if (first) r.started_at = common::now_ms();
  // Writing Running over Cancelling would undo the cancel, and the run would no longer settle as
  // cancelled.
  if (!cancelling) r.status = TeamRunStatus::Running;
  // Recorded even when cancelling, so that the run waits until this turn is reported as ended. A
  // slot has at most one active turn, and a newer one replaces the older.
  r.active_children.insert_or_assign(child.slot_id, child);
  auto run = r.payload();
  auto turn = child_payload(team_id_, child, TeamRunStatus::Running);
  // Saved for the log lines written after the lock is released, when the record may no longer be
  // there.
  const auto counts =
      std::array{r.active_children.size(), r.pending_wake_count(), r.starting_children.size()};
  guard.release();
  // A first turn that is already being cancelled is announced as an update, not as the start of
  // the run.
  if (first && !cancelling) {
    common::log_event(*team_run_logger(), info, "team_run started",
                      {{"team_id", run.team_id},
                       {"team_run_id", run.team_run_id},
                       {"target_slot_id", run.target_slot_id},
                       {"target_role", run.target_role == "lead" ? "Lead" : "Teammate"},
                       {"active_child_count", counts[0]},
                       {"pending_wake_count", counts[1]},
                       {"starting_child_count", counts[2]}});
    emitter_->broadcast_team_run(events::kRunStarted, std::move(run));
  } else {
    emitter_->broadcast_team_run(events::kRunUpdated, std::move(run));
  }
  common::log_event(*team_run_logger(), info, "team_child_turn started",
                    {{"team_id", team_id_},
                     {"team_run_id", child.team_run_id},
                     {"reservation_id", reservation_id},
                     {"slot_id", child.slot_id},
                     {"role", debug_name(child.role)},
                     {"conversation_id", child.conversation_id},
                     {"turn_id", child.turn_id},
                     {"cancelling", cancelling},
                     {"active_child_count", counts[0]},
                     {"pending_wake_count", counts[1]},
                     {"starting_child_count", counts[2]}});
  emitter_->broadcast_child_turn(events::kChildTurnStarted, std::move(turn));
  if (cancelling) co_return child;
  co_return std::nullopt;
}

// Ends a reservation whose turn never started. Unless a cancel was under way, this fails the whole
// run, whatever other children are doing. Their later reports then find no run, or no matching
// turn, and are ignored.
asio::awaitable<void> TeamRunManager::record_child_start_failed(std::string reservation_id,
                                                                std::string error) {
  auto guard = co_await lock_.lock();
  if (!current_) co_return;
  auto& r = *current_;
  auto node = r.starting_children.extract(reservation_id);
  if (node.empty()) {
    common::log_event(*team_run_logger(), warn,
                      "team_run reservation start failure ignored because reservation is missing",
                      {{"team_id", team_id_}, {"reservation_id", reservation_id}, {"error", error}});
    co_return;
  }
  // After a cancel, a failed start is an expected end and not a failure of the run. If the run is
  // being cancelled, this reservation may have been its last work, so settling is tried here.
  if (r.status == TeamRunStatus::Cancelling || node.mapped().cancel_requested) {
    if (maybe_cancelled_locked(r, *emitter_)) current_.reset();
    co_return;
  }
  common::log_event(*team_run_logger(), warn, "team_run reservation failed before start",
                    {{"team_id", team_id_},
                     {"team_run_id", r.team_run_id},
                     {"reservation_id", reservation_id},
                     {"slot_id", node.mapped().slot_id},
                     {"error", error},
                     {"active_child_count", r.active_children.size()},
                     {"pending_wake_count", r.pending_wake_count()},
                     {"starting_child_count", r.starting_children.size()}});
  r.status = TeamRunStatus::Failed;
  r.completed_at = common::now_ms();
  // Built after the status change and before the reset, because `r` refers to the record inside
  // current_. Its counts show the work that was still open when the run failed.
  auto payload = r.payload();
  current_.reset();
  guard.release();
  emitter_->broadcast_team_run(events::kRunFailed, std::move(payload));
}

// Ends the slot's tracked turn. A status of Failed fails the whole run at once; any other status
// removes only this child and completes the run if nothing else is left.
asio::awaitable<void> TeamRunManager::record_child_completed(std::string slot_id, std::string turn_id,
                                                             TeamRunStatus status) {
  auto guard = co_await lock_.lock();
  if (!current_) co_return;
  auto& r = *current_;
  auto it = r.active_children.find(slot_id);
  // No child, or another turn of the slot: the report is not this run's.
  if (it == r.active_children.end() || it->second.turn_id != turn_id) co_return;
  // Moved out before the erase, which invalidates `it`; the child is still needed for the event
  // and the log.
  ActiveChildTurn child = std::move(it->second);
  r.active_children.erase(it);
  if (status != TeamRunStatus::Failed) {
    auto turn = child_payload(team_id_, child, status);
    common::log_event(*team_run_logger(), info, "team_child_turn completed",
                      {{"team_id", team_id_},
                       {"team_run_id", child.team_run_id},
                       {"slot_id", child.slot_id},
                       {"role", debug_name(child.role)},
                       {"conversation_id", child.conversation_id},
                       {"turn_id", child.turn_id},
                       {"status", debug_name(status)},
                       {"active_child_count", r.active_children.size()},
                       {"pending_wake_count", r.pending_wake_count()},
                       {"starting_child_count", r.starting_children.size()}});
    emitter_->broadcast_child_turn(events::kChildTurnCompleted, std::move(turn));
    // Comes after the child's event, so listeners hear of the finished turn before the run's
    // completion.
    if (maybe_complete_locked(r, *emitter_)) current_.reset();
    co_return;
  }
  log_child(warn, "team_child_turn failed", r, child);
  r.status = TeamRunStatus::Failed;
  r.completed_at = common::now_ms();
  auto run = r.payload();
  auto turn = child_payload(team_id_, child, TeamRunStatus::Failed);
  // Copied because the log line is written after the reset, when `r` no longer refers to a live
  // record.
  const TeamRunRecord settled = r;
  current_.reset();
  guard.release();
  emitter_->broadcast_child_turn(events::kChildTurnCompleted, std::move(turn));
  log_run(warn, "team_run failed", settled);
  emitter_->broadcast_team_run(events::kRunFailed, std::move(run));
}

// Takes the whole child and not just its slot, so a turn that is no longer tracked can still be
// announced as cancelled, provided it belongs to the current run and the slot has no other turn.
asio::awaitable<void> TeamRunManager::record_child_cancelled(ActiveChildTurn child) {
  auto guard = co_await lock_.lock();
  if (!current_) co_return;
  auto& r = *current_;
  // A report of another run, or of an older turn of the slot, leaves the
  // tracked turn alone.
  auto it = r.active_children.find(child.slot_id);
  const bool other_turn = it != r.active_children.end() && it->second.turn_id != child.turn_id;
  if (child.team_run_id != r.team_run_id || other_turn) {
    common::log_event(*team_run_logger(), warn,
                      "team_child_turn cancel ignored because it is not the tracked turn",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"reported_team_run_id", child.team_run_id},
                       {"slot_id", child.slot_id},
                       {"turn_id", child.turn_id}});
    co_return;
  }
  if (it != r.active_children.end()) r.active_children.erase(it);
  auto turn = child_payload(team_id_, child, TeamRunStatus::Cancelled);
  // Read before settling, since the reset below destroys the record that `r` refers to.
  const auto counts =
      std::array{r.active_children.size(), r.pending_wake_count(), r.starting_children.size()};
  // Only a run being cancelled is settled here. When a single child of an open run was cancelled,
  // the run is left open, and completing it takes a later call such as maybe_complete. If this
  // does settle the run, its cancelled event goes out ahead of the child's.
  if (r.status == TeamRunStatus::Cancelling && maybe_cancelled_locked(r, *emitter_)) current_.reset();
  guard.release();
  common::log_event(*team_run_logger(), info, "team_child_turn cancelled",
                    {{"team_id", team_id_},
                     {"team_run_id", child.team_run_id},
                     {"slot_id", child.slot_id},
                     {"role", debug_name(child.role)},
                     {"conversation_id", child.conversation_id},
                     {"turn_id", child.turn_id},
                     {"active_child_count", counts[0]},
                     {"pending_wake_count", counts[1]},
                     {"starting_child_count", counts[2]}});
  emitter_->broadcast_child_turn(events::kChildTurnCancelled, std::move(turn));
}

// Gives 0 both for a slot with an empty queue and when no run is open.
asio::awaitable<std::size_t> TeamRunManager::pending_wakes_for(std::string slot_id) {
  auto guard = co_await lock_.lock();
  if (!current_ || !current_->is_open()) co_return std::size_t{0};
  co_return current_->pending_wake_count_for_slot(slot_id);
}

// Read this before looking into the mailbox and pass the value to record_empty_wake_observed. Read
// after the look, it could include a wake whose message the look had missed.
asio::awaitable<std::uint64_t> TeamRunManager::wakes_recorded(std::string slot_id) {
  auto guard = co_await lock_.lock();
  const auto it = wakes_recorded_.find(slot_id);
  co_return it == wakes_recorded_.end() ? 0 : it->second;
}

// Called when a slot was woken but found no mail. `wakes_seen` is the count from before the look.
// With 3 seen and still 3 recorded, the slot's queued wakes are all consumed; if a fourth has come
// in since, 4 differs from 3 and the queue is left alone.
asio::awaitable<void> TeamRunManager::record_empty_wake_observed(std::string slot_id,
                                                                 std::uint64_t wakes_seen) {
  auto guard = co_await lock_.lock();
  if (!current_) co_return;
  auto& r = *current_;
  // A slot with no recorded wakes passes this check. It then has nothing to consume, and only the
  // attempt to complete the run remains.
  if (const auto it = wakes_recorded_.find(slot_id);
      it != wakes_recorded_.end() && it->second != wakes_seen) {
    // The wake of a message written after the slot looked: consuming it
    // would leave that message unanswered in this run.
    common::log_event(*team_run_logger(), debug, "team_run empty mailbox wake observed before a newer wake",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"slot_id", slot_id},
                       {"slot_pending_wake_count", r.pending_wake_count_for_slot(slot_id)}});
    co_return;
  }
  // Every wake queued for the slot was recorded before the look that found
  // nothing: each is answered by it. (Wakes of one slot signal its loop once
  // however many they are: one left queued would hold the run open for good.)
  auto consumed = pop_wake(r, slot_id);
  std::size_t also_consumed = 0;
  while (pop_wake(r, slot_id)) ++also_consumed;
  common::log_event(
      *team_run_logger(), debug, "team_run empty mailbox wake observed",
      {{"team_id", team_id_},
       {"team_run_id", r.team_run_id},
       {"slot_id", slot_id},
       {"consumed_wake_source", consumed ? to_string(consumed->wake_source) : std::string_view()},
       {"consumed_wake_count", consumed ? also_consumed + 1 : 0},
       {"slot_pending_wake_count", r.pending_wake_count_for_slot(slot_id)},
       {"pending_wake_count", r.pending_wake_count()},
       {"starting_child_count", r.starting_children.size()},
       {"active_child_count", r.active_children.size()}});
  // The consumed wakes may have been the last work, and no turn will follow that could settle the
  // run.
  if (maybe_complete_locked(r, *emitter_)) current_.reset();
}

// Settles a cancelling run once its work is gone. begin_cancel never settles by itself, and
// record_child_completed tries only the completing path, so a cancel can be left waiting for this
// call.
asio::awaitable<std::optional<TeamRunPayload>> TeamRunManager::try_complete_cancelled() {
  auto guard = co_await lock_.lock();
  if (!current_) co_return std::nullopt;
  auto payload = maybe_cancelled_locked(*current_, *emitter_);
  if (payload) current_.reset();
  co_return payload;
}

// Tries to complete the run without any new report. If work is left, it still sends an update with
// the current counts.
asio::awaitable<void> TeamRunManager::maybe_complete() {
  auto guard = co_await lock_.lock();
  if (!current_) co_return;
  if (maybe_complete_locked(*current_, *emitter_)) current_.reset();
}

// Fails the current run whatever work it has left and returns its id, or nullopt when there was
// none.
asio::awaitable<std::optional<std::string>> TeamRunManager::complete_failed() {
  auto guard = co_await lock_.lock();
  if (!current_) co_return std::nullopt;
  current_->status = TeamRunStatus::Failed;
  current_->completed_at = common::now_ms();
  // Moving from an optional leaves it engaged, so the reset on the next line is what frees the
  // place for a new run.
  const TeamRunRecord settled = std::move(*current_);
  current_.reset();
  guard.release();
  common::log_event(*team_run_logger(), warn, "team_run failed",
                    {{"team_id", team_id_},
                     {"team_run_id", settled.team_run_id},
                     {"active_child_count", settled.active_children.size()},
                     {"pending_wake_count", settled.pending_wake_count()},
                     {"starting_child_count", settled.starting_children.size()}});
  emitter_->broadcast_team_run(events::kRunFailed, settled.payload());
  co_return settled.team_run_id;
}

// Starts cancelling the whole run. The target slot is only checked for being part of it and does
// not narrow the cancel. Active turns stay recorded until their end is reported, and stopping them
// is left to others.
asio::awaitable<TeamResult<void>> TeamRunManager::begin_cancel(std::optional<std::string> target_slot_id,
                                                               std::optional<std::string> reason) {
  auto guard = co_await lock_.lock();
  if (!current_ || !current_->is_open()) {
    co_return std::unexpected(TeamError::invalid_request("no active team run to cancel"));
  }
  auto& r = *current_;
  // The slot must be the run's target, have an active turn or hold a reservation. One that only
  // has wakes queued is answered with agent_not_found.
  if (target_slot_id && *target_slot_id != r.target_slot_id && !r.active_children.contains(*target_slot_id)) {
    bool starting = false;
    for (const auto& [id, reservation] : r.starting_children)
      starting = starting || reservation.slot_id == *target_slot_id;
    if (!starting) co_return std::unexpected(TeamError::agent_not_found(*target_slot_id));
  }
  // From here on the run is not open, so new wakes and claims are refused and its work can only
  // shrink.
  r.status = TeamRunStatus::Cancelling;
  if (reason) r.cancel_reason = std::move(reason);
  // Queued wakes have no turn behind them and can simply be dropped. Kept, they would count as
  // work that nothing could claim any more.
  r.pending_wakes.clear();
  // These turns may be starting already. The mark makes record_child_started hand the child back
  // so that it can be stopped.
  for (auto& [id, reservation] : r.starting_children) reservation.cancel_requested = true;
  auto payload = r.payload();
  common::log_event(
      *team_run_logger(), info, "team_run cancel requested",
      {{"team_id", team_id_},
       {"team_run_id", r.team_run_id},
       {"target_slot_id", target_slot_id ? std::string_view(*target_slot_id) : std::string_view()},
       {"active_child_count", r.active_children.size()},
       {"starting_child_count", r.starting_children.size()},
       {"pending_wake_count", r.pending_wake_count()}});
  guard.release();
  emitter_->broadcast_team_run(events::kRunUpdated, std::move(payload));
  co_return TeamResult<void>{};
}

// Ends the run as cancelled at once, without waiting for its children. Reports that arrive later
// find no run, or one without that turn, and leave the state as it is.
asio::awaitable<std::optional<TeamRunPayload>> TeamRunManager::force_settle(
    std::optional<std::string> reason) {
  auto guard = co_await lock_.lock();
  if (!current_) co_return std::nullopt;
  auto& r = *current_;
  // Counted before the clearing for the log's sake. The payload is built after it and shows zero
  // for all three.
  const auto abandoned_children = r.active_children.size();
  const auto abandoned_wakes = r.pending_wake_count();
  const auto abandoned_starting = r.starting_children.size();
  r.active_children.clear();
  r.pending_wakes.clear();
  r.starting_children.clear();
  r.status = TeamRunStatus::Cancelled;
  r.cancelled_at = common::now_ms();
  if (reason) r.cancel_reason = std::move(reason);
  auto payload = r.payload();
  common::log_event(*team_run_logger(), warn, "team_run force settled",
                    {{"team_id", team_id_},
                     {"team_run_id", r.team_run_id},
                     {"abandoned_children", abandoned_children},
                     {"abandoned_wakes", abandoned_wakes},
                     {"abandoned_starting", abandoned_starting}});
  current_.reset();
  guard.release();
  // Passed as a copy, because the payload is returned as well.
  emitter_->broadcast_team_run(events::kRunCancelled, payload);
  co_return payload;
}

// Finds the slot's turn for the caller to cancel and leaves the run open. The result tells whether
// the turn is active or still starting.
asio::awaitable<TeamResult<ChildCancelTarget>> TeamRunManager::begin_cancel_child(std::string slot_id) {
  auto guard = co_await lock_.lock();
  if (!current_ || !current_->is_open())
    co_return std::unexpected(TeamError::invalid_request("no active team run"));
  auto& r = *current_;
  // An active turn is only looked up and stays in the record. It leaves when its end is reported,
  // for example through record_child_cancelled.
  if (auto it = r.active_children.find(slot_id); it != r.active_children.end()) {
    common::log_event(*team_run_logger(), info, "team_run child cancel requested",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"slot_id", slot_id},
                       {"turn_id", it->second.turn_id},
                       {"state", "active"},
                       {"active_child_count", r.active_children.size()},
                       {"pending_wake_count", r.pending_wake_count()},
                       {"starting_child_count", r.starting_children.size()}});
    co_return ChildCancelTarget{ChildCancelActive{it->second}};
  }
  for (auto& [id, reservation] : r.starting_children) {
    if (reservation.slot_id != slot_id) continue;
    // A starting turn has nothing to stop yet. The mark is read when the start is reported, and
    // the child is returned for cancelling then.
    reservation.cancel_requested = true;
    common::log_event(*team_run_logger(), info, "team_run child cancel requested",
                      {{"team_id", team_id_},
                       {"team_run_id", r.team_run_id},
                       {"slot_id", slot_id},
                       {"reservation_id", reservation.reservation_id},
                       {"state", "starting"},
                       {"active_child_count", r.active_children.size()},
                       {"pending_wake_count", r.pending_wake_count()},
                       {"starting_child_count", r.starting_children.size()}});
    co_return ChildCancelTarget{ChildCancelStarting{reservation}};
  }
  co_return std::unexpected(
      TeamError::invalid_request(fmt::format("agent {} has no active or starting child turn", slot_id)));
}

// Removes everything the run holds for a slot, so that a slot that will send no more reports
// cannot keep the run open. Returns a payload only if this settled the run.
asio::awaitable<std::optional<TeamRunPayload>> TeamRunManager::purge_slot(std::string slot_id) {
  auto guard = co_await lock_.lock();
  if (!current_) co_return std::nullopt;
  auto& r = *current_;
  // Three separate statements, so that each erase runs. Joined with ||, the first success would
  // skip the others and leave work behind.
  const bool had_child = r.active_children.erase(slot_id) > 0;
  const bool had_wakes = r.pending_wakes.erase(slot_id) > 0;
  const bool had_starting = std::erase_if(r.starting_children, [&](const auto& entry) {
                              return entry.second.slot_id == slot_id;
                            }) > 0;
  // Nothing of this slot was in the run, so nothing is published and no settling is tried.
  if (!had_child && !had_wakes && !had_starting) co_return std::nullopt;
  common::log_event(*team_run_logger(), warn, "team_run slot purged",
                    {{"team_id", team_id_},
                     {"team_run_id", r.team_run_id},
                     {"slot_id", slot_id},
                     {"had_child", had_child},
                     {"had_wakes", had_wakes},
                     {"had_starting", had_starting},
                     {"active_child_count", r.active_children.size()},
                     {"pending_wake_count", r.pending_wake_count()},
                     {"starting_child_count", r.starting_children.size()}});
  std::optional<TeamRunPayload> settled;
  // What was removed may have been the last work, so the run is settled in the way its status
  // calls for.
  if (r.status == TeamRunStatus::Cancelling) {
    settled = maybe_cancelled_locked(r, *emitter_);
  } else {
    settled = maybe_complete_locked(r, *emitter_);
    if (!settled) emitter_->broadcast_team_run(events::kRunUpdated, r.payload());
  }
  if (settled) current_.reset();
  co_return settled;
}

// Returns a copy taken under the lock. It does not follow later changes and is empty when there is
// no run.
asio::awaitable<std::optional<TeamRunRecord>> TeamRunManager::snapshot() {
  auto guard = co_await lock_.lock();
  co_return current_;
}

}  // namespace mirbex::team
