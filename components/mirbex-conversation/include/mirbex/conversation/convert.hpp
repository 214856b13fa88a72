#pragma once
// Stored conversation, message, search and artifact rows into the records
// clients receive, and the bridges between stored text columns and the
// shared string enumerations. A row that cannot be decoded gives Internal,
// never a partial record.

#include <expected>
#include <string>
#include <string_view>

#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

// A stored text read as the enumeration's JSON string form, aliases
// included; Internal "Invalid enum value '<text>': <reason>" otherwise.
template <class E>
std::expected<E, ConversationError> string_to_enum(std::string_view text) {
  if (auto value = common::record::from_string<E>(text)) return *value;
  return std::unexpected(ConversationError::internal("Invalid enum value '" + std::string(text) +
                                                     "': " + common::record::unknown_variant<E>(text)));
}

// The stored text of an enumeration value (its JSON string form).
template <class E>
std::expected<std::string, ConversationError> enum_to_db(E value) {
  return std::string(common::record::to_string(value));
}

using api_types::conversation::ConversationArtifactResponse;
using api_types::conversation::ConversationResponse;
using api_types::conversation::MessageResponse;
using api_types::conversation::MessageSearchItem;

// The conversation record; `work_dir` decides extra.is_temporary_workspace.
// The `token` of extra.team_mcp_stdio_config and extra.guide_mcp_config is
// left out: a record goes to clients only.
std::expected<ConversationResponse, ConversationError> row_to_response(db::ConversationRow row,
                                                                       std::string_view work_dir);
// As above with the row's extra already parsed (and perhaps amended).
std::expected<ConversationResponse, ConversationError> row_to_response_with_extra(db::ConversationRow row,
                                                                                  Json extra,
                                                                                  std::string_view work_dir);
std::expected<MessageResponse, ConversationError> row_to_message_response(db::MessageRow row);
// As above; a tool message whose stored content is over 64 KiB has its long
// strings cut to 4096 characters (and an object content gains `_compact`).
std::expected<MessageResponse, ConversationError> row_to_message_response_compact(db::MessageRow row);
std::expected<MessageSearchItem, ConversationError> search_row_to_item(db::MessageSearchRow row,
                                                                       std::string_view work_dir);
std::expected<ConversationArtifactResponse, ConversationError> row_to_artifact_response(
    db::ConversationArtifactRow row);
// Masks the secrets of extra.session_mcp_servers[*].transport in place.
void mask_session_mcp_servers(ConversationResponse& response);
// The plain-text preview of a stored message content.
std::string preview_text_of(std::string_view content);

}  // namespace mirbex::conversation
