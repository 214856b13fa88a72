#pragma once
// Row of the remote_agents table.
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

// One row of `remote_agents`. The credential and the device keys are carried as stored
// (encrypted by the agent services).
struct RemoteAgentRow {
  std::string id;
  std::string name;
  std::string protocol;
  std::string url;
  std::string auth_type;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;
  std::optional<std::string> device_private_key;
  std::optional<std::string> device_token;
  std::string status;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<RemoteAgentRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const RemoteAgentRow&) const = default;
};

}  // namespace mirbex::db
