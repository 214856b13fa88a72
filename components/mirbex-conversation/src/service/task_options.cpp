// The session context operations of the service: each borrows the service's
// work folder, agent catalogue and ACP session rows for one call.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mirbex/conversation/context/session_context.hpp"
#include "mirbex/conversation/context/skill_links.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::conversation {

boost::asio::awaitable<std::expected<ai_agent::BuildTaskOptions, ConversationError>>
ConversationService::build_task_options(db::ConversationRow row) const {
  co_return co_await context::build_task_options(std::filesystem::path(work_dir_), agent_metadata_repo_,
                                                 acp_session_repo_, std::move(row));
}

boost::asio::awaitable<std::expected<ai_agent::BuildTaskOptions, ConversationError>>
ConversationService::build_task_options_with_workspace_override(
    db::ConversationRow row, std::optional<std::string> workspace_override) const {
  co_return co_await context::build_task_options_with_workspace_override(
      std::filesystem::path(work_dir_), agent_metadata_repo_, acp_session_repo_, std::move(row),
      std::move(workspace_override));
}

boost::asio::awaitable<void> ConversationService::ensure_workspace_skill_links(
    std::string conversation_id, ai_agent::BuildTaskOptions options) const {
  if (!skill_resolver_) co_return;
  co_await context::ensure_workspace_skill_links(std::filesystem::path(work_dir_), agent_metadata_repo_,
                                                 skill_resolver_, std::move(conversation_id),
                                                 std::move(options));
}

boost::asio::awaitable<void> ConversationService::discard_remote_skill_links(
    std::string conversation_id) const {
  co_await context::discard_remote_skill_links(std::filesystem::path(work_dir_), std::move(conversation_id));
}

}  // namespace mirbex::conversation
