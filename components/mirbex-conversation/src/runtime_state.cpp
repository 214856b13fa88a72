/*
 * Keeps in memory which turn holds which conversation, together with the marks for deletion,
 * cancelling and shutdown that decide whether a new turn may start. try_claim_turn records a turn
 * id and hands back a TurnClaim; releasing or destroying that claim leads to release, which
 * removes the entry and its marks, numbers the end and wakes wait_released. The claims and marks
 * share mutex_, and an insert that throws sets poisoned_, after which new claims are refused. A
 * claim points back weakly, so it does not keep the service alive.
 */
#include "mirbex/conversation/runtime_state.hpp"

#include <fmt/core.h>

#include "log.hpp"
#include "mirbex/common/id.hpp"

namespace mirbex::conversation {

using api_types::conversation::ConversationRuntimeStateKind;
using api_types::conversation::ConversationRuntimeSummary;

namespace {
constexpr const char* kPoisonedReason = "conversation runtime state lock poisoned";

// The refusal in try_claim_turn and the test in is_running_refusal both build their text here, so
// the wording can change without breaking the comparison.
std::string running_reason(std::string_view conversation_id) {
  return fmt::format("conversation {} is already running", conversation_id);
}
}  // namespace

// Busy is also the kind for a shutdown and for a deletion, so the kind alone cannot single out a
// running turn; the reason text, which includes the conversation id, decides.
bool is_running_refusal(const ConversationError& error, std::string_view conversation_id) {
  return error.kind() == ConversationError::Kind::Busy && error.reason() == running_reason(conversation_id);
}

std::string_view lifecycle_name(ConversationLifecycle lifecycle) {
  switch (lifecycle) {
    case ConversationLifecycle::Active:
      return "Active";
    case ConversationLifecycle::Deleting:
      return "Deleting";
    case ConversationLifecycle::Cancelling:
      return "Cancelling";
    case ConversationLifecycle::ShuttingDown:
      return "ShuttingDown";
  }
  // A value outside the enumerators gets the name of the state that lifecycle_for also falls back
  // to.
  return "ShuttingDown";
}

// ---- TurnClaim ----------------------------------------------------------------

TurnClaim::TurnClaim(TurnClaim&& other) noexcept
    : conversation_id_(std::move(other.conversation_id_)),
      turn_id_(std::move(other.turn_id_)),
      state_(std::move(other.state_)),
      released_(std::exchange(other.released_, true)) {}

// A claim already held is released before its ids are overwritten; otherwise its conversation
// would stay claimed with no object left to free it. Marking the source as released keeps its
// destructor from releasing the same turn again.
TurnClaim& TurnClaim::operator=(TurnClaim&& other) noexcept {
  if (this != &other) {
    release_report();
    conversation_id_ = std::move(other.conversation_id_);
    turn_id_ = std::move(other.turn_id_);
    state_ = std::move(other.state_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

// The report is dropped here, so code that needs the deleting flag or the end number must call
// release_report before the claim goes out of scope.
TurnClaim::~TurnClaim() { release_report(); }

// Works once: the flag is set before the service is reached, so a later call, the destructor's
// included, gets an empty report. The report is also empty when the service no longer exists.
ReleaseReport TurnClaim::release_report() {
  if (released_) return {};
  released_ = true;
  const auto state = state_.lock();
  if (!state) return {};
  return state->release(conversation_id_, turn_id_);
}

// A turn id other than this claim's leaves the claim held, and the destructor will still release
// it.
ReleaseReport TurnClaim::release_report_for_turn(std::string_view turn_id) {
  if (turn_id != turn_id_) return {};
  return release_report();
}

// ---- the service --------------------------------------------------------------

std::shared_ptr<ConversationRuntimeStateService> ConversationRuntimeStateService::create(
    std::shared_ptr<common::async::TaskGroup> turn_tasks) {
  // try_claim_turn uses weak_from_this, which gives a working pointer only for an object owned by
  // a shared_ptr.
  return std::make_shared<ConversationRuntimeStateService>(std::move(turn_tasks));
}

// live_text_ is built from events_, so events_ must be declared ahead of it: members are
// initialised in declaration order, not in the order listed here.
ConversationRuntimeStateService::ConversationRuntimeStateService(
    std::shared_ptr<common::async::TaskGroup> turn_tasks)
    : boot_id_(common::generate_prefixed_id("boot")),
      events_(ConversationEvents::kCapacity),
      live_text_(events_),
      turn_tasks_(std::move(turn_tasks)) {}

// Checks and insert happen under one lock, so of two callers racing for an idle conversation one
// gets the claim and the other is told that it is running. The order of the checks picks the
// error: a conversation that is both deleting and running reports the deletion.
std::expected<TurnClaim, ConversationError> ConversationRuntimeStateService::try_claim_turn(
    std::string_view conversation_id, std::string_view turn_id, bool logged) {
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) {
      logger()->warn(
          "conversation runtime state lock poisoned while claiming turn conversation_id={} turn_id={}",
          conversation_id, turn_id);
      return std::unexpected(ConversationError::internal(kPoisonedReason));
    }
    if (state_.shutting_down) {
      logger()->info(
          "conversation runtime turn claim rejected because runtime is shutting down conversation_id={} "
          "turn_id={}",
          conversation_id, turn_id);
      return std::unexpected(ConversationError::busy("conversation runtime is shutting down"));
    }
    const std::string id(conversation_id);
    if (state_.deleting.contains(id)) {
      logger()->info(
          "conversation runtime turn claim rejected because conversation is deleting conversation_id={} "
          "turn_id={}",
          conversation_id, turn_id);
      return std::unexpected(ConversationError::busy(fmt::format("conversation {} is being deleted", id)));
    }
    if (const auto held = state_.claims.find(id); held != state_.claims.end()) {
      logger()->info(
          "conversation runtime turn claim rejected conversation_id={} turn_id={} active_turn_id={}",
          conversation_id, turn_id, held->second);
      return std::unexpected(ConversationError::busy(running_reason(id)));
    }
    // An exception from the insert marks the whole state unusable. Nothing here resets that mark,
    // so later claims fail with an internal error.
    try {
      state_.claims.emplace(id, std::string(turn_id));
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  // Reached only after a successful claim, and with the lock already free.
  approvals_.turn_started(conversation_id);
  // A caller that passes false can write the same event itself through log_turn_claimed.
  if (logged) log_turn_claimed(conversation_id, turn_id);
  return TurnClaim(std::string(conversation_id), std::string(turn_id), weak_from_this());
}

void ConversationRuntimeStateService::log_turn_claimed(std::string_view conversation_id,
                                                       std::string_view turn_id) const {
  logger()->info("conversation runtime turn claimed conversation_id={} turn_id={}", conversation_id, turn_id);
}

bool ConversationRuntimeStateService::is_claimed(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  // An unusable state refuses rather than lets a held conversation pass.
  return poisoned_ || state_.claims.contains(std::string(conversation_id));
}

// Waits until the conversation is free or, given a turn id, until that turn no longer holds it. If
// t1 ends and t2 takes over, a wait for t1 returns while a wait without an id goes on.
boost::asio::awaitable<void> ConversationRuntimeStateService::wait_released(
    std::string conversation_id, std::optional<std::string> turn_id) const {
  // A wake-up may come from the release of some other conversation, so the claim is looked up
  // again each time.
  for (;;) {
    // The epoch is read before the check, so a release in between is seen.
    const auto seen = releases_.epoch();
    bool held = false;
    {
      // The lock ends with this block, before the co_await: held across the suspension, it would
      // block the very release being waited for.
      std::lock_guard lock(mutex_);
      // An unusable state holds nothing any more that a release would end.
      if (!poisoned_) {
        const auto it = state_.claims.find(conversation_id);
        held = it != state_.claims.end() && (!turn_id || it->second == *turn_id);
      }
    }
    if (!held) co_return;
    co_await releases_.wait(seen);
  }
}

// No value means either an idle conversation or an unusable state; active_turn_id_checked tells
// the two apart.
std::optional<std::string> ConversationRuntimeStateService::active_turn_id_for(
    std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  const auto it = state_.claims.find(std::string(conversation_id));
  if (it == state_.claims.end()) return std::nullopt;
  return it->second;
}

// The outer expected fails for an unusable state, and an empty inner optional means that no turn
// holds the conversation.
std::expected<std::optional<std::string>, ConversationError>
ConversationRuntimeStateService::active_turn_id_checked(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    logger()->warn(
        "conversation runtime state lock poisoned while reading the active turn conversation_id={}",
        conversation_id);
    return std::unexpected(ConversationError::internal(kPoisonedReason));
  }
  const auto it = state_.claims.find(std::string(conversation_id));
  if (it == state_.claims.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

// An unusable state counts as deleting, whereas is_cancelling answers false for it.
bool ConversationRuntimeStateService::is_deleting(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return poisoned_ || state_.deleting.contains(std::string(conversation_id));
}

// Blocks new claims whether or not a turn is running, and returns whether one is. With a running
// turn, release removes the mark and reports it; without one the mark stays until clear_deleting,
// because release changes nothing for a conversation that has no claim.
bool ConversationRuntimeStateService::mark_deleting(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    logger()->warn("conversation runtime state lock poisoned while marking delete conversation_id={}",
                   conversation_id);
    return false;
  }
  const std::string id(conversation_id);
  try {
    state_.deleting.insert(id);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  // Read under the same lock as the insert, so no claim can start or end between the mark and the
  // answer.
  const bool active = state_.claims.contains(id);
  logger()->info("conversation marked deleting conversation_id={} active={}", conversation_id, active);
  return active;
}

void ConversationRuntimeStateService::clear_deleting(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    logger()->warn("conversation runtime state lock poisoned while clearing delete conversation_id={}",
                   conversation_id);
    return;
  }
  state_.deleting.erase(std::string(conversation_id));
}

bool ConversationRuntimeStateService::is_cancelling(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return !poisoned_ && state_.cancelling.contains(std::string(conversation_id));
}

// Marks only the turn the caller names, so a late cancel cannot hit the next turn: with t2 holding
// the claim, a cancel for t1 returns false and changes nothing. A claim is required here and
// release erases both together, so the mark does not outlive its turn.
bool ConversationRuntimeStateService::mark_cancelling_if_turn(std::string_view conversation_id,
                                                              std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    logger()->warn("conversation runtime state lock poisoned while marking cancel conversation_id={}",
                   conversation_id);
    return false;
  }
  const std::string id(conversation_id);
  const auto it = state_.claims.find(id);
  if (it == state_.claims.end() || it->second != turn_id) return false;
  try {
    state_.cancelling.insert(id);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  logger()->info("conversation marked cancelling conversation_id={}", conversation_id);
  return true;
}

// Makes the same turn check as the marking, so that a clear arriving late does not lift the cancel
// mark of a newer turn.
void ConversationRuntimeStateService::clear_cancelling_if_turn(std::string_view conversation_id,
                                                               std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    logger()->warn("conversation runtime state lock poisoned while clearing cancel conversation_id={}",
                   conversation_id);
    return;
  }
  const std::string id(conversation_id);
  const auto it = state_.claims.find(id);
  if (it == state_.claims.end() || it->second != turn_id) return;
  state_.cancelling.erase(id);
}

// When several marks apply, shutdown wins over deleting and deleting over cancelling. An unusable
// state reads as ShuttingDown, so RuntimePersistenceCoordinator handles writes as it does during a
// shutdown.
ConversationLifecycle ConversationRuntimeStateService::lifecycle_for(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    logger()->warn("conversation runtime state lock poisoned while reading lifecycle conversation_id={}",
                   conversation_id);
    return ConversationLifecycle::ShuttingDown;
  }
  if (state_.shutting_down) return ConversationLifecycle::ShuttingDown;
  const std::string id(conversation_id);
  if (state_.deleting.contains(id)) return ConversationLifecycle::Deleting;
  if (state_.cancelling.contains(id)) return ConversationLifecycle::Cancelling;
  return ConversationLifecycle::Active;
}

// Draws on the counter that release also advances, so both hand out numbers from one rising
// sequence. An unusable state gives 0 and leaves the counter alone.
std::uint64_t ConversationRuntimeStateService::next_end_seq() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return 0;
  return ++state_.end_seq;
}

// The first call creates the group on its executor unless one was passed at construction;
// executors given after that are ignored. The lock makes two simultaneous first callers end up
// with the same group.
std::shared_ptr<common::async::TaskGroup> ConversationRuntimeStateService::turn_tasks(
    const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(turn_tasks_mutex_);
  if (!turn_tasks_) turn_tasks_ = std::make_shared<common::async::TaskGroup>(executor, "conversation-turns");
  return turn_tasks_;
}

std::size_t ConversationRuntimeStateService::mark_shutting_down() {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) {
      logger()->warn("conversation runtime state lock poisoned while marking shutdown");
      return 0;
    }
    // Setting the flag and counting under one lock means that a turn is either in the count or
    // refused by try_claim_turn. Nothing here unsets the flag.
    state_.shutting_down = true;
    count = state_.claims.size();
  }
  logger()->info("conversation runtime marked shutting down active_turn_count={}", count);
  return count;
}

// This mark is separate from the claim, and release leaves it in place.
void ConversationRuntimeStateService::leave_cut_turn_to_its_road(std::string conversation_id) {
  std::lock_guard lock(mutex_);
  state_.cut_turns_left.insert(std::move(conversation_id));
}

bool ConversationRuntimeStateService::cut_turn_left_to_its_road(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return state_.cut_turns_left.contains(std::string(conversation_id));
}

bool ConversationRuntimeStateService::is_shutting_down() const {
  std::lock_guard lock(mutex_);
  return poisoned_ || state_.shutting_down;
}

// Combines the caller's task data with the claim and the cancel mark, which are read under one
// lock so that they belong to the same moment. The first match wins: two pending confirmations
// during a cancel give WaitingConfirmation, not Cancelling.
ConversationRuntimeSummary ConversationRuntimeStateService::summary_from_parts(
    std::string_view conversation_id, std::optional<common::ConversationStatus> task_status, bool has_task,
    std::uint64_t pending_confirmations) const {
  std::optional<std::string> turn_id;
  bool cancelling = false;
  {
    std::lock_guard lock(mutex_);
    if (!poisoned_) {
      const std::string id(conversation_id);
      if (const auto it = state_.claims.find(id); it != state_.claims.end()) turn_id = it->second;
      cancelling = state_.cancelling.contains(id);
    }
  }
  ConversationRuntimeSummary summary;
  if (pending_confirmations > 0) {
    summary.state = ConversationRuntimeStateKind::WaitingConfirmation;
  } else if (cancelling) {
    summary.state = ConversationRuntimeStateKind::Cancelling;
  } else if (task_status == common::ConversationStatus::Running) {
    summary.state = ConversationRuntimeStateKind::Running;
  } else if (turn_id.has_value()) {
    // A turn holds the conversation, but its task does not report Running; an absent task status
    // lands here too.
    summary.state = ConversationRuntimeStateKind::Starting;
  } else {
    summary.state = ConversationRuntimeStateKind::Idle;
    // Set in this branch alone; is_processing is derived from it below as the opposite.
    summary.can_send_message = true;
  }
  summary.is_processing = !summary.can_send_message;
  summary.has_task = has_task;
  summary.task_status = task_status;
  summary.pending_confirmations = pending_confirmations;
  // The turn id is filled in whichever state was chosen, so a Running or Cancelling summary can
  // carry it as well.
  summary.turn_id = std::move(turn_id);
  return summary;
}

// Ends the claim only if the given turn still holds it. An unclaimed conversation or one held by
// another turn gives an empty report and stays as it is.
ReleaseReport ConversationRuntimeStateService::release(std::string_view conversation_id,
                                                       std::string_view turn_id) {
  ReleaseReport report;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) {
      logger()->warn(
          "conversation runtime state lock poisoned while releasing turn conversation_id={} turn_id={}",
          conversation_id, turn_id);
      return {};
    }
    const std::string id(conversation_id);
    const auto it = state_.claims.find(id);
    if (it == state_.claims.end()) return {};
    if (it->second != turn_id) {
      logger()->info(
          "conversation runtime turn claim release ignored because turn id mismatched conversation_id={} "
          "turn_id={} active_turn_id={}",
          conversation_id, turn_id, it->second);
      return {};
    }
    // The marks go together with the claim, so the next turn does not inherit a delete or cancel
    // meant for this one. The erase calls return how many entries they removed, which tells the
    // report whether each mark was set.
    state_.claims.erase(it);
    report.deleting = state_.deleting.erase(id) > 0;
    report.cancelling = state_.cancelling.erase(id) > 0;
    report.end_seq = ++state_.end_seq;
  }
  logger()->info("conversation runtime turn claim released conversation_id={} turn_id={} deleting={}",
                 conversation_id, turn_id, report.deleting);
  // Waiters are woken after the claim is gone and the lock is free; woken earlier, they could find
  // the claim still held and wait again.
  releases_.notify_all();
  return report;
}

}  // namespace mirbex::conversation
