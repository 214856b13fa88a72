// Warm-up: the conversation's agent task built (or found) before its first
// turn, so that the turn does not wait for the agent's start.

#include <boost/asio/awaitable.hpp>

#include "../log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::conversation {

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationService::warmup(
    std::string user_id, std::string conversation_id,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto refused = reject_deprecated_runtime_row(*row); !refused) co_return refused;
  // A conversation the assistant market holds is refused as a send is.
  if (auto held = co_await refuse_held_conversation(conversation_id); !held) co_return held;

  auto options = co_await build_task_options(*row);
  if (!options) co_return std::unexpected(std::move(options.error()));
  co_await ensure_workspace_skill_links(conversation_id, *options);
  std::string requested = options->workspace.requested_path;

  std::expected<ai_agent::AgentInstance, ai_agent::AgentError> agent =
      std::unexpected(ai_agent::AgentError::internal(""));
  agent = co_await task_manager->get_or_build_task(conversation_id, std::move(*options));
  if (!agent) co_return std::unexpected(ConversationError(std::move(agent.error())));
  std::string resolved = agent->workspace();
  if (auto recorded =
          co_await maybe_persist_workspace(conversation_id, std::move(requested), std::move(resolved));
      !recorded) {
    co_return recorded;
  }

  logger()->debug("Agent warmed up");
  co_return std::expected<void, ConversationError>{};
}

}  // namespace mirbex::conversation
