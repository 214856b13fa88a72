#pragma once
// Row of the cron_jobs table.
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

// One row of `cron_jobs`. Value sets and JSON columns stay text; `approved_by_device` has
// no field (the repository reads it through its own queries).
struct CronJobRow {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string schedule_kind;
  std::string schedule_value;
  std::optional<std::string> schedule_tz;
  std::optional<std::string> schedule_description;
  std::string payload_message;
  std::string execution_mode;
  std::optional<std::string> agent_config;
  std::optional<std::string> notify_target;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  std::string created_by;
  std::optional<std::string> skill_content;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<CronJobRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const CronJobRow&) const = default;
};

// One row of `cron_runs`: a scheduled run in flight, from before its prompt
// is sent until its outcome is written and its turn has ended.
struct CronRunRow {
  std::string message_id;
  std::string job_id;
  std::string conversation_id;
  std::optional<std::int64_t> due_at;
  std::optional<std::string> relay_source;
  std::optional<std::string> relay_chat;
  std::optional<std::string> applied_mode;
  std::optional<std::string> previous_mode;
  bool booked = false;
  bool ended = false;
  std::int64_t started_at = 0;

  static std::expected<CronRunRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const CronRunRow&) const = default;
};

}  // namespace mirbex::db
