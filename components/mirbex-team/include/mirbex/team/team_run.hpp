#pragma once
// The team run: the unit of work one user message sets off in a running
// team. TeamRunManager keeps the one current run of a team session and is
// the only place where it changes.
//
// A run is open (accepted or running) until it settles; it settles only
// when no wake is queued for any slot, no claimed wake is starting its turn
// and no agent turn is running, or when it fails or is forced. The record is
// removed in the same critical section that settles it, so a settled status
// exists only in the event that announces it.
//
// Order of calls seen from one slot's turn:
//   claim_wake_for_turn -> (agent turn starts) -> record_child_started
//     -> (turn runs) -> record_child_completed -> maybe_complete
// A turn that fails before it started ends with record_child_start_failed;
// a late start (record_child_started gives the child back) is followed by
// the turn's cancel, record_child_cancelled and try_complete_cancelled.
//
// Locking: one fair asynchronous mutex over the record; each operation takes
// it once, never waits on anything else while holding it, and publishes its
// events under it or right after it as each operation says. A report that
// does not fit the current run (another run's id, another turn of the slot,
// a reservation gone) is ignored with a warning and changes nothing.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mirbex/api_types/team.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/team/error.hpp"
#include "mirbex/team/events.hpp"
#include "mirbex/team/types.hpp"
#include "mirbex/team/wake.hpp"

namespace mirbex::team {

using api_types::team::TeamRunStatus;

struct PendingWake {
  std::string slot_id;
  TeammateRole target_role = TeammateRole::Teammate;
  TeamWakeSource wake_source = TeamWakeSource::UserMessage;

  bool operator==(const PendingWake&) const = default;
};

// A claimed wake whose agent turn has not started yet.
struct StartingChildReservation {
  std::string reservation_id;
  std::string team_run_id;
  std::string slot_id;
  TeammateRole role = TeammateRole::Teammate;
  std::string conversation_id;
  bool cancel_requested = false;

  bool operator==(const StartingChildReservation&) const = default;
};

// An agent turn running inside the run.
struct ActiveChildTurn {
  std::string team_run_id;
  std::string slot_id;
  TeammateRole role = TeammateRole::Teammate;
  std::string conversation_id;
  std::string turn_id;

  bool operator==(const ActiveChildTurn&) const = default;
};

struct TeamRunRecord {
  std::string team_run_id;
  std::string team_id;
  std::string target_slot_id;
  TeammateRole target_role = TeammateRole::Lead;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::optional<std::string> cancel_reason;
  std::map<std::string, ActiveChildTurn> active_children;             // by slot id
  std::map<std::string, StartingChildReservation> starting_children;  // by reservation id
  std::map<std::string, std::deque<PendingWake>> pending_wakes;       // by slot id, never empty queues
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> cancelled_at;
  // User messages accepted into the run whose delivery (the mailbox write
  // and the wake of their target) has not ended: the run does not complete
  // before their wake is recorded.
  std::size_t deliveries = 0;

  std::size_t pending_wake_count() const;
  std::size_t pending_wake_count_for_slot(const std::string& slot_id) const;
  bool has_work() const;
  bool is_open() const { return status == TeamRunStatus::Accepted || status == TeamRunStatus::Running; }
  api_types::team::TeamRunPayload payload() const;
  api_types::team::TeamRunAckResponse ack(std::optional<std::string> message_id) const;
};

api_types::team::TeamChildTurnPayload child_payload(const std::string& team_id, const ActiveChildTurn& child,
                                                    TeamRunStatus status);

// Settle steps on the locked record; a caller that gets a payload removes
// the record before it unlocks.
std::optional<api_types::team::TeamRunPayload> maybe_complete_locked(TeamRunRecord& record,
                                                                     const TeamEventEmitter& emitter);
std::optional<api_types::team::TeamRunPayload> maybe_cancelled_locked(TeamRunRecord& record,
                                                                      const TeamEventEmitter& emitter);

// What begin_cancel_child found for the slot.
struct ChildCancelActive {
  ActiveChildTurn child;
};
struct ChildCancelStarting {
  StartingChildReservation reservation;  // with cancel_requested set
};
using ChildCancelTarget = std::variant<ChildCancelActive, ChildCancelStarting>;

class TeamRunManager {
 public:
  TeamRunManager(std::string team_id, std::shared_ptr<const TeamEventEmitter> emitter);

  const std::string& team_id() const { return team_id_; }

  // Opens a run, or joins the open one when `allow_intervention`.
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> accept_user_message(
      std::optional<std::string> message_id, std::string target_slot_id, TeammateRole target_role,
      bool allow_intervention);
  // As accept_user_message, for a message still to be delivered: the run
  // stays open until end_delivery(its id), so that a slot finding its
  // mailbox empty before the message is written cannot complete it.
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> accept_user_delivery(
      std::string target_slot_id, TeammateRole target_role, bool allow_intervention);
  // The delivery accepted into run `team_run_id` has ended (its wake
  // recorded, or failed); the run may now complete.
  boost::asio::awaitable<void> end_delivery(std::string team_run_id);
  // The current run's id while it is accepted or running.
  boost::asio::awaitable<std::optional<std::string>> active_run_id();
  boost::asio::awaitable<TeamResult<void>> record_pending_wake(std::string slot_id, TeammateRole target_role,
                                                               TeamWakeSource wake_source);
  boost::asio::awaitable<std::optional<StartingChildReservation>> claim_wake_for_turn(
      std::string slot_id, std::string conversation_id, TeammateRole role);
  // The child back when it started late (the caller must stop the turn).
  boost::asio::awaitable<std::optional<ActiveChildTurn>> record_child_started(std::string reservation_id,
                                                                              ActiveChildTurn child);
  boost::asio::awaitable<void> record_child_start_failed(std::string reservation_id, std::string error);
  // `status` is Completed or Failed.
  boost::asio::awaitable<void> record_child_completed(std::string slot_id, std::string turn_id,
                                                      TeamRunStatus status);
  boost::asio::awaitable<void> record_child_cancelled(ActiveChildTurn child);
  // The wakes the current run still owes the slot (0 without an open run).
  // A slot's loop reads it once it starts: a wake recorded before the loop
  // was registered had no loop to signal.
  boost::asio::awaitable<std::size_t> pending_wakes_for(std::string slot_id);
  // How many wakes have been recorded for the slot so far, in any run. A
  // slot's loop reads it before it looks at the slot's mailbox and hands it
  // to record_empty_wake_observed.
  boost::asio::awaitable<std::uint64_t> wakes_recorded(std::string slot_id);
  // The slot found its mailbox empty after reading `wakes_seen`: its queued
  // wakes are consumed (each was recorded before the look), unless a wake
  // was recorded since, whose message the look may have missed (the wakes
  // are then left for the slot to claim).
  boost::asio::awaitable<void> record_empty_wake_observed(std::string slot_id, std::uint64_t wakes_seen);
  boost::asio::awaitable<void> maybe_complete();
  boost::asio::awaitable<std::optional<std::string>> complete_failed();
  boost::asio::awaitable<TeamResult<void>> begin_cancel(std::optional<std::string> target_slot_id,
                                                        std::optional<std::string> reason);
  boost::asio::awaitable<std::optional<api_types::team::TeamRunPayload>> force_settle(
      std::optional<std::string> reason);
  boost::asio::awaitable<std::optional<api_types::team::TeamRunPayload>> try_complete_cancelled();
  boost::asio::awaitable<TeamResult<ChildCancelTarget>> begin_cancel_child(std::string slot_id);
  boost::asio::awaitable<std::optional<api_types::team::TeamRunPayload>> purge_slot(std::string slot_id);

  // A copy of the current record (tests and diagnostics).
  boost::asio::awaitable<std::optional<TeamRunRecord>> snapshot();

 private:
  boost::asio::awaitable<TeamResult<api_types::team::TeamRunAckResponse>> accept(
      std::optional<std::string> message_id, std::string target_slot_id, TeammateRole target_role,
      bool allow_intervention, bool delivery);

  std::string team_id_;
  std::shared_ptr<const TeamEventEmitter> emitter_;
  common::async::Mutex lock_;
  std::optional<TeamRunRecord> current_;                 // guarded by lock_
  std::map<std::string, std::uint64_t> wakes_recorded_;  // by slot id, guarded by lock_
};

}  // namespace mirbex::team
