#pragma once
// The send's checks of the conversation row it read, shared by the send that
// reads before it stores and the one that checks inside its store.

#include <expected>
#include <string_view>

#include "mirbex/conversation/error.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::conversation {

// After the owner's check, in order: not team-owned (refused with its log
// line), not of a retired agent kind, not held (`held`, the hold's verdict).
std::expected<void, ConversationError> refuse_unsendable(const db::ConversationRow& row,
                                                         std::string_view conversation_id,
                                                         const std::expected<void, ConversationError>& held);

}  // namespace mirbex::conversation
