// Stopping a plugin (after the sends in flight on it), disabling it, and
// the stop of every plugin and of the manager's own tasks.
#include <spdlog/spdlog.h>

#include <map>
#include <utility>
#include <vector>

#include "log.hpp"
#include "manager_parts.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel {

using common::log_event;

boost::asio::awaitable<void> ChannelManager::stop_instance(const std::string& plugin_id,
                                                           std::shared_ptr<Entry> entry) {
  bool drained = false;
  const std::chrono::steady_clock::duration limit = kSendDrainLimit;
  drained = co_await entry->gate.drain_within(limit);
  if (!drained) {
    log_event(*manager_logger(), spdlog::level::warn, "sends still in flight, stopping plugin anyway",
              {{"plugin_id", plugin_id}});
  }
  const std::shared_ptr<ChannelPlugin> plugin = entry->plugin;
  ChannelResult<void> stopped;
  stopped = co_await plugin->stop();
  if (!stopped) {
    log_event(*manager_logger(), spdlog::level::warn, "error stopping plugin",
              {{"plugin_id", plugin_id}, {"error", stopped.error().display()}});
  }
  log_event(*manager_logger(), spdlog::level::debug, "plugin stopped", {{"plugin_id", plugin_id}});
}

boost::asio::awaitable<void> ChannelManager::stop_locked(const std::string& plugin_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard hold(plugins_mutex_);
    auto it = plugins_.find(plugin_id);
    if (it == plugins_.end()) co_return;
    entry = std::move(it->second);
    plugins_.erase(it);
  }
  co_await stop_instance(plugin_id, std::move(entry));
}

boost::asio::awaitable<void> ChannelManager::stop_plugin(std::string plugin_id) {
  Guard guard;
  guard = co_await id_locks_.lock(plugin_id);
  co_await stop_locked(plugin_id);
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::disable_plugin(std::string plugin_id) {
  Guard guard;
  guard = co_await id_locks_.lock(plugin_id);
  co_await stop_locked(plugin_id);
  db::PluginStatusUpdate update;
  update.status = "stopped";
  update.enabled = false;
  std::expected<void, db::DbError> written;
  written = co_await repo_->update_plugin_status(plugin_id, std::move(update));
  if (!written) co_return std::unexpected(ChannelError(std::move(written.error())));
  log_event(*manager_logger(), spdlog::level::info, "plugin disabled", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<void>{};
}

void ChannelManager::stopping(std::chrono::steady_clock::duration within) {
  std::vector<std::shared_ptr<ChannelPlugin>> told;
  {
    std::lock_guard hold(plugins_mutex_);
    for (const auto& [id, entry] : plugins_) told.push_back(entry->plugin);
  }
  for (const auto& plugin : told) plugin->stopping(within);
}

boost::asio::awaitable<void> ChannelManager::stop_all() {
  // The manager's own tasks first: a retry must not bring a plugin up
  // behind the stop.
  std::vector<std::string> left;
  const std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
  left = co_await tasks_.shutdown(limit);
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> all;
  {
    std::lock_guard hold(plugins_mutex_);
    all.swap(plugins_);
  }
  for (auto& [id, entry] : all) co_await stop_instance(id, std::move(entry));
}

}  // namespace mirbex::channel
