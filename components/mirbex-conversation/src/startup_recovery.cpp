// Start-up recovery: closes the assistant text and thinking rows a previous
// run left streaming and records its unfinished turns as failed.

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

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

boost::asio::awaitable<void> ConversationService::recover_stale_runtime_state_on_startup() const {
  auto rows = co_await conversation_repo_->list_stale_runtime_messages();
  if (!rows) {
    recovery_logger()->warn("startup recovery skipped because stale runtime message query failed error={}",
                            rows.error().to_string());
    co_return;
  }
  const RuntimePersistenceCoordinator coordinator(runtime_state_);
  std::uint64_t recovered = 0;
  for (const auto& row : *rows) {
    if (!coordinator.allows(row.conversation_id, RuntimeWriteKind::StartupRecovery)) continue;
    const RecoveryAction action = classify_recovery_action(row);
    db::MessageRowUpdate update;
    update.status = common::MessageStatus::Finish;
    update.hidden = action == RecoveryAction::FinishEmptyPlaceholder;
    auto done = co_await conversation_repo_->update_message(row.id, std::move(update));
    if (done) {
      ++recovered;
      recovery_logger()->info(
          "startup recovery closed stale runtime message conversation_id={} msg_id={} message_type={} "
          "recovery_action={}",
          row.conversation_id, row.id, row.type, recovery_action_name(action));
    } else {
      recovery_logger()->warn(
          "startup recovery failed to close stale runtime message conversation_id={} msg_id={} error={}",
          row.conversation_id, row.id, done.error().to_string());
    }
  }
  if (recovered > 0) {
    recovery_logger()->info("startup recovery completed for stale runtime messages recovered={}", recovered);
  }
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
