/*
 * Fills in a message row from values the caller supplies, so that text, thinking and tip rows
 * agree on their fixed columns.
 */
#pragma once
// The message rows the stream persistence inserts: shown on the left, not
// hidden.

#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/enums.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::conversation {

// Tips pass no msg_id, while text and thinking rows pass their row id again. A caller that needs a
// hidden row changes the flag afterwards.
inline db::MessageRow left_row(std::string id, std::string_view conversation_id,
                               std::optional<std::string> msg_id, std::string type, std::string content,
                               common::MessageStatus status, std::int64_t created_at) {
  db::MessageRow row;
  row.id = std::move(id);
  row.conversation_id = std::string(conversation_id);
  row.msg_id = std::move(msg_id);
  row.type = std::move(type);
  row.content = std::move(content);
  row.position = common::MessagePosition::Left;
  row.status = status;
  row.hidden = false;
  row.created_at = created_at;
  return row;
}

}  // namespace mirbex::conversation
