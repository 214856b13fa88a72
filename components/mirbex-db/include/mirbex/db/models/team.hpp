#pragma once
// Rows of the agent team tables: teams, team_tasks and mailbox.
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

// One row of `teams`; `agents` stays JSON text.
struct TeamRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string workspace;
  std::string workspace_mode;
  std::string agents;
  std::optional<std::string> lead_agent_id;
  std::optional<std::string> session_mode;
  std::string agents_version;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TeamRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TeamRow&) const = default;
};

// One row of `team_tasks`; the JSON columns stay text.
struct TeamTaskRow {
  std::string id;
  std::string team_id;
  std::string subject;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::string> owner;
  std::string blocked_by;
  std::string blocks;
  std::optional<std::string> metadata;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TeamTaskRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TeamTaskRow&) const = default;
};

// One row of `mailbox`.
struct MailboxMessageRow {
  std::string id;
  std::string team_id;
  std::string to_agent_id;
  std::string from_agent_id;
  std::string type;
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::string> files;
  bool read = false;
  std::int64_t created_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<MailboxMessageRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const MailboxMessageRow&) const = default;
};

}  // namespace mirbex::db
