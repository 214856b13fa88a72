/*
 * Gives SystemSettingsRow its column table, in which updated_at is the one time column, with no
 * created_at beside it.
 */
#include "mirbex/db/models/system_settings.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(SystemSettingsRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(language), MIRBEX_COLUMN(notification_enabled),
           MIRBEX_COLUMN(cron_notification_enabled), MIRBEX_COLUMN(command_queue_enabled),
           MIRBEX_COLUMN(save_upload_to_workspace), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
