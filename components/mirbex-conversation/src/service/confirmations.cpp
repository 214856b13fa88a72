// The service side of the confirmation routes: the ownership check, then the
// conversation's running agent.

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

// The id is kept through the read because owned_row needs it for the not-found error.
boost::asio::awaitable<std::expected<db::ConversationRow, ConversationError>>
ConversationService::owned_conversation(std::string conversation_id, std::string user_id) const {
  auto row = co_await conversation_repo_->get(conversation_id);
  co_return owned_row(std::move(row), std::move(conversation_id), user_id);
}

// Turns a repository read into the caller's row or an error, without any further read.
std::expected<db::ConversationRow, ConversationError> owned_row(
    std::expected<std::optional<db::ConversationRow>, db::DbError> read, std::string conversation_id,
    std::string_view user_id) {
  if (!read) return std::unexpected(ConversationError(std::move(read.error())));
  // A missing conversation and one that belongs to another user give the same error, so the answer
  // does not reveal that the id exists.
  if (!read->has_value() || (*read)->user_id != user_id) {
    return std::unexpected(ConversationError::not_found(std::move(conversation_id)));
  }
  return std::move(**read);
}

boost::asio::awaitable<std::expected<std::vector<common::Confirmation>, ConversationError>>
ConversationService::list_confirmations(std::string conversation_id, std::string user_id) const {
  // The id is copied rather than moved because the agent lookup below still needs it.
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  const auto agent = task_manager_->get_task(conversation_id);
  // Without a running agent nothing can be waiting, so the answer is an empty list and not an
  // error.
  if (!agent.has_value()) co_return std::vector<common::Confirmation>{};
  co_return agent->get_confirmations();
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationService::confirm(
    std::string conversation_id, std::string user_id, std::string call_id,
    api_types::confirmation::ConfirmRequest request) const {
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto agent = task_manager_->get_task(conversation_id);
  // Unlike the two reads, a confirmation needs an agent to receive it, so its absence is an error
  // here.
  if (!agent.has_value())
    co_return std::unexpected(ConversationError::active_agent_not_found(conversation_id));
  co_return co_await confirm_from_window(std::move(conversation_id), std::move(call_id), std::move(request),
                                         std::move(*agent));
}

// Ownership is checked before the agent is asked, so another user's conversation gives not found
// rather than a yes or no.
boost::asio::awaitable<std::expected<bool, ConversationError>> ConversationService::check_approval(
    std::string conversation_id, std::string user_id, std::string action,
    std::optional<std::string> /*command_type*/) const {
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  const auto agent = task_manager_->get_task(conversation_id);
  // With no running agent there is no approval to find, so the action counts as not approved.
  if (!agent.has_value()) co_return false;
  co_return agent->check_approval(action);
}

}  // namespace mirbex::conversation
