// The end of a turn after its claim was released, the runtime summary and
// the running-turn record.

#include <boost/asio/awaitable.hpp>

#include "../log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/persistence/runtime_completion.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

// Expects the claim to be released already, with the report holding the marks and the end sequence
// as they were at that release. Live text is cleared on every path, but a conversation being
// deleted gets no completion published.
boost::asio::awaitable<void> ConversationService::complete_released(
    std::string conversation_id, std::string turn_id, TurnOutcome outcome,
    std::optional<api_types::agent_error::AgentErrorOwnership> error_owner, ReleaseReport report,
    std::optional<std::string> owner_id, bool recorded) const {
  // The cancel mark wins over how the stream ended: a turn that came in as Ok, or with an error
  // and its owner, is completed as Cancelled with no error owner.
  if (report.cancelling) {
    outcome = TurnOutcome::Cancelled;
    error_owner.reset();
  }
  runtime_state_->live_text().clear(conversation_id);
  if (report.deleting) {
    runtime_state_->approvals().forget(conversation_id);
    common::log_event(*logger(), spdlog::level::debug,
                      "Skipping turn completion because conversation was deleting at claim release",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
  // Built before the publish call, whose arguments move the conversation id away. The recorded
  // flag is passed on as true only if the outcome is still Ok after the cancel check above.
  auto summary = runtime_summary_for(conversation_id);
  const RuntimeCompletionPublisher publisher(conversation_repo_, broadcaster_, runtime_state_);
  co_await publisher.publish(std::move(conversation_id), std::move(turn_id),
                             static_cast<std::int64_t>(report.end_seq), outcome, error_owner,
                             std::move(summary), std::move(owner_id), recorded && outcome == TurnOutcome::Ok);
}

// With no task manager or no task for the conversation, the status stays empty and the pending
// count zero, and the runtime state alone shapes the summary.
api_types::conversation::ConversationRuntimeSummary ConversationService::runtime_summary_for(
    std::string_view conversation_id) const {
  std::optional<common::ConversationStatus> status;
  bool has_task = false;
  std::uint64_t pending = 0;
  if (task_manager_) {
    if (auto task = task_manager_->get_task(conversation_id)) {
      has_task = true;
      status = task->status();
      pending = task->get_confirmations().size();
    }
  }
  return runtime_state_->summary_from_parts(conversation_id, status, has_task, pending);
}

boost::asio::awaitable<void> ConversationService::record_running_turn(std::string conversation_id,
                                                                      std::string turn_id) const {
  // The conversation id is copied, not moved, because the warning below needs it. A failed write
  // is only logged and the caller is not told.
  auto written = co_await conversation_repo_->mark_turn_running(conversation_id, std::move(turn_id));
  if (!written)
    common::log_event(*logger(), spdlog::level::warn, "a running turn could not be recorded on its row",
                      {{"conversation_id", conversation_id}, {"error", written.error().to_string()}});
}

}  // namespace mirbex::conversation
