// The stored status of a plugin, the status record clients see and the
// event published after every change.
#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "log.hpp"
#include "manager_parts.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/db/repository/channel.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::channel {

using api_types::channel::PluginStatusResponse;
using common::log_event;

boost::asio::awaitable<void> ChannelManager::update_plugin_error(std::string plugin_id,
                                                                 std::string error_text) {
  {
    std::lock_guard hold(plugins_mutex_);
    last_errors_[plugin_id] = error_text;
  }
  db::PluginStatusUpdate update;
  update.status = "error";
  std::expected<void, db::DbError> written;
  written = co_await repo_->update_plugin_status(plugin_id, std::move(update));
  if (!written) {
    log_event(*manager_logger(), spdlog::level::err, "failed to update plugin error status in DB",
              {{"plugin_id", plugin_id},
               {"db_error", written.error().to_string()},
               {"original_error", error_text}});
  }
}

PluginStatusResponse ChannelManager::row_to_status_response(const db::ChannelPluginRow& row,
                                                            std::optional<std::string> live) const {
  PluginStatusResponse r;
  r.plugin_id = row.id;
  r.type = row.type;
  r.name = row.name;
  r.enabled = row.enabled;
  r.status = live ? std::move(live) : row.status;
  r.last_connected = row.last_connected;
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  // A plugin whose connection gave up stays registered (its last error is
  // read from it) but is no longer connected.
  const auto running = find(row.id);
  const std::optional<std::string> refused = running ? running->replies_refused() : std::nullopt;
  r.connected = running && running->plugin->status() != PluginStatus::Error && !refused;
  r.has_token = !row.config.empty();
  r.active_users = 0;
  r.credential_unreadable = !row.config.empty() && !common::decrypt_string(row.config, key_).has_value();
  if (r.status == "error") {
    // The running plugin's own text first (a loop that gave up), else the
    // error that put it there.
    if (running && running->plugin->status() == PluginStatus::Error)
      r.last_error = running->plugin->last_error();
    // Then why the platform refuses its replies.
    if (!r.last_error) r.last_error = refused;
    if (!r.last_error) {
      std::lock_guard hold(plugins_mutex_);
      if (auto it = last_errors_.find(row.id); it != last_errors_.end()) r.last_error = it->second;
    }
  }
  return r;
}

boost::asio::awaitable<void> ChannelManager::broadcast_status_change(std::string plugin_id) {
  std::expected<std::optional<db::ChannelPluginRow>, db::DbError> row;
  row = co_await repo_->get_plugin(plugin_id);
  if (!row) {
    log_event(*manager_logger(), spdlog::level::warn, "failed to read plugin for status broadcast",
              {{"plugin_id", plugin_id}, {"error", row.error().to_string()}});
    co_return;
  }
  if (!row->has_value()) {
    log_event(*manager_logger(), spdlog::level::warn, "plugin not found for status broadcast",
              {{"plugin_id", plugin_id}});
    co_return;
  }
  api_types::channel::PluginStatusChangedPayload payload{
      plugin_id, row_to_status_response(**row, live_status(plugin_id))};
  Json data;
  try {
    data = common::record::write_json(payload);
  } catch (const std::exception& e) {
    log_event(*manager_logger(), spdlog::level::err, "failed to serialize status change payload",
              {{"error", e.what()}});
    co_return;
  }
  event_bus_->broadcast(api_types::WebSocketMessage::make(kPluginStatusChangedEvent, std::move(data)));
}

boost::asio::awaitable<ChannelResult<std::vector<PluginStatusResponse>>> ChannelManager::get_plugin_status() {
  std::expected<std::vector<db::ChannelPluginRow>, db::DbError> rows;
  rows = co_await repo_->get_all_plugins();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::vector<PluginStatusResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row_to_status_response(row, live_status(row.id)));
  co_return out;
}

}  // namespace mirbex::channel
