#pragma once
// The process-wide, in-memory state of every conversation: which turn holds
// it (one TurnClaim per conversation), whether it is being deleted or its
// turn cancelled, and whether the server has begun to stop. It also owns the
// conversation event bus, the live text buffers and the approval registry, so
// one shared handle gives its holder all four. Nothing here is stored.
// Every turn's tasks (the turn, its agent send) run in its task group
// (turn_tasks), which the owner of the state stops at shutdown.
//
// The state lock is held only for map and counter work; the approval
// registry is called after it is released, so no path holds both.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/conversation/live_text.hpp"

namespace mirbex::conversation {

class ConversationRuntimeStateService;

// What a release tells its caller; the zero report means nothing was released.
struct ReleaseReport {
  std::uint64_t end_seq = 0;
  bool deleting = false;
  bool cancelling = false;
  bool operator==(const ReleaseReport&) const = default;
};

// Whether `error` is the refusal of a send because another turn holds the
// conversation now (not a deletion, not the server stopping): a refusal
// that passes once that turn has let go.
bool is_running_refusal(const ConversationError& error, std::string_view conversation_id);

enum class ConversationLifecycle : std::uint8_t { Active, Deleting, Cancelling, ShuttingDown };
std::string_view lifecycle_name(ConversationLifecycle lifecycle);

// The claim of one turn on one conversation: moved, never copied; released
// when dropped. It does not keep the runtime state alive.
class TurnClaim {
 public:
  TurnClaim(TurnClaim&& other) noexcept;
  TurnClaim& operator=(TurnClaim&& other) noexcept;
  TurnClaim(const TurnClaim&) = delete;
  TurnClaim& operator=(const TurnClaim&) = delete;
  ~TurnClaim();

  // Releases now.
  ReleaseReport release_report();
  // Releases now when `turn_id` is the claim's own turn; otherwise the zero
  // report, and the claim still releases when dropped.
  ReleaseReport release_report_for_turn(std::string_view turn_id);

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& turn_id() const { return turn_id_; }

 private:
  friend class ConversationRuntimeStateService;
  TurnClaim(std::string conversation_id, std::string turn_id,
            std::weak_ptr<ConversationRuntimeStateService> state)
      : conversation_id_(std::move(conversation_id)),
        turn_id_(std::move(turn_id)),
        state_(std::move(state)) {}

  std::string conversation_id_;
  std::string turn_id_;
  std::weak_ptr<ConversationRuntimeStateService> state_;
  bool released_ = false;
};

class ConversationRuntimeStateService : public std::enable_shared_from_this<ConversationRuntimeStateService> {
 public:
  // `turn_tasks`: the group of the turns' tasks, which its owner (the
  // server's container) stops; none: one made on first use (turn_tasks).
  static std::shared_ptr<ConversationRuntimeStateService> create(
      std::shared_ptr<common::async::TaskGroup> turn_tasks = nullptr);
  explicit ConversationRuntimeStateService(std::shared_ptr<common::async::TaskGroup> turn_tasks = nullptr);

  // Busy "conversation runtime is shutting down", "conversation {} is being
  // deleted" or "conversation {} is already running", checked in this order.
  // `logged`: the claim is logged here; a caller on the way to a commit
  // passes false and calls log_turn_claimed once it has answered.
  std::expected<TurnClaim, ConversationError> try_claim_turn(std::string_view conversation_id,
                                                             std::string_view turn_id, bool logged = true);
  void log_turn_claimed(std::string_view conversation_id, std::string_view turn_id) const;
  bool is_claimed(std::string_view conversation_id) const;
  // Completes once the conversation is held by no turn (with `turn_id`: by
  // no claim of that turn), at once when that is so already. Woken by every
  // release; cancellable like any wait.
  boost::asio::awaitable<void> wait_released(std::string conversation_id,
                                             std::optional<std::string> turn_id) const;
  std::optional<std::string> active_turn_id_for(std::string_view conversation_id) const;
  // As above, with an unusable state as an error instead of a free conversation.
  std::expected<std::optional<std::string>, ConversationError> active_turn_id_checked(
      std::string_view conversation_id) const;
  bool is_deleting(std::string_view conversation_id) const;
  // Marks the conversation deleting; whether a turn holds it now.
  bool mark_deleting(std::string_view conversation_id);
  void clear_deleting(std::string_view conversation_id);
  bool is_cancelling(std::string_view conversation_id) const;
  // Marks cancelling only when `turn_id` holds the conversation.
  bool mark_cancelling_if_turn(std::string_view conversation_id, std::string_view turn_id);
  void clear_cancelling_if_turn(std::string_view conversation_id, std::string_view turn_id);
  ConversationLifecycle lifecycle_for(std::string_view conversation_id) const;
  std::uint64_t next_end_seq();
  // Sets the shutdown mark for good; the number of claims held now.
  std::size_t mark_shutting_down();
  bool is_shutting_down() const;
  api_types::conversation::ConversationRuntimeSummary summary_from_parts(
      std::string_view conversation_id, std::optional<common::ConversationStatus> task_status, bool has_task,
      std::uint64_t pending_confirmations) const;
  // Cut turns that a road of their own continues after the start (a
  // scheduled run, with the run's follow-ups): the start's general
  // continuation leaves them. Marked before the server serves.
  void leave_cut_turn_to_its_road(std::string conversation_id);
  bool cut_turn_left_to_its_road(std::string_view conversation_id) const;
  // The service side of a claim's release; only TurnClaim calls it.
  ReleaseReport release(std::string_view conversation_id, std::string_view turn_id);

  // The group of the turns' tasks; the one given at construction, else one
  // made over `executor` on first use.
  std::shared_ptr<common::async::TaskGroup> turn_tasks(const boost::asio::any_io_executor& executor);

  const std::string& boot_id() const { return boot_id_; }
  const ConversationEvents& events() const { return events_; }
  LiveText& live_text() { return live_text_; }
  const LiveText& live_text() const { return live_text_; }
  ApprovalRegistry& approvals() { return approvals_; }
  const ApprovalRegistry& approvals() const { return approvals_; }

 private:
  struct State {
    std::unordered_map<std::string, std::string> claims;
    std::unordered_set<std::string> deleting;
    std::unordered_set<std::string> cancelling;
    std::unordered_set<std::string> cut_turns_left;
    std::uint64_t end_seq = 0;
    bool shutting_down = false;
  };

  std::string boot_id_;
  ConversationEvents events_;
  mutable std::mutex mutex_;
  State state_;
  // Set when an operation failed half-way under the lock; never cleared.
  // Every operation then gives its fail-closed answer: no claim, writes
  // skipped, and a conversation reads as claimed and deleting.
  std::atomic<bool> poisoned_{false};
  // Moves on with every release of a claim.
  mutable common::async::WaitSet releases_;
  LiveText live_text_;
  ApprovalRegistry approvals_;
  std::mutex turn_tasks_mutex_;
  std::shared_ptr<common::async::TaskGroup> turn_tasks_;
};

}  // namespace mirbex::conversation
