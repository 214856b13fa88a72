#pragma once
// The one row of system-wide settings (`system_settings`, id 1): the interface
// language and four switches.
//
// Nothing seeds the row: a new database has none until the first upsert, and
// a missing row is reported as nothing, without defaults. Every operation
// fails with DbError::Query when the database or the decoding of the row
// fails.

#include <optional>
#include <string>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/system_settings.hpp"

namespace mirbex::db {

// The fields an update changes; none keeps the stored value.
struct SettingsChange {
  std::optional<std::string> language;
  std::optional<bool> notification_enabled;
  std::optional<bool> cron_notification_enabled;
  std::optional<bool> command_queue_enabled;
  std::optional<bool> save_upload_to_workspace;
};

class ISettingsRepository {
 public:
  virtual ~ISettingsRepository() = default;

  virtual DbAwaitable<std::optional<SystemSettingsRow>> get_settings() const = 0;
  // Writes the whole row (there is no update of single fields) and returns it
  // as written, without reading it back: id 1, the given values, `updated_at`
  // now. Of two concurrent upserts the later wins, with every column.
  virtual DbAwaitable<SystemSettingsRow> upsert_settings(std::string language, bool notification_enabled,
                                                         bool cron_notification_enabled,
                                                         bool command_queue_enabled,
                                                         bool save_upload_to_workspace) const = 0;
  // Reads the row (`defaults` when there is none), replaces the fields that
  // `change` holds and writes the whole row with `updated_at` now, all in one
  // transaction: two updates at once take turns, and neither loses the
  // other's fields. Returns the row as written.
  virtual DbAwaitable<SystemSettingsRow> update_settings(SettingsChange change,
                                                         SystemSettingsRow defaults) const = 0;
};

}  // namespace mirbex::db
