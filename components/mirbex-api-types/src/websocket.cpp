/*
 * Turns WebSocket messages into text frames and back by handing both directions to the record
 * layer; a frame that cannot be read comes back as a ReadError in the expected.
 */
#include "mirbex/api_types/websocket.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types {

MIRBEX_RECORD(WebSocketMessage, MIRBEX_FIELD(name), MIRBEX_FIELD(data));

WebSocketMessage WebSocketMessage::make(std::string_view name, Json data) {
  // The third member is not in the record's field list, so it takes no part in a frame and starts
  // out empty here.
  return WebSocketMessage{std::string(name), std::move(data), std::nullopt};
}

void WebSocketMessage::write(std::string& out) const { common::record::write_text(out, *this); }

std::string WebSocketMessage::to_text() const { return common::record::write_text(*this); }

std::expected<WebSocketMessage, common::record::ReadError> WebSocketMessage::read_text(
    std::string_view frame) {
  return common::record::read_text<WebSocketMessage>(frame);
}

std::expected<WebSocketMessage, common::record::ReadError> WebSocketMessage::read_client_text(
    std::string_view frame) {
  return common::record::read_input_text<WebSocketMessage>(frame);
}

}  // namespace mirbex::api_types
