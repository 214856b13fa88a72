/*
 * Keeps the system settings as a single row with id 1, which is absent until the first write. Both
 * write paths end in write_settings, which inserts that row or overwrites it: upsert_settings
 * replaces all values in one statement, while update_settings merges a partial change into the
 * stored row inside a transaction. What the writers return is the row they wrote, not a second
 * read.
 */
#include "mirbex/db/repository/sqlite_settings.hpp"

#include "mirbex/common/timestamp.hpp"

namespace mirbex::db {

DbAwaitable<std::optional<SystemSettingsRow>> SqliteSettingsRepository::get_settings() const {
  auto work = [](Connection& c) {
    return c.fetch_optional("SELECT * FROM system_settings WHERE id = 1", &SystemSettingsRow::from_row);
  };
  // An empty optional means nothing has been saved yet; the choice of defaults is left to the
  // caller.
  co_return co_await db_.run(work);
}

namespace {

// Writes the whole row (id 1) as given.
std::expected<SystemSettingsRow, DbError> write_settings(Connection& c, const SystemSettingsRow& row) {
  auto written = c.execute(
      "INSERT INTO system_settings (id, language, notification_enabled, cron_notification_enabled, "
      "command_queue_enabled, save_upload_to_workspace, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET language = excluded.language, "
      "notification_enabled = excluded.notification_enabled, "
      "cron_notification_enabled = excluded.cron_notification_enabled, "
      "command_queue_enabled = excluded.command_queue_enabled, "
      "save_upload_to_workspace = excluded.save_upload_to_workspace, updated_at = excluded.updated_at",
      row.language, row.notification_enabled, row.cron_notification_enabled, row.command_queue_enabled,
      row.save_upload_to_workspace, row.updated_at);
  if (!written) return std::unexpected(std::move(written.error()));
  // Returned as passed in, so the caller must have set id to 1 beforehand for it to match the
  // table.
  return row;
}

}  // namespace

DbAwaitable<SystemSettingsRow> SqliteSettingsRepository::upsert_settings(
    std::string language, bool notification_enabled, bool cron_notification_enabled,
    bool command_queue_enabled, bool save_upload_to_workspace) const {
  // Every column gets a value here, so no earlier row has to be read and a plain run is enough.
  const SystemSettingsRow row{
      .id = 1,
      .language = std::move(language),
      .notification_enabled = notification_enabled,
      .cron_notification_enabled = cron_notification_enabled,
      .command_queue_enabled = command_queue_enabled,
      .save_upload_to_workspace = save_upload_to_workspace,
      .updated_at = common::now_ms(),
  };
  auto work = [&row](Connection& c) { return write_settings(c, row); };
  co_return co_await db_.run(work);
}

DbAwaitable<SystemSettingsRow> SqliteSettingsRepository::update_settings(SettingsChange change,
                                                                         SystemSettingsRow defaults) const {
  const std::int64_t now = common::now_ms();
  // Read, merge and write share one transaction, so a change made by another writer in between is
  // not overwritten with old values.
  auto work = [&](Connection& c) -> std::expected<SystemSettingsRow, DbError> {
    auto stored =
        c.fetch_optional("SELECT * FROM system_settings WHERE id = 1", &SystemSettingsRow::from_row);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The defaults count only while no row exists. After that the stored values fill whatever the
    // change leaves out.
    SystemSettingsRow row = *stored ? std::move(**stored) : std::move(defaults);
    if (change.language) row.language = std::move(*change.language);
    if (change.notification_enabled) row.notification_enabled = *change.notification_enabled;
    if (change.cron_notification_enabled) row.cron_notification_enabled = *change.cron_notification_enabled;
    if (change.command_queue_enabled) row.command_queue_enabled = *change.command_queue_enabled;
    if (change.save_upload_to_workspace) row.save_upload_to_workspace = *change.save_upload_to_workspace;
    // Set after the merge because defaults may carry another id or time.
    row.id = 1;
    row.updated_at = now;
    return write_settings(c, row);
  };
  co_return co_await db_.transaction(work);
}

}  // namespace mirbex::db
