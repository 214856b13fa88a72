#pragma once
// Rows of the conversation tables: conversations, messages, conversation_artifacts and
// conversation_assistant_snapshots, and the partial updates of conversations and messages.
//
// Each record is filled from a result row by column name (`from_row`), so a query may
// return its columns in any order and more columns than the record names. Text stays as
// stored (JSON, value sets and encrypted values are not interpreted here), NULL reads as an
// absent optional, integer flags read as booleans (non-zero is true). A named column that is
// missing, NULL for a non-optional field or of another storage class fails the read with
// DbError::Query naming the first such column.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Row;

// One row of `conversations`. The turn-state columns (last_turn_* and running_turn_id) are
// not part of it: they are read only by the turn-state operations.
struct ConversationRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string type;
  std::string extra;
  std::optional<std::string> model;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> channel_chat_id;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name (see the top of this file).
  static std::expected<ConversationRow, DbError> from_row(const Row& row);

  bool operator==(const ConversationRow&) const = default;
};

// One row of `messages`.
struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  std::string type;
  std::string content;
  std::optional<std::string> position;
  std::optional<std::string> status;
  bool hidden = false;
  std::int64_t created_at = 0;

  // Reads the current row of a result by column name (see the top of this file).
  static std::expected<MessageRow, DbError> from_row(const Row& row);

  bool operator==(const MessageRow&) const = default;
};

// One row of `conversation_artifacts`; `kind` and `status` stay text.
struct ConversationArtifactRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;
  std::string kind;
  std::string status;
  std::string payload;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name (see the top of this file).
  static std::expected<ConversationArtifactRow, DbError> from_row(const Row& row);

  bool operator==(const ConversationArtifactRow&) const = default;
};

// One row of `conversation_assistant_snapshots`; the three id lists stay JSON text.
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

  // Reads the current row of a result by column name (see the top of this file).
  static std::expected<ConversationAssistantSnapshotRow, DbError> from_row(const Row& row);

  bool operator==(const ConversationAssistantSnapshotRow&) const = default;
};

// Update records: an absent field (std::nullopt) leaves its column alone. The fields of
// nullable columns are optionals of optionals with three states:
//   field = std::nullopt                      -> absent, the column is kept;
//   field = std::optional<T>{value}           -> the value is written;
//   field = std::optional<T>{} (set_null<T>()) -> NULL is written.
// A record whose fields are all absent (`empty()`) changes nothing and needs no statement.
template <class T>
constexpr std::optional<std::optional<T>> set_null() {
  return std::optional<std::optional<T>>{std::in_place, std::nullopt};
}

// Partial update of a `conversations` row. `updated_at` is written only when given.
struct ConversationRowUpdate {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  std::optional<std::optional<std::int64_t>> pinned_at;
  std::optional<std::optional<std::string>> model;
  std::optional<std::string> extra;  // the whole JSON text is replaced
  std::optional<std::string> status;
  std::optional<std::int64_t> updated_at;

  bool empty() const noexcept {
    return !name && !pinned && !pinned_at && !model && !extra && !status && !updated_at;
  }
  bool operator==(const ConversationRowUpdate&) const = default;
};

// Partial update of a `messages` row.
struct MessageRowUpdate {
  std::optional<std::string> content;  // the whole JSON text is replaced
  std::optional<std::optional<std::string>> status;
  std::optional<bool> hidden;

  bool empty() const noexcept { return !content && !status && !hidden; }
  bool operator==(const MessageRowUpdate&) const = default;
};

}  // namespace mirbex::db
