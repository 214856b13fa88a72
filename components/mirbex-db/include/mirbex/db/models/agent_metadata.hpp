#pragma once
// Row of the agent_metadata table (the agent catalogue).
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

// One row of `agent_metadata`. The JSON columns stay text; `env` as stored (sealed values
// inside until the repository opens them).
struct AgentMetadataRow {
  std::string id;
  std::optional<std::string> icon;
  std::string name;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description;
  std::optional<std::string> description_i18n;
  std::optional<std::string> backend;
  std::string agent_type;
  std::string agent_source;
  std::optional<std::string> agent_source_info;
  bool enabled = false;
  std::optional<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> env;
  std::optional<std::string> native_skills_dirs;
  std::optional<std::string> behavior_policy;
  std::optional<std::string> yolo_id;
  std::optional<std::string> agent_capabilities;
  std::optional<std::string> auth_methods;
  std::optional<std::string> config_options;
  std::optional<std::string> available_modes;
  std::optional<std::string> available_models;
  std::optional<std::string> available_commands;
  std::optional<std::int64_t> auth_failed_at;
  std::int64_t sort_order = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AgentMetadataRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AgentMetadataRow&) const = default;
};

}  // namespace mirbex::db
