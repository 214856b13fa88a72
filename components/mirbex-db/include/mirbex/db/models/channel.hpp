#pragma once
// Rows of the chat channel tables: assistant_plugins, assistant_users,
// assistant_sessions and assistant_pairing_codes.
//
// Each record is filled from a result row by column name (`from_row`), so a query may
// return its columns in any order and more columns than the record names. Text stays as
// stored (JSON, value sets and encrypted values are not interpreted here), NULL reads as an
// absent optional, integer flags read as booleans (non-zero is true). A named column that is
// missing, NULL for a non-optional field or of another storage class fails the read with
// DbError::Query naming the first such column. `columns()` names the columns of a whole-row
// write in field order and `bind_columns` binds the fields in that order (RowColumns in
// row.hpp), so that a repository never lists them by hand.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Row;
class RowColumns;
class Statement;

// One row of `assistant_plugins`; `config` stays encrypted.
struct ChannelPluginRow {
  std::string id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::string config;
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<ChannelPluginRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const ChannelPluginRow&) const = default;
};

// One row of `assistant_users`.
struct AssistantUserRow {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> last_active;
  std::optional<std::string> session_id;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantUserRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantUserRow&) const = default;
};

// One row of `assistant_sessions`.
struct AssistantSessionRow {
  std::string id;
  std::string user_id;
  std::string agent_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  std::optional<std::string> chat_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantSessionRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantSessionRow&) const = default;
};

// A platform user's authorised record and the session of their chat, as
// one message of theirs finds them.
struct ChatOfUser {
  std::optional<AssistantUserRow> user;        // none: not authorised
  std::optional<AssistantSessionRow> session;  // none: no user, or no session yet

  bool operator==(const ChatOfUser&) const = default;
};

// One row of `assistant_pairing_codes`.
struct PairingCodeRow {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  std::string status;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<PairingCodeRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const PairingCodeRow&) const = default;
};

}  // namespace mirbex::db
