// The send-failure error tip.

#include "mirbex/conversation/persistence/send_failure_tip.hpp"

#include "log.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

// Stores the tip and returns its row, or nothing when the gate refuses or the insert fails, so a
// caller can treat a returned row as stored. The error is taken by reference across a suspension
// and must outlive the await.
boost::asio::awaitable<std::optional<db::MessageRow>> persist_send_failure_tip(
    const ConversationService& service, std::string conversation_id,
    const ai_agent::protocol::AgentSendError& error, std::optional<std::string> code) {
  const RuntimePersistenceCoordinator gate(service.runtime_state());
  if (!gate.allows(conversation_id, RuntimeWriteKind::SendFailureTip)) co_return std::nullopt;
  const auto& record = error.stream_error;
  // The caller's code wins over the one in the error record; with neither, the key is still
  // written, as null.
  Json code_value(nullptr);
  if (code) {
    code_value = *code;
  } else if (record.code) {
    code_value = std::string(common::record::to_string(*record.code));
  }
  // Takes one of three forms: an object with detail and workspace_path when a workspace path is
  // known, the plain detail text when only that is known, or null. Inside the object a missing
  // detail is null.
  Json details(nullptr);
  if (record.workspace_path) {
    details = Json::object();
    details["detail"] = record.detail ? Json(*record.detail) : Json(nullptr);
    details["workspace_path"] = *record.workspace_path;
  } else if (record.detail) {
    details = *record.detail;
  }
  Json content = Json::object();
  content["code"] = std::move(code_value);
  content["content"] = record.message;
  content["details"] = std::move(details);
  content["error"] = common::record::write_json(record);
  content["source"] = "send_failed";
  content["type"] = "error";

  // msg_id is left unset, so the row is known by its own id alone. The tip is centred, unlike the
  // rows built by left_row.
  db::MessageRow row;
  row.id = ConversationService::mint_msg_id();
  row.conversation_id = conversation_id;
  row.type = "tips";
  row.content = common::json::to_text(content);
  row.position = common::MessagePosition::Center;
  row.status = common::MessageStatus::Error;
  row.hidden = false;
  row.created_at = common::now_ms();
  // The row is not moved, because it is returned once the insert has succeeded.
  auto done = co_await service.conversation_repo()->insert_message(row);
  if (!done) {
    common::log_event(*persistence_logger(), spdlog::level::warn, "Failed to persist send failure error tip",
                      {{"conversation_id", conversation_id}, {"error", done.error().to_string()}});
    co_return std::nullopt;
  }
  co_return row;
}

// Announces the tip only once it is stored, first as an in-process event and then to the clients.
// If storing was refused or failed, nothing is sent.
boost::asio::awaitable<void> persist_and_broadcast_send_failure_tip(
    const ConversationService& service, std::string conversation_id, std::string turn_id,
    const ai_agent::protocol::AgentSendError& error, std::optional<std::string> code,
    std::optional<std::string> owner_id) {
  auto stored = co_await persist_send_failure_tip(service, conversation_id, error, std::move(code));
  if (!stored) co_return;
  const auto& row = *stored;
  // The runtime state may be absent; then the event is left out and the client message still goes
  // out.
  if (const auto& state = service.runtime_state())
    state->events().publish(conversation_id, event::MessageUpserted{row});
  Json data = Json::object();
  data["conversation_id"] = row.conversation_id;
  // The row holds its content as JSON text. It is parsed back so that clients receive an object;
  // text that does not parse is sent as a plain string.
  auto parsed = common::json::parse(row.content);
  data["data"] = parsed ? std::move(*parsed) : Json(row.content);
  data["hidden"] = row.hidden;
  // Falls back to the row id, which is what happens for these tips, since their msg_id is unset.
  data["msg_id"] = row.msg_id.value_or(row.id);
  data["position"] =
      row.position ? Json(std::string(common::record::to_string(*row.position))) : Json(nullptr);
  data["replace"] = true;
  data["status"] = row.status ? Json(std::string(common::record::to_string(*row.status))) : Json(nullptr);
  data["turn_id"] = turn_id;
  data["type"] = row.type;
  auto message = api_types::WebSocketMessage::make("message.stream", std::move(data));
  message.owner_id = std::move(owner_id);
  service.broadcaster()->broadcast(std::move(message));
}

}  // namespace mirbex::conversation
