#pragma once
// Shared steps of the operations on a conversation's live agent.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::conversation::ops {

// Passes without an owner; else the conversation must exist and be the
// owner's, and `not_owned` is the answer when it is not.
boost::asio::awaitable<std::expected<void, ConversationError>> check_owner(const ConversationService& service,
                                                                           std::string conversation_id,
                                                                           std::optional<std::string> owner,
                                                                           ConversationError not_owned);

// The conversation's live agent task (after the owner check);
// ActiveAgentNotFound when there is none. Never builds one.
boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ConversationError>> live_agent(
    const ConversationService& service, std::string conversation_id, std::optional<std::string> owner);

}  // namespace mirbex::conversation::ops
