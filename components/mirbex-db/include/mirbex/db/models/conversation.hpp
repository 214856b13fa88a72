#pragma once
// Rows of the conversation tables: conversations, messages, conversation_artifacts and
// conversation_assistant_snapshots, and the partial updates of conversations and messages.
//
// Each record is filled from a result row by column name (`from_row`), so a query may
// return its columns in any order and more columns than the record names. Text stays as
// stored (JSON is not interpreted here), NULL reads as an absent optional, integer flags read
// as booleans (non-zero is true). A column whose texts a CHECK constraint fixes reads as its
// enumeration (mirbex/common/enums.hpp). The agent type and source of a conversation and the
// type of a message stay the text they hold: a value this build does not know (written by a
// newer or older program) still reads, and its users decide what to make of it. A named
// column that is missing, NULL for a non-optional field, of another storage class or a text
// outside its enumeration fails the read with DbError::Query naming the first such column
// (and the text). `columns()`
// names the columns of a whole-row write in field order and `bind_columns` binds the fields
// in that order (RowColumns in row.hpp), so that a repository never lists them by hand.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Row;
class RowColumns;
class Statement;

// One row of `conversations`. The turn-state columns (last_turn_* and running_turn_id) are
// not part of it: they are read only by the turn-state operations.
struct ConversationRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string type = "acp";  // an AgentType's text as a rule ("acp", "mirbex", ...)
  std::string extra;
  std::optional<std::string> model;
  std::optional<common::ConversationStatus> status;
  std::optional<std::string> source;  // a ConversationSource's text as a rule ("mirbex", "telegram", ...)
  std::optional<std::string> channel_chat_id;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<ConversationRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const ConversationRow&) const = default;
};

// One row of `messages`.
struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  std::string type = "text";  // a MessageType's text as a rule ("text", "tool_call", ...)
  std::string content;
  std::optional<common::MessagePosition> position;
  std::optional<common::MessageStatus> status;
  bool hidden = false;
  std::int64_t created_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<MessageRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const MessageRow&) const = default;
};

// One row of `conversation_artifacts`.
struct ConversationArtifactRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;
  common::ConversationArtifactKind kind = common::ConversationArtifactKind::CronTrigger;
  common::ConversationArtifactStatus status = common::ConversationArtifactStatus::Active;
  std::string payload;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<ConversationArtifactRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const ConversationArtifactRow&) const = default;
};

// One row of `conversation_assistant_snapshots`; the avatar type and the four modes stay
// text, the three id lists JSON text.
struct ConversationAssistantSnapshotRow {
  std::string conversation_id;
  std::string assistant_definition_id;
  std::string assistant_key;
  std::string assistant_source;
  std::string assistant_name;
  std::string assistant_avatar_type;
  std::optional<std::string> assistant_avatar_value;
  std::string agent_backend;
  std::string rules_content;
  std::string default_model_mode;
  std::optional<std::string> resolved_model_id;
  std::string default_permission_mode;
  std::optional<std::string> resolved_permission_value;
  std::string default_skills_mode;
  std::string resolved_skill_ids;
  std::string resolved_disabled_builtin_skill_ids;
  std::string default_mcps_mode;
  std::string resolved_mcp_ids;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<ConversationAssistantSnapshotRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const ConversationAssistantSnapshotRow&) const = default;
};

// Update records: every field is absent by default and then leaves its column alone. The
// fields of nullable columns have three states (common::record::TriState):
//   field left as it is (missing)                  -> the column is kept;
//   field = value                                  -> the value is written;
//   field = TriState<T>::null() (or .set_null())   -> NULL is written.
// A record whose fields are all absent (`empty()`) changes nothing and needs no statement.

// Partial update of a `conversations` row. `updated_at` is written only when given.
struct ConversationRowUpdate {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  common::record::TriState<std::int64_t> pinned_at;
  common::record::TriState<std::string> model;
  std::optional<std::string> extra;  // the whole JSON text is replaced
  std::optional<common::ConversationStatus> status;
  std::optional<std::int64_t> updated_at;

  bool empty() const noexcept {
    return !name && !pinned && pinned_at.is_missing() && model.is_missing() && !extra && !status &&
           !updated_at;
  }
  bool operator==(const ConversationRowUpdate&) const = default;
};

// Partial update of a `messages` row.
struct MessageRowUpdate {
  std::optional<std::string> content;  // the whole JSON text is replaced
  common::record::TriState<common::MessageStatus> status;
  std::optional<bool> hidden;

  bool empty() const noexcept { return !content && status.is_missing() && !hidden; }
  bool operator==(const MessageRowUpdate&) const = default;
};

}  // namespace mirbex::db
