/*
 * Reads and updates the system settings through the repository and turns rows into API responses.
 * The defaults of SystemSettingsResponse serve both when no row exists and as the fallback row
 * given to an update, so the two paths agree. Repository failures become Internal errors, while an
 * unsupported language is a BadRequest.
 */
#include "mirbex/system/settings.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

// Fields are matched by position, so the order here must follow the declaration of
// SystemSettingsResponse.
SystemSettingsResponse response_of(const db::SystemSettingsRow& row) {
  return SystemSettingsResponse{row.language, row.notification_enabled, row.cron_notification_enabled,
                                row.command_queue_enabled, row.save_upload_to_workspace};
}

db::SystemSettingsRow default_row() {
  const SystemSettingsResponse defaults;
  return db::SystemSettingsRow{1,
                               defaults.language,
                               defaults.notification_enabled,
                               defaults.cron_notification_enabled,
                               defaults.command_queue_enabled,
                               defaults.save_upload_to_workspace,
                               0};
}

}  // namespace

namespace settings {

SystemResult<> validate_language(std::string_view code) {
  if (api_types::system::is_supported_language(code)) return {};
  return std::unexpected(SystemError::BadRequest("Unsupported language code: '" + std::string(code) + "'"));
}

}  // namespace settings

asio::awaitable<SystemResult<SystemSettingsResponse>> SettingsService::get_settings() const {
  auto row = co_await repository_->get_settings();
  if (!row)
    co_return std::unexpected(SystemError::Internal("Failed to get settings: " + row.error().to_string()));
  // A missing row is not an error: the caller gets the defaults, and nothing is written.
  if (!*row) co_return SystemSettingsResponse{};
  co_return response_of(**row);
}

asio::awaitable<SystemResult<SystemSettingsResponse>> SettingsService::update_settings(
    UpdateSettingsRequest request) const {
  // Checked before the repository is reached, so a rejected language leaves the other settings in
  // the same request unapplied too.
  if (request.language) {
    if (auto valid = settings::validate_language(*request.language); !valid)
      co_return std::unexpected(std::move(valid.error()));
  }
  db::SettingsChange change{std::move(request.language), request.notification_enabled,
                            request.cron_notification_enabled, request.command_queue_enabled,
                            request.save_upload_to_workspace};
  // The default row goes along with each update, whether or not a row exists, because this method
  // does not look first.
  auto row = co_await repository_->update_settings(std::move(change), default_row());
  if (!row)
    co_return std::unexpected(SystemError::Internal("Failed to update settings: " + row.error().to_string()));
  co_return response_of(*row);
}

}  // namespace mirbex::system
