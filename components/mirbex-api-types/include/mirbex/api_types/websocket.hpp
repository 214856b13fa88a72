#pragma once
// The envelope of every realtime WebSocket message, in both directions: an
// event name and a JSON payload.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types {

struct WebSocketMessage {
  std::string name;
  Json data;  // any value; null is a present payload
  // Never written: the user whose conversation the event belongs to. In
  // normal mode the hub sends such an event to that user's clients only.
  std::optional<std::string> owner_id;

  // The envelope of an event: the name copied, the payload kept as it is.
  static WebSocketMessage make(std::string_view name, Json data);

  // Compact text: {"name":...,"data":...}.
  void write(std::string& out) const;
  std::string to_text() const;

  // Reads a client text frame: an object with `name` (string) and `data` (any
  // value, key required), or the array [name, data]. Unknown keys are
  // skipped, repeated keys refused, nesting limited to 127 levels counting the
  // envelope; nothing but white space may follow.
  static std::expected<WebSocketMessage, common::record::ReadError> read_text(std::string_view frame);
  // The same for a client's frame, which is outside input: its name and
  // every string, list and object of its data held to the record reader's
  // bounds (record.hpp).
  static std::expected<WebSocketMessage, common::record::ReadError> read_client_text(std::string_view frame);

  bool operator==(const WebSocketMessage& other) const {
    return name == other.name && common::json::same_value(data, other.data) && owner_id == other.owner_id;
  }
};
MIRBEX_RECORD_DECL(WebSocketMessage);

}  // namespace mirbex::api_types
