#pragma once
// Rows of the remote-control tunnel tables: tunnel_endpoint, tunnel_devices, tunnel_audit
// and tunnel_workspaces (tunnel_idem has no row record).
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

// The row of `tunnel_endpoint` without its `id`; `static_key_enc` stays encrypted.
struct TunnelEndpointRow {
  bool enabled = false;
  std::string static_key_enc;
  std::string desktop_name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TunnelEndpointRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TunnelEndpointRow&) const = default;
};

// One row of `tunnel_devices` (without `lang`, which the repository reads by itself).
// Log it only through `to_log_text`, which leaves out the key, name,
// platform and push registration.
struct TunnelDeviceRow {
  std::string device_id;
  std::string public_key;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string status;
  bool in_roster = false;
  std::optional<std::string> push_provider;
  std::optional<std::string> push_token;
  std::optional<std::string> push_env;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_active_at;
  std::int64_t status_changed_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> removed_by;
  std::optional<std::int64_t> removed_at;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TunnelDeviceRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TunnelDeviceRow&) const = default;
};

// One row of `tunnel_audit`.
struct TunnelAuditRow {
  std::int64_t id = 0;
  std::int64_t at_ms = 0;
  std::string device_ref;
  std::string method;
  std::string access;
  std::string outcome;
  std::optional<std::string> session_id;
  std::optional<std::string> object_id;
  std::optional<std::string> flag;
  std::optional<std::string> path;
  std::optional<std::string> create_assistant_id;
  std::optional<std::string> create_workspace_id;
  std::optional<std::string> create_model_id;
  std::optional<std::string> always_scope;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TunnelAuditRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TunnelAuditRow&) const = default;
};

// One row of `tunnel_workspaces`.
struct TunnelWorkspaceRow {
  std::string id;
  std::string real_path;
  std::int64_t position = 0;
  std::int64_t created_at = 0;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  static std::expected<TunnelWorkspaceRow, DbError> from_row(const Row& row);
  static const RowColumns& columns();
  std::expected<void, DbError> bind_columns(Statement& st, int first = 1) const;

  bool operator==(const TunnelWorkspaceRow&) const = default;
};

// The log form of a device row, the only form in which one may be logged:
//   TunnelDeviceRow { device_id: "abcdefgh", status: "active", in_roster: true, has_push: true,
//   created_at: 1, last_active_at: None, status_changed_at: 2, .. }
// `device_id` is cut to its first 8 characters; the public key, name, platform, app version,
// push registration, `updated_at` and the removal fields never appear.
std::string to_log_text(const TunnelDeviceRow& device);

}  // namespace mirbex::db
