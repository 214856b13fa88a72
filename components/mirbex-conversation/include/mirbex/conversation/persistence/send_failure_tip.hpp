#pragma once
// The error tip of a turn that could not be started: no agent stream exists
// to report the failure, so the conversation gets one tip row, announced on
// the conversation event bus and sent to the WebSocket clients.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "mirbex/ai_agent/protocol/send_error.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::conversation {

class ConversationService;

// Stores the tip (gate SendFailureTip: only while the conversation is
// active); the row stored, or nothing when refused or the insert failed.
// `code` wins over the error's own code.
boost::asio::awaitable<std::optional<db::MessageRow>> persist_send_failure_tip(
    const ConversationService& service, std::string conversation_id,
    const ai_agent::protocol::AgentSendError& error, std::optional<std::string> code);

// The tip stored, then MessageUpserted on the bus, then "message.stream"
// with the whole row and "replace" true, for `owner_id`'s clients. Never
// fails: a failed insert is logged at WARN and nothing is announced.
boost::asio::awaitable<void> persist_and_broadcast_send_failure_tip(
    const ConversationService& service, std::string conversation_id, std::string turn_id,
    const ai_agent::protocol::AgentSendError& error, std::optional<std::string> code,
    std::optional<std::string> owner_id = std::nullopt);

}  // namespace mirbex::conversation
