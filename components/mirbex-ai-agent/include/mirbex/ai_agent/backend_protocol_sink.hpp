#pragma once
// BackendProtocolSink: the protocol emitter of built-in engine agents. An
// approval request of the engine becomes a Confirmation: kept in the agent's
// pending table with the tool's arguments and broadcast as an
// "acp_permission" event, the event ACP agents use for their permission
// questions. A denied call leaves the table. Answers are given by the agent
// manager, which shares the tables.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/engine_protocol/protocol_event.hpp"

namespace mirbex::ai_agent {

// The confirmations of one engine agent that wait for an answer, oldest
// first, and the arguments of their tool calls. Each part has its own lock;
// nobody holds both at once.
class PendingConfirmations {
 public:
  // Stores the arguments (replacing those of the same call), then appends.
  void add(common::Confirmation confirmation, Json args);
  // Removes the confirmations and the arguments of `call_id`.
  void remove(std::string_view call_id);
  void clear();
  std::vector<common::Confirmation> list() const;
  std::optional<Json> args_of(std::string_view call_id) const;

 private:
  mutable std::shared_mutex pending_mutex_;
  std::vector<common::Confirmation> pending_;
  mutable std::shared_mutex args_mutex_;
  std::map<std::string, Json, std::less<>> args_;
};

class BackendProtocolSink final : public engine_protocol::ProtocolEmitter {
 public:
  BackendProtocolSink(AgentRuntime runtime, std::shared_ptr<PendingConfirmations> pending)
      : runtime_(std::move(runtime)), pending_(std::move(pending)) {}

  std::error_code emit(const engine_protocol::ProtocolEvent& event) override;

 private:
  AgentRuntime runtime_;
  std::shared_ptr<PendingConfirmations> pending_;
};

// The confirmation an approval request is shown as, with a fresh id.
common::Confirmation confirmation_of(const engine_protocol::protocol_event::ToolApprovalRequest& request);

}  // namespace mirbex::ai_agent
