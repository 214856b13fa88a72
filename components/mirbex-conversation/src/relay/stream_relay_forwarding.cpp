// The stream relay's event forwarding: the "message.stream" frames each
// client gets (an event as it came, a text delta, the final text that
// replaces a segment's, the answers of commands), the conversation events
// announced beside them, and the log line of the first visible output.
#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/realtime/manager.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

void StreamRelay::Run::broadcast_stream_payload(Json payload) const {
  relay.broadcaster_->broadcast(api_types::WebSocketMessage::make("message.stream", std::move(payload)));
}

Json StreamRelay::Run::payload_base(std::string_view msg_id) const {
  Json payload = Json::object();
  payload["conversation_id"] = relay.conversation_id_;
  payload["msg_id"] = std::string(msg_id);
  payload["turn_id"] = relay.turn_id_;
  return payload;
}

void StreamRelay::Run::forward_to_websocket_with_msg_id(std::string_view msg_id,
                                                        const AgentStreamEvent& event) const {
  Json value;
  try {
    value = event.to_json();
  } catch (const std::exception& error) {
    common::log_event(*relay_logger(), spdlog::level::warn, "Failed to serialize agent event for WebSocket",
                      {{"error", error.what()}});
    return;
  }
  common::normalize_keys_to_snake_case(value);
  Json payload = payload_base(msg_id);
  payload["type"] = std::move(value["type"]);
  payload["data"] = std::move(value["data"]);
  payload["hidden"] = false;
  broadcast_stream_payload(std::move(payload));
}

void StreamRelay::Run::forward_to_websocket(const AgentStreamEvent& event) const {
  forward_to_websocket_with_msg_id(relay.msg_id_, event);
}

void StreamRelay::Run::announce(ConversationEvent event) const {
  if (state() != nullptr) state()->events().publish(conversation_id(), std::move(event));
}

// A "content" frame's payload, built directly: for a text delta it is the
// frame the event's own conversion gives, without the generic conversion
// and key renaming that every delta would otherwise pay for.
Json StreamRelay::Run::content_payload(std::string_view msg_id, std::string text, bool hidden) const {
  Json payload = payload_base(msg_id);
  payload["type"] = "content";
  Json data = Json::object();
  data["content"] = std::move(text);
  payload["data"] = std::move(data);
  payload["hidden"] = hidden;
  return payload;
}

void StreamRelay::Run::forward_text(std::string_view msg_id, std::string text) const {
  broadcast_stream_payload(content_payload(msg_id, std::move(text), false));
}

void StreamRelay::Run::send_final_text_override(std::string_view msg_id, std::string_view text,
                                                bool hidden) const {
  Json payload = content_payload(msg_id, std::string(text), hidden);
  payload["replace"] = true;
  broadcast_stream_payload(std::move(payload));
}

void StreamRelay::Run::send_system_responses(const std::vector<std::string>& answers) const {
  for (const auto& answer : answers) {
    Json payload = payload_base(common::generate_short_id());
    payload["type"] = "system";
    payload["data"] = answer;
    payload["hidden"] = true;
    broadcast_stream_payload(std::move(payload));
  }
}

void StreamRelay::Run::first_visible_output(std::string_view kind, std::string_view content) {
  if (first_visible_output_logged || content.empty()) return;
  first_visible_output_logged = true;
  common::log_event(*relay_logger(), spdlog::level::info, "StreamRelay received first visible output",
                    {{"event_type", kind}, {"elapsed_ms", elapsed_since(started_at)}});
}

}  // namespace mirbex::conversation
