// Ending and emptying a conversation: delete removes it for good together
// with everything tied to it, reset empties its history and keeps the rest.

#include <optional>
#include <string>
#include <utility>

#include "log.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationService::delete_conversation(
    std::string user_id, std::string conversation_id) const {
  auto row = co_await owned_conversation(conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));

  std::optional<common::ConversationSource> source;
  if (const std::optional<std::string>& text = row->source; text.has_value()) {
    if (auto parsed = string_to_enum<common::ConversationSource>(*text)) source = *parsed;
  }

  // From here no turn can be claimed and the running turn's writes are held
  // back; a running turn keeps the mark until it releases its claim.
  const bool turn_was_running = runtime_state_->mark_deleting(conversation_id);

  const auto hooks = delete_hooks();
  for (const auto& hook : hooks) co_await hook->on_conversation_deleted(conversation_id);

  withdraw_pending_tools(conversation_id);
  runtime_state_->approvals().forget(conversation_id);

  auto removed = co_await conversation_repo_->remove(conversation_id);
  if (!removed) {
    runtime_state_->clear_deleting(conversation_id);
    co_return std::unexpected(ConversationError(std::move(removed.error())));
  }
  if (!turn_was_running) runtime_state_->clear_deleting(conversation_id);

  for (const auto& hook : hooks) co_await hook->after_conversation_deleted(conversation_id);

  co_await discard_remote_skill_links(conversation_id);

  if (auto session = co_await acp_session_repo_->remove(conversation_id); !session) {
    common::log_event(*logger(), spdlog::level::warn,
                      "Failed to delete acp_session row on conversation delete",
                      {{"error", session.error().to_string()}, {"conversation_id", conversation_id}});
  }

  common::log_event(*logger(), spdlog::level::info, "Conversation deleted",
                    {{"user_id", user_id}, {"conversation_id", conversation_id}});
  broadcast_list_changed(conversation_id, "deleted", source, std::move(user_id));
  co_return std::expected<void, ConversationError>{};
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationService::reset(
    std::string user_id, std::string conversation_id) const {
  auto row = co_await owned_conversation(conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));

  // The reset holds the conversation like a turn does: refused while a turn
  // runs (or the conversation is being deleted), and no turn starts until the
  // history is emptied and the status written.
  auto claim = runtime_state_->try_claim_turn(conversation_id, mint_turn_id());
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  if (auto done = co_await conversation_repo_->delete_messages_by_conversation(conversation_id); !done) {
    co_return std::unexpected(ConversationError(std::move(done.error())));
  }
  if (auto done = co_await conversation_repo_->delete_artifacts_by_conversation(conversation_id); !done) {
    co_return std::unexpected(ConversationError(std::move(done.error())));
  }
  db::ConversationRowUpdate update;
  update.status = common::ConversationStatus::Pending;
  update.updated_at = now();
  if (auto done = co_await conversation_repo_->update(conversation_id, std::move(update)); !done) {
    co_return std::unexpected(ConversationError(std::move(done.error())));
  }
  common::log_event(*logger(), spdlog::level::info, "Conversation reset",
                    {{"user_id", user_id}, {"conversation_id", conversation_id}});
  co_return std::expected<void, ConversationError>{};
}

}  // namespace mirbex::conversation
