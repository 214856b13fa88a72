#include "mirbex/db/repository/sqlite_settings.hpp"

#include "mirbex/common/timestamp.hpp"

namespace mirbex::db {

DbAwaitable<std::optional<SystemSettingsRow>> SqliteSettingsRepository::get_settings() const {
  auto work = [](Connection& c) {
    return c.fetch_optional("SELECT * FROM system_settings WHERE id = 1", &SystemSettingsRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<SystemSettingsRow> SqliteSettingsRepository::upsert_settings(
    std::string language, bool notification_enabled, bool cron_notification_enabled,
    bool command_queue_enabled, bool save_upload_to_workspace) const {
  const SystemSettingsRow row{
      .id = 1,
      .language = std::move(language),
      .notification_enabled = notification_enabled,
      .cron_notification_enabled = cron_notification_enabled,
      .command_queue_enabled = command_queue_enabled,
      .save_upload_to_workspace = save_upload_to_workspace,
      .updated_at = common::now_ms(),
  };
  auto work = [&row](Connection& c) -> std::expected<SystemSettingsRow, DbError> {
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
    return row;
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
