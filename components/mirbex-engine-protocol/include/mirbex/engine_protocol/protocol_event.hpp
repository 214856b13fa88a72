#pragma once
// The engine's protocol events about tool calls, and the writer that carries
// them to whoever drives the engine (the client that shows approvals).

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"

namespace mirbex::engine_protocol {

namespace protocol_event {

// A call that waits for the user's decision.
struct ToolApprovalRequest {
  std::string msg_id;
  std::string call_id;
  std::string tool_name;
  std::string description;
  Json input;
  ToolCategory category = ToolCategory::Info;
  bool operator==(const ToolApprovalRequest&) const = default;
};

struct ToolStarted {
  std::string msg_id;
  std::string call_id;
  std::string tool_name;
  bool operator==(const ToolStarted&) const = default;
};

struct ToolFinished {
  std::string msg_id;
  std::string call_id;
  std::string tool_name;
  std::string content;
  bool is_error = false;
  std::optional<Json> data;
  bool operator==(const ToolFinished&) const = default;
};

// A call that will not run: denied by the user or refused by the engine.
struct ToolRejected {
  std::string msg_id;
  std::string call_id;
  std::string reason;
  bool operator==(const ToolRejected&) const = default;
};

}  // namespace protocol_event

using ProtocolEvent = std::variant<protocol_event::ToolApprovalRequest, protocol_event::ToolStarted,
                                   protocol_event::ToolFinished, protocol_event::ToolRejected>;

// Implemented by the owner of an engine; shared by an engine and its
// sub-agents, so implementations are safe to call from several tasks at once
// and keep each event whole. A failure to write is reported and otherwise
// ignored by the engine.
class ProtocolEmitter {
 public:
  virtual ~ProtocolEmitter() = default;
  virtual std::error_code emit(const ProtocolEvent& event) = 0;
};

}  // namespace mirbex::engine_protocol
