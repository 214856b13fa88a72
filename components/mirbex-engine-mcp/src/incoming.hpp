#pragma once
// One message a server sent, sorted the way the transports handle it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/engine_mcp/protocol.hpp"

namespace mirbex::engine_mcp {

struct IncomingMessage {
  enum class Kind : std::uint8_t {
    Answer,         // a JSON-RPC response
    ServerRequest,  // a request of the server: it has an id and waits for an answer
    Notification,   // a notification of the server
    Refused,        // not JSON, too long, too deep, or not a readable response
  };
  Kind kind = Kind::Refused;
  JsonRpcResponse answer;  // Answer
  Json request;            // ServerRequest
  // Refused: the id the message gives at its top level when that can be
  // found (a response the client cannot read still names its request), and
  // "Failed to parse JSON-RPC response: <why> — raw: <a short prefix>".
  std::optional<std::uint64_t> refused_id;
  std::string refusal;
};

// Sorts the text of one message; `cut` says that `text` is only the start
// of a message longer than the limit.
IncomingMessage sort_incoming(std::string_view text, bool cut);

// The unsigned integer "id" at the top level of the JSON object that `text`
// begins (which may be cut short), read without building the value; none
// when it cannot be found or the object has a "method" (then it is no
// response).
std::optional<std::uint64_t> top_level_response_id(std::string_view text);

}  // namespace mirbex::engine_mcp
