#pragma once
// IAgentTask: what every agent of a conversation offers, whichever kind it
// is (an ACP agent driving an external tool, or the built-in engine agent),
// and SendMessageData, one user message for it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/ai_agent/protocol/send_error.hpp"
#include "mirbex/common/enums.hpp"

namespace mirbex::ai_agent {

using protocol::AgentKillReason;
using protocol::AgentSendError;

struct SendMessageData {
  std::string content;
  std::string msg_id;
  std::vector<std::string> files;
  std::vector<std::string> inject_skills;
  std::optional<std::string> turn_id;
};

class IAgentTask {
 public:
  virtual ~IAgentTask() = default;

  // One turn; its output arrives on the broadcast and ends with one "finish"
  // or "error" event.
  virtual boost::asio::awaitable<std::expected<void, AgentSendError>> send_message(SendMessageData data) = 0;
  virtual std::int64_t last_activity_at() const = 0;
  // Tells the agent to stop; does not wait.
  virtual std::expected<void, AgentError> kill(std::optional<AgentKillReason> reason) = 0;
  // Cancels the running turn, keeping the agent.
  virtual boost::asio::awaitable<std::expected<void, AgentError>> cancel() = 0;
  virtual std::optional<common::ConversationStatus> status() const = 0;
  virtual EventReceiver subscribe() const = 0;
  // A receiver that never misses an event: the agent reads its own input
  // more slowly while it falls behind (the stream relay of a turn).
  virtual EventReceiver subscribe_lossless() const = 0;
  virtual common::AgentType agent_type() const = 0;
  virtual const std::string& conversation_id() const = 0;
  virtual const std::string& workspace() const = 0;
};

// The debug form of an optional stop reason ("None" when absent).
std::string reason_debug(const std::optional<AgentKillReason>& reason);

}  // namespace mirbex::ai_agent
