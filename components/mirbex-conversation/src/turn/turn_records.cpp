// What a turn records beside its messages once its agent task is known: the
// agent's authentication outcome in the agent catalogue, and a workspace the
// agent resolved by itself in the conversation's extra.

#include "../log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/extra_lock.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;

asio::awaitable<void> ConversationService::record_agent_auth_outcome(std::string backend, bool failed) const {
  if (backend.empty() || !agent_metadata_repo_) co_return;
  auto found = co_await agent_metadata_repo_->find_builtin_by_backend(backend);
  if (!found) {
    common::log_event(*logger(), spdlog::level::warn, "auth outcome: agent lookup failed (non-fatal)",
                      {{"backend", backend}, {"error", found.error().to_string()}});
    co_return;
  }
  if (!*found) {
    common::log_event(*logger(), spdlog::level::debug, "auth outcome: no agent row for backend",
                      {{"backend", backend}});
    co_return;
  }
  const std::string agent_id = (*found)->id;
  auto changed = co_await agent_metadata_repo_->set_auth_failed(agent_id, failed);
  if (!changed) {
    common::log_event(*logger(), spdlog::level::warn, "auth outcome: persist failed (non-fatal)",
                      {{"agent_id", agent_id}, {"backend", backend}, {"error", changed.error().to_string()}});
  } else if (*changed) {
    common::log_event(*logger(), spdlog::level::info, "agent auth state changed",
                      {{"agent_id", agent_id}, {"backend", backend}, {"failed", failed}});
  }
}

asio::awaitable<std::expected<void, ConversationError>> ConversationService::maybe_persist_workspace(
    std::string conversation_id, std::string requested_workspace, std::string resolved_workspace) const {
  if (resolved_workspace.empty() || resolved_workspace == requested_workspace)
    co_return std::expected<void, ConversationError>{};
  if (!RuntimePersistenceCoordinator(runtime_state_)
           .allows(conversation_id, RuntimeWriteKind::ResolvedWorkspace))
    co_return std::expected<void, ConversationError>{};
  // Held from the read to the write: no other rewrite of this extra runs between.
  auto guard = co_await lock_conversation_extra(conversation_id);
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError(std::move(row.error())));
  if (!*row)
    co_return std::unexpected(ConversationError::internal("Conversation vanished during workspace sync"));
  auto extra = common::json::parse((*row)->extra);
  // Stored settings that cannot be read are kept as they are rather than
  // replaced by an object holding the workspace alone.
  if (!extra || !(extra->is_object() || extra->is_null())) {
    common::log_event(*logger(), spdlog::level::warn,
                      "resolved workspace not persisted because extra is not a JSON object",
                      {{"conversation_id", conversation_id}, {"workspace", resolved_workspace}});
    co_return std::expected<void, ConversationError>{};
  }
  if (extra->is_null()) *extra = Json::object();
  (*extra)["workspace"] = resolved_workspace;
  db::ConversationRowUpdate update;
  update.extra = common::json::to_text(*extra);
  update.updated_at = common::now_ms();
  auto written = co_await conversation_repo_->update(conversation_id, std::move(update));
  if (!written) co_return std::unexpected(ConversationError(std::move(written.error())));
  common::log_event(*logger(), spdlog::level::debug,
                    "Persisted auto-resolved workspace to conversation.extra",
                    {{"conversation_id", conversation_id}, {"workspace", resolved_workspace}});
  co_return std::expected<void, ConversationError>{};
}

}  // namespace mirbex::conversation
