#include "mirbex/db/models/system_settings.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<SystemSettingsRow, DbError> SystemSettingsRow::from_row(const Row& row) {
  SystemSettingsRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("language", r.language);
  read("notification_enabled", r.notification_enabled);
  read("cron_notification_enabled", r.cron_notification_enabled);
  read("command_queue_enabled", r.command_queue_enabled);
  read("save_upload_to_workspace", r.save_upload_to_workspace);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
