#pragma once
// Rows of the assistant tables: assistant_definitions, assistant_overlays,
// assistant_preferences and the legacy assistants and assistant_overrides.
//
// Each record is filled from a result row by column name (`from_row`), so a query may
// return its columns in any order and more columns than the record names. Text stays as
// stored (JSON, value sets and encrypted values are not interpreted here), NULL reads as an
// absent optional, integer flags read as booleans (non-zero is true). A named column that is
// missing, NULL for a non-optional field or of another storage class fails the read with
// DbError::Query naming the first such column. `columns()` names the columns of a whole-row
// write in field order and `bind_columns` binds the fields in that order (RowColumns in
// row.hpp), so that a repository never lists them by hand.
//
// Each row also has a JSON form (common::record): every column as a member of
// its own name, in column order, absent values as null; read back, it gives
// the row as it was, timestamps and all (what a journal keeps of a row to
// write it again).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/common/record.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Row;
class RowColumns;
class Statement;

// One row of the legacy `assistants` table; its JSON columns stay text.
struct AssistantRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::string preset_agent_type;
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantRow&) const = default;
};

// One row of the legacy `assistant_overrides` table. `last_used_at` comes before
// `preset_agent_type` here, unlike the columns. `sort_order` must fit in 32 bits.
struct AssistantOverrideRow {
  std::string assistant_id;
  bool enabled = false;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::string> preset_agent_type;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantOverrideRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantOverrideRow&) const = default;
};

// One row of `assistant_definitions`; value sets and JSON columns stay text.
struct AssistantDefinitionRow {
  std::string definition_id;
  std::string assistant_key;
  std::string source;
  std::string owner_type;
  std::optional<std::string> source_ref;
  std::optional<std::string> source_version;
  std::optional<std::string> source_hash;
  std::string name;
  std::string name_i18n;
  std::optional<std::string> description;
  std::string description_i18n;
  std::string avatar_type;
  std::optional<std::string> avatar_value;
  std::string agent_backend;
  std::string rule_resource_type;
  std::optional<std::string> rule_resource_ref;
  std::optional<std::string> rule_inline_content;
  std::string recommended_prompts;
  std::string recommended_prompts_i18n;
  std::string default_model_mode;
  std::optional<std::string> default_model_value;
  std::string default_permission_mode;
  std::optional<std::string> default_permission_value;
  std::string default_skills_mode;
  std::string default_skill_ids;
  std::string custom_skill_names;
  std::string default_disabled_builtin_skill_ids;
  std::string default_mcps_mode;
  std::string default_mcp_ids;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantDefinitionRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantDefinitionRow&) const = default;
};

// One row of `assistant_overlays`. `sort_order` must fit in 32 bits.
struct AssistantOverlayRow {
  std::string definition_id;
  bool enabled = false;
  std::int32_t sort_order = 0;
  std::optional<std::string> agent_backend_override;
  std::optional<std::int64_t> last_used_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantOverlayRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantOverlayRow&) const = default;
};

// One row of `assistant_preferences`; the id lists stay JSON text.
struct AssistantPreferenceRow {
  std::string definition_id;
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::string last_skill_ids;
  std::string last_disabled_builtin_skill_ids;
  std::string last_mcp_ids;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<AssistantPreferenceRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const AssistantPreferenceRow&) const = default;
};

MIRBEX_RECORD_DECL(AssistantRow);
MIRBEX_RECORD_DECL(AssistantOverrideRow);
MIRBEX_RECORD_DECL(AssistantDefinitionRow);
MIRBEX_RECORD_DECL(AssistantOverlayRow);
MIRBEX_RECORD_DECL(AssistantPreferenceRow);

}  // namespace mirbex::db
