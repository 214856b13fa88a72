// Start-up recovery: closes the assistant text and thinking rows a previous
// run left streaming and the tool calls it left running, and records its
// unfinished turns as failed.

#include <fmt/format.h>

#include <vector>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace {

// Why the row `id` was not closed: the write's error, or the row gone.
std::string close_failure(const std::expected<std::vector<bool>, db::DbError>& found, const std::string& id) {
  return found ? db::DbError::not_found(fmt::format("Message '{}' not found", id)).to_string()
               : found.error().to_string();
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

// Tool calls a previous run left running end as failed, as a stopped turn
// ends them: nothing will ever finish them.
boost::asio::awaitable<void> ConversationService::close_interrupted_tool_calls_on_startup(
    std::vector<db::MessageRow> rows) const {
  const RuntimePersistenceCoordinator coordinator(runtime_state_);
  std::vector<const db::MessageRow*> closing;
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (!coordinator.allows(row.conversation_id, RuntimeWriteKind::StartupRecovery)) continue;
    closing.push_back(&row);
    ids.push_back(row.id);
  }
  if (ids.empty()) co_return;
  auto found = co_await conversation_repo_->close_interrupted_tool_calls(std::move(ids));
  for (std::size_t i = 0; i < closing.size(); ++i) {
    const db::MessageRow& row = *closing[i];
    if (found && (*found)[i]) {
      recovery_logger()->info(
          "startup recovery closed interrupted tool call conversation_id={} msg_id={} message_type={}",
          row.conversation_id, row.id, row.type);
    } else {
      recovery_logger()->warn(
          "startup recovery failed to close interrupted tool call conversation_id={} msg_id={} error={}",
          row.conversation_id, row.id, close_failure(found, row.id));
    }
  }
}

boost::asio::awaitable<void> ConversationService::recover_stale_runtime_state_on_startup() const {
  // Both kinds of rows are listed in one read: the text and thinking rows
  // closed first are never tool calls, so closing them leaves the tool calls
  // as they were listed.
  auto listed = co_await conversation_repo_->list_unfinished_agent_rows();
  if (!listed) {
    recovery_logger()->warn("startup recovery skipped because stale runtime message query failed error={}",
                            listed.error().to_string());
    co_return;
  }
  const auto& rows = listed->stale;
  const RuntimePersistenceCoordinator coordinator(runtime_state_);
  // The rows the runtime policy lets recovery close, closed together in one
  // transaction: one commit for all rather than one for each.
  std::vector<const db::MessageRow*> closing;
  std::vector<RecoveryAction> actions;
  std::vector<db::StaleMessageClose> closes;
  for (const auto& row : rows) {
    if (!coordinator.allows(row.conversation_id, RuntimeWriteKind::StartupRecovery)) continue;
    const RecoveryAction action = classify_recovery_action(row);
    closing.push_back(&row);
    actions.push_back(action);
    closes.push_back({row.id, action == RecoveryAction::FinishEmptyPlaceholder});
  }
  std::uint64_t recovered = 0;
  if (!closes.empty()) {
    auto found = co_await conversation_repo_->close_stale_runtime_messages(std::move(closes));
    for (std::size_t i = 0; i < closing.size(); ++i) {
      const db::MessageRow& row = *closing[i];
      if (found && (*found)[i]) {
        ++recovered;
        recovery_logger()->info(
            "startup recovery closed stale runtime message conversation_id={} msg_id={} message_type={} "
            "recovery_action={}",
            row.conversation_id, row.id, row.type, recovery_action_name(actions[i]));
      } else {
        recovery_logger()->warn(
            "startup recovery failed to close stale runtime message conversation_id={} msg_id={} error={}",
            row.conversation_id, row.id, close_failure(found, row.id));
      }
    }
  }
  if (recovered > 0) {
    recovery_logger()->info("startup recovery completed for stale runtime messages recovered={}", recovered);
  }
  co_await close_interrupted_tool_calls_on_startup(std::move(listed->tool_calls));
  auto failed = co_await conversation_repo_->fail_interrupted_turns(common::now_ms());
  if (!failed) {
    recovery_logger()->error("could not record the turns the last run did not finish error={}",
                             failed.error().to_string());
  } else if (!failed->empty()) {
    recovery_logger()->info("turns the last run did not finish were recorded as failed count={}",
                            failed->size());
  }
}

}  // namespace mirbex::conversation
