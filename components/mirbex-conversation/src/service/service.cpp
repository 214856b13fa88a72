#include "mirbex/conversation/service.hpp"

#include "log.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/channel_delivery.hpp"
#include "mirbex/db/repository/market.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

ConversationService::ConversationService(
    std::string work_dir, std::shared_ptr<realtime::EventBroadcaster> broadcaster,
    std::shared_ptr<SkillResolver> skill_resolver, std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
    std::shared_ptr<const db::IConversationRepository> conversation_repo,
    std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata_repo,
    std::shared_ptr<const db::IAcpSessionRepository> acp_session_repo)
    : work_dir_(std::move(work_dir)),
      broadcaster_(std::move(broadcaster)),
      skill_resolver_(std::move(skill_resolver)),
      task_manager_(std::move(task_manager)),
      delete_hooks_(std::make_shared<DeleteHooks>()),
      slots_(std::make_shared<Slots>()),
      runtime_state_(ConversationRuntimeStateService::create()),
      conversation_repo_(std::move(conversation_repo)),
      agent_metadata_repo_(std::move(agent_metadata_repo)),
      acp_session_repo_(std::move(acp_session_repo)),
      clock_(std::make_shared<Clock>([] { return common::now_ms(); })) {}

ConversationService ConversationService::with_runtime_state(
    std::shared_ptr<ConversationRuntimeStateService> state) && {
  runtime_state_ = std::move(state);
  return std::move(*this);
}

ConversationService ConversationService::with_clock(Clock clock) && {
  clock_ = std::make_shared<Clock>(std::move(clock));
  return std::move(*this);
}

void ConversationService::with_delete_hook(std::shared_ptr<common::OnConversationDelete> hook) const {
  std::unique_lock lock(delete_hooks_->mutex);
  delete_hooks_->hooks.push_back(std::move(hook));
}

std::vector<std::shared_ptr<common::OnConversationDelete>> ConversationService::delete_hooks() const {
  std::shared_lock lock(delete_hooks_->mutex);
  return delete_hooks_->hooks;
}

void ConversationService::with_cron_service(std::shared_ptr<ICronService> service) const {
  slots_->cron_service.put(std::move(service));
}
void ConversationService::with_mcp_server_repo(std::shared_ptr<const db::IMcpServerRepository> repo) const {
  slots_->mcp_server_repo.put(std::move(repo));
}
void ConversationService::with_assistant_definition_repo(
    std::shared_ptr<const db::IAssistantDefinitionRepository> repo) const {
  slots_->assistant_definition_repo.put(std::move(repo));
}
void ConversationService::with_assistant_state_repo(
    std::shared_ptr<const db::IAssistantOverlayRepository> repo) const {
  slots_->assistant_state_repo.put(std::move(repo));
}
void ConversationService::with_assistant_preference_repo(
    std::shared_ptr<const db::IAssistantPreferenceRepository> repo) const {
  slots_->assistant_preference_repo.put(std::move(repo));
}
void ConversationService::with_assistant_dispatcher(
    std::shared_ptr<extension::AssistantRuleDispatcher> dispatcher) const {
  slots_->assistant_dispatcher.put(std::move(dispatcher));
}
void ConversationService::with_market_install_repo(
    std::shared_ptr<const db::IMarketInstallRepository> repo) const {
  slots_->market_install_repo.put(std::move(repo));
}

void ConversationService::with_conversation_ids(std::function<std::string()> ids) const {
  slots_->conversation_ids.put(std::make_shared<const std::function<std::string()>>(std::move(ids)));
}

std::string ConversationService::next_conversation_id() const {
  if (const auto ids = slots_->conversation_ids.get(); ids && *ids) return (*ids)();
  return common::generate_short_id();
}

std::string ConversationService::mint_msg_id() { return common::generate_short_id(); }

std::string ConversationService::mint_turn_id() { return "turn_" + common::generate_short_id(); }

std::optional<std::string> team_id_from_extra(std::string_view extra_text) {
  return api_types::team::TeamSessionBinding::team_id_marker_from_extra_str(extra_text);
}

std::expected<void, ConversationError> reject_deprecated_runtime_row(const db::ConversationRow& row) {
  const auto type = common::record::from_string<common::AgentType>(row.type);
  if (!type.has_value() || *type == common::AgentType::Acp || *type == common::AgentType::Mirbex) return {};
  logger()->debug("Rejected deprecated runtime conversation conversation_id={} agent_type={}", row.id,
                  row.type);
  return std::unexpected(ConversationError::archived(
      row.id, "This historical conversation can no longer be continued. Please start a new conversation."));
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationService::refuse_held_conversation(
    std::string conversation_id) const {
  const auto repo = market_install_repo();
  if (!repo) co_return std::expected<void, ConversationError>{};
  auto hold = co_await repo->open_hold(conversation_id);
  if (!hold) {
    co_return std::unexpected(
        ConversationError::internal("conversation hold lookup failed: " + hold.error().to_string()));
  }
  if (!hold->has_value()) co_return std::expected<void, ConversationError>{};
  const db::MarketConversationHoldRow& row = **hold;
  if (row.assistant_uninstalled_at.has_value()) {
    co_return std::unexpected(ConversationError::assistant_removed(row.assistant_key, conversation_id));
  }
  co_return std::unexpected(ConversationError::assistant_revoked(row.assistant_key, conversation_id));
}

void ConversationService::broadcast_list_changed(std::string_view conversation_id, std::string_view action,
                                                 std::optional<common::ConversationSource> source,
                                                 std::optional<std::string> owner_id) const {
  Json data = Json::object();
  data["action"] = std::string(action);
  data["conversation_id"] = std::string(conversation_id);
  data["source"] = source.has_value() ? Json(std::string(common::record::to_string(*source))) : Json(nullptr);
  auto message = api_types::WebSocketMessage::make("conversation.listChanged", std::move(data));
  message.owner_id = std::move(owner_id);
  broadcaster_->broadcast(std::move(message));
  if (action == "deleted") {
    runtime_state_->events().publish(conversation_id, event::Deleted{});
  } else {
    runtime_state_->events().publish(conversation_id, event::Changed{});
  }
}

}  // namespace mirbex::conversation
