#include "mirbex/conversation/service.hpp"

#include "log.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/channel_delivery.hpp"
#include "mirbex/db/repository/market.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

ConversationService::ConversationService(ConversationServiceDeps deps)
    : work_dir_(std::move(deps.work_dir)),
      broadcaster_(std::move(deps.broadcaster)),
      skill_resolver_(std::move(deps.skill_resolver)),
      task_manager_(std::move(deps.task_manager)),
      delete_hooks_(std::make_shared<const std::vector<std::shared_ptr<common::OnConversationDelete>>>(
          std::move(deps.delete_hooks))),
      late_delete_hooks_(deps.late_delete_hooks ? std::move(deps.late_delete_hooks)
                                                : std::make_shared<common::Late<LateDeleteHooks>>()),
      cron_service_(deps.cron_service ? std::move(deps.cron_service)
                                      : std::make_shared<common::Late<ICronService>>()),
      runtime_state_(deps.runtime_state ? std::move(deps.runtime_state)
                                        : ConversationRuntimeStateService::create()),
      conversation_repo_(std::move(deps.conversation_repo)),
      agent_metadata_repo_(std::move(deps.agent_metadata_repo)),
      acp_session_repo_(std::move(deps.acp_session_repo)),
      mcp_server_repo_(std::move(deps.mcp_server_repo)),
      assistant_definition_repo_(std::move(deps.assistant_definition_repo)),
      assistant_state_repo_(std::move(deps.assistant_state_repo)),
      assistant_preference_repo_(std::move(deps.assistant_preference_repo)),
      assistant_dispatcher_(std::move(deps.assistant_dispatcher)),
      market_install_repo_(std::move(deps.market_install_repo)),
      clock_(std::make_shared<const Clock>(deps.clock ? std::move(deps.clock)
                                                      : Clock([] { return common::now_ms(); }))),
      cancel_drain_clock_(deps.cancel_drain_clock ? std::move(deps.cancel_drain_clock)
                                                  : common::async::steady_clock_source()) {
  if (deps.conversation_ids)
    conversation_ids_ =
        std::make_shared<const std::function<std::string()>>(std::move(deps.conversation_ids));
}

std::vector<std::shared_ptr<common::OnConversationDelete>> ConversationService::delete_hooks() const {
  auto hooks = *delete_hooks_;
  if (const auto late = late_delete_hooks_->get())
    hooks.insert(hooks.end(), late->hooks.begin(), late->hooks.end());
  return hooks;
}

std::string ConversationService::next_conversation_id() const {
  if (conversation_ids_) return (*conversation_ids_)();
  return common::generate_short_id();
}

std::string ConversationService::mint_msg_id() { return common::generate_short_id(); }

std::string ConversationService::mint_turn_id() { return "turn_" + common::generate_short_id(); }

std::optional<std::string> team_id_from_extra(std::string_view extra_text) {
  // A key can be spelt only as it is or with escapes: a text with neither
  // holds no team id, and is not parsed (every send reads it, on the way to
  // its commit).
  if (extra_text.find("teamId") == std::string_view::npos && extra_text.find('\\') == std::string_view::npos)
    return std::nullopt;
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
  co_return refuse_hold(conversation_id, hold);
}

std::expected<void, ConversationError> refuse_hold(
    std::string_view conversation_id,
    const std::expected<std::optional<db::MarketConversationHoldRow>, db::DbError>& hold) {
  if (!hold) {
    return std::unexpected(
        ConversationError::store_failed("conversation hold lookup failed: ", hold.error()));
  }
  if (!hold->has_value()) return {};
  const db::MarketConversationHoldRow& row = **hold;
  const std::string id(conversation_id);
  if (row.assistant_uninstalled_at.has_value()) {
    return std::unexpected(ConversationError::assistant_removed(row.assistant_key, id));
  }
  return std::unexpected(ConversationError::assistant_revoked(row.assistant_key, id));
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
