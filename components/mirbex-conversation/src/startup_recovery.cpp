// Start-up recovery: closes the assistant text and thinking rows a previous
// run left streaming and the tool calls it left running, and records its
// unfinished turns as failed; then the desktop's cut turns, a scheduled job's
// among them, are continued.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace {

// Why the row `id` was not closed: the write's error, or the row gone.
std::string close_failure(const std::expected<db::InterruptedWorkSettled, db::DbError>& settled,
                          const std::string& id) {
  return settled ? db::DbError::not_found(fmt::format("Message '{}' not found", id)).to_string()
                 : settled.error().to_string();
}

}  // namespace

std::string_view recovery_action_name(RecoveryAction action) {
  return action == RecoveryAction::FinishVisibleOutput ? "FinishVisibleOutput" : "FinishEmptyPlaceholder";
}

RecoveryAction classify_recovery_action(const db::MessageRow& row) {
  auto by_text = [](std::string_view text) {
    return common::trim_white_space(text).empty() ? RecoveryAction::FinishEmptyPlaceholder
                                                  : RecoveryAction::FinishVisibleOutput;
  };
  const auto parsed = common::json::parse(row.content);
  if (!parsed) return by_text(row.content);
  if (!parsed->is_object()) return RecoveryAction::FinishEmptyPlaceholder;
  const auto it = parsed->find("content");
  if (it == parsed->end() || !it->is_string()) return RecoveryAction::FinishEmptyPlaceholder;
  return by_text(it->get_ref<const std::string&>());
}

boost::asio::awaitable<std::vector<std::string>> ConversationService::recover_stale_runtime_state_on_startup()
    const {
  // Both kinds of rows are listed in one read: the text and thinking rows
  // closed first are never tool calls, so closing them leaves the tool calls
  // as they were listed.
  auto listed = co_await conversation_repo_->list_unfinished_agent_rows();
  if (!listed) {
    recovery_logger()->warn("startup recovery skipped because stale runtime message query failed error={}",
                            listed.error().to_string());
    co_return std::vector<std::string>{};
  }
  const RuntimePersistenceCoordinator coordinator(runtime_state_);
  // The rows the runtime policy lets recovery close: the text and thinking
  // rows finished (hidden when they show nothing), the tool calls ended as
  // failed, as a stopped turn ends them (nothing will ever finish them), and
  // every turn left running recorded as failed, all in one transaction: one
  // commit before the server serves rather than one for each kind.
  std::vector<const db::MessageRow*> closing;
  std::vector<RecoveryAction> actions;
  std::vector<db::StaleMessageClose> closes;
  for (const auto& row : listed->stale) {
    if (!coordinator.allows(row.conversation_id, RuntimeWriteKind::StartupRecovery)) continue;
    const RecoveryAction action = classify_recovery_action(row);
    closing.push_back(&row);
    actions.push_back(action);
    closes.push_back({row.id, action == RecoveryAction::FinishEmptyPlaceholder});
  }
  std::vector<const db::MessageRow*> ending;
  std::vector<std::string> tool_call_ids;
  for (const auto& row : listed->tool_calls) {
    if (!coordinator.allows(row.conversation_id, RuntimeWriteKind::StartupRecovery)) continue;
    ending.push_back(&row);
    tool_call_ids.push_back(row.id);
  }
  auto settled = co_await conversation_repo_->settle_interrupted_work(
      std::move(closes), std::move(tool_call_ids), common::now_ms());
  std::uint64_t recovered = 0;
  for (std::size_t i = 0; i < closing.size(); ++i) {
    const db::MessageRow& row = *closing[i];
    if (settled && settled->closed[i]) {
      ++recovered;
      recovery_logger()->info(
          "startup recovery closed stale runtime message conversation_id={} msg_id={} message_type={} "
          "recovery_action={}",
          row.conversation_id, row.id, row.type, recovery_action_name(actions[i]));
    } else {
      recovery_logger()->warn(
          "startup recovery failed to close stale runtime message conversation_id={} msg_id={} error={}",
          row.conversation_id, row.id, close_failure(settled, row.id));
    }
  }
  if (recovered > 0) {
    recovery_logger()->info("startup recovery completed for stale runtime messages recovered={}", recovered);
  }
  for (std::size_t i = 0; i < ending.size(); ++i) {
    const db::MessageRow& row = *ending[i];
    if (settled && settled->tool_calls_closed[i]) {
      recovery_logger()->info(
          "startup recovery closed interrupted tool call conversation_id={} msg_id={} message_type={}",
          row.conversation_id, row.id, row.type);
    } else {
      recovery_logger()->warn(
          "startup recovery failed to close interrupted tool call conversation_id={} msg_id={} error={}",
          row.conversation_id, row.id, close_failure(settled, row.id));
    }
  }
  if (!settled) {
    recovery_logger()->error("could not record the turns the last run did not finish error={}",
                             settled.error().to_string());
    co_return std::vector<std::string>{};
  }
  if (!settled->failed_turns.empty()) {
    recovery_logger()->info("turns the last run did not finish were recorded as failed count={}",
                            settled->failed_turns.size());
  }
  co_return std::move(settled->failed_turns);
}

namespace {

// Whether the conversation's own road continues its cut turn: a chat's (its
// intake) or a team's (the slot's next turn). A scheduled job's run is a
// turn of its conversation like any other, and is continued here.
bool continued_by_its_road(const db::ConversationRow& row) {
  if (row.channel_chat_id) return true;
  if (row.source && *row.source != common::record::to_string(common::ConversationSource::Mirbex)) return true;
  const auto extra = common::json::parse(row.extra);
  if (!extra || !extra->is_object()) return false;
  for (const char* key : {"teamId", "team_id"}) {
    if (extra->contains(key)) return true;
  }
  return false;
}

// The message text of a stored user row.
std::string user_text_of(const db::MessageRow& row) {
  const auto parsed = common::json::parse(row.content);
  if (!parsed || !parsed->is_object()) return {};
  const auto it = parsed->find("content");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<void> ConversationService::continue_cut_turns(
    std::vector<std::string> conversation_ids,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  for (auto& id : conversation_ids) {
    std::expected<std::optional<db::ConversationRow>, db::DbError> row;
    row = co_await conversation_repo_->get(id);
    if (!row || !*row) {
      if (!row)
        recovery_logger()->warn("cut turn not continued conversation_id={} error={}", id,
                                row.error().to_string());
      continue;
    }
    if (continued_by_its_road(**row)) continue;
    if (runtime_state_ && runtime_state_->cut_turn_left_to_its_road(id)) continue;
    // The cut turn and the message it answered, from the conversation's turn
    // state: found whatever the conversation held before it.
    std::expected<std::optional<db::CutTurn>, db::DbError> cut;
    cut = co_await conversation_repo_->get_cut_turn(id);
    if (!cut) {
      recovery_logger()->warn("cut turn not continued conversation_id={} error={}", id,
                              cut.error().to_string());
      continue;
    }
    if (!*cut || !(*cut)->asked) continue;
    const db::MessageRow& asked = *(*cut)->asked;
    api_types::conversation::SendMessageRequest request;
    request.content = user_text_of(asked);
    std::expected<api_types::conversation::SendMessageResponse, ConversationError> sent;
    sent = co_await resend_stored((*row)->user_id, id, asked.id, std::move(request), task_manager);
    if (!sent) {
      recovery_logger()->warn("cut turn not continued conversation_id={} msg_id={} error={}", id, asked.id,
                              sent.error().to_string());
    }
  }
}

}  // namespace mirbex::conversation
