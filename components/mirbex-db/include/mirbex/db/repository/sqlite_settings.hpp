#pragma once
// ISettingsRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/settings.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// operation is one statement on the database executor; `update_settings` is
// one transaction of a read and a write.
class SqliteSettingsRepository final : public ISettingsRepository {
 public:
  explicit SqliteSettingsRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<SystemSettingsRow>> get_settings() const override;
  DbAwaitable<SystemSettingsRow> upsert_settings(std::string language, bool notification_enabled,
                                                 bool cron_notification_enabled, bool command_queue_enabled,
                                                 bool save_upload_to_workspace) const override;
  DbAwaitable<SystemSettingsRow> update_settings(SettingsChange change,
                                                 SystemSettingsRow defaults) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
