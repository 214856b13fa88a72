// Bringing the stored plugins back at a start, and bringing one plugin up
// (also for an enable): its steps under their limit, its registration and
// its stored status, each tried again while it may pass.
#include <spdlog/spdlog.h>

#include <utility>

#include "log.hpp"
#include "manager_parts.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel {

using common::log_event;

namespace {

// Whether a plugin that could not come up may come up later as it is: the
// store failed, the platform did not answer or was out, or a step ran over
// its limit. Refused credentials, unreadable configurations and missing
// implementations stay as they are until someone changes them.
bool may_come_up_later(const ChannelError& error) {
  return error.kind() == ChannelError::Kind::Database ||
         error.kind() == ChannelError::Kind::ConnectionFailed ||
         (is_transient(error) && !error.credential_refused());
}

}  // namespace

boost::asio::awaitable<ChannelResult<void>> ChannelManager::restore_plugins(PluginFactory factory) {
  ChannelResult<void> done;
  done = co_await restore_all_once(factory);
  // A store that cannot be read now may be readable later: the restore is
  // tried again then.
  if (!done && done.error().kind() == ChannelError::Kind::Database)
    tasks_.spawn(retry_restore_all(std::move(factory)), "channel-restore-retry");
  co_return done;
}

boost::asio::awaitable<void> ChannelManager::retry_restore_all(PluginFactory factory) {
  StoreRetry retry(retry_.clock, retry_.jitter);
  const StoreAttempt restore = [this, &factory, &retry]() -> boost::asio::awaitable<StoreTry> {
    ChannelResult<void> done;
    done = co_await restore_all_once(factory);
    if (done || done.error().kind() != ChannelError::Kind::Database) co_return StoreTry::Done;
    log_event(*manager_logger(), spdlog::level::warn, "stored plugins still unreadable, trying again",
              {{"error", done.error().display()}, {"tries", retry.failures()}});
    co_return StoreTry::Again;
  };
  const StoreWaits waits{.first_waits = true};
  (void)co_await retry_store(retry, restore, waits);
}

boost::asio::awaitable<void> ChannelManager::retry_restore(std::string plugin_id, PluginFactory factory,
                                                           bool store_failed) {
  // What the store refused waits as every try again of the store's does
  // (retry_store); what the platform refused or a step that ran over, as a
  // platform loop, inside the try.
  StoreRetry store_retry(retry_.clock, retry_.jitter);
  common::async::Backoff platform_backoff(plugins::kReconnectPolicy, retry_.jitter);
  unsigned tries = 0;
  bool platform_wait = !store_failed;
  const StoreAttempt restore = [&]() -> boost::asio::awaitable<StoreTry> {
    for (;;) {
      if (std::exchange(platform_wait, false)) co_await retry_.clock->sleep(platform_backoff.next());
      ++tries;
      ChannelResult<void> done;
      done = co_await restore_if_still_stored(plugin_id, factory);
      if (done) co_return StoreTry::Done;
      const std::string text = done.error().display();
      log_event(*manager_logger(), spdlog::level::warn, "plugin still not restored",
                {{"plugin_id", plugin_id}, {"error", text}, {"tries", tries}});
      co_await update_plugin_error(plugin_id, text);
      co_await broadcast_status_change(plugin_id);
      if (!may_come_up_later(done.error())) co_return StoreTry::Over;
      if (is_store_failure(done.error())) co_return StoreTry::Again;
      platform_wait = true;
    }
  };
  const StoreWaits waits{.first_waits = store_failed};
  (void)co_await retry_store(store_retry, restore, waits);
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::restore_all_once(const PluginFactory& factory) {
  std::expected<std::vector<db::ChannelPluginRow>, db::DbError> rows;
  rows = co_await repo_->get_all_plugins();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::vector<db::ChannelPluginRow> enabled;
  for (auto& row : *rows) {
    if (row.enabled) enabled.push_back(std::move(row));
  }
  if (enabled.empty()) {
    log_event(*manager_logger(), spdlog::level::debug, "no enabled plugins to restore", {});
    co_return ChannelResult<void>{};
  }
  log_event(*manager_logger(), spdlog::level::info, "restoring enabled plugins", {{"count", enabled.size()}});
  for (auto& row : enabled) {
    const std::string id = row.id;
    if (!plugin_type_from_str(row.type)) {
      log_event(*manager_logger(), spdlog::level::info,
                "skipping extension plugin runtime restore; metadata-only mode",
                {{"plugin_id", id}, {"plugin_type", row.type}});
      co_await broadcast_status_change(id);
      continue;
    }
    ChannelResult<void> done;
    done = co_await restore_if_still_stored(id, factory);
    if (done) continue;
    const std::string text = done.error().display();
    log_event(*manager_logger(), spdlog::level::warn, "failed to restore plugin, marking as error",
              {{"plugin_id", id}, {"error", text}});
    co_await update_plugin_error(id, text);
    co_await broadcast_status_change(id);
    if (may_come_up_later(done.error())) {
      tasks_.spawn(retry_restore(id, factory, is_store_failure(done.error())), "channel-restore-retry");
    }
  }
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::restore_single_plugin(db::ChannelPluginRow row,
                                                                                  PluginFactory factory) {
  Guard guard;
  guard = co_await id_locks_.lock(row.id);
  co_return co_await restore_locked(std::move(row), std::move(factory));
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::restore_if_still_stored(std::string plugin_id,
                                                                                    PluginFactory factory) {
  Guard guard;
  guard = co_await id_locks_.lock(plugin_id);
  // An enable that ran while the rows were read has started the plugin
  // already: a second instance would take its connection over (and what
  // the platform had handed to the first).
  if (find(plugin_id)) {
    log_event(*manager_logger(), spdlog::level::debug, "plugin running already, not restored",
              {{"plugin_id", plugin_id}});
    co_return ChannelResult<void>{};
  }
  std::expected<std::optional<db::ChannelPluginRow>, db::DbError> row;
  row = co_await repo_->get_plugin(plugin_id);
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  if (!row->has_value() || !(*row)->enabled) co_return ChannelResult<void>{};
  co_return co_await restore_locked(std::move(**row), std::move(factory));
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::restore_locked(db::ChannelPluginRow row,
                                                                           PluginFactory factory) {
  auto type = plugin_type_from_str(row.type);
  if (!type) co_return std::unexpected(ChannelError::invalid_plugin_type(row.type));
  auto opened = common::decrypt_string(row.config, key_);
  if (!opened) co_return std::unexpected(ChannelError::decryption_failed(opened.error().display()));
  auto config = common::record::read_text<PluginConfig>(*opened);
  if (!config) co_return std::unexpected(ChannelError::json(config.error().message));
  std::expected<void, BringUpError> up;
  up = co_await bring_up(row.id, *type, std::move(*config), factory);
  if (!up) co_return std::unexpected(std::move(up.error().error));
  log_event(*manager_logger(), spdlog::level::info, "plugin restored", {{"plugin_id", row.id}});
  co_await broadcast_status_change(row.id);
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<std::expected<void, ChannelManager::BringUpError>> ChannelManager::bring_up(
    const std::string& plugin_id, PluginType type, PluginConfig config, const PluginFactory& factory) {
  std::unique_ptr<ChannelPlugin> made = factory ? factory(type) : nullptr;
  if (!made) {
    std::string text = "No implementation for ";
    text += to_string(type);
    co_return std::unexpected(BringUpError{ChannelError::invalid_plugin_type(std::move(text)), false});
  }
  if (made->plugin_type() != type) {
    // A platform's row and the plugin it makes name one type.
    std::string text = "The implementation for ";
    text += to_string(type);
    text += " is a ";
    text += to_string(made->plugin_type());
    text += " plugin";
    co_return std::unexpected(BringUpError{ChannelError::invalid_plugin_type(std::move(text)), false});
  }
  auto entry = std::make_shared<Entry>();
  entry->plugin = std::move(made);
  entry->serial = next_serial_.fetch_add(1);
  ChannelResult<void> step;
  PluginCallbacks callbacks = callbacks_for(plugin_id, entry->serial);
  step = co_await manager_detail::within_limit(
      entry->plugin->initialize(std::move(config), std::move(callbacks)), "initialize", step_limit_);
  if (!step) co_return std::unexpected(BringUpError{std::move(step.error()), true});
  step = co_await manager_detail::within_limit(entry->plugin->start(), "start", step_limit_);
  if (!step) {
    // A start that failed half-way may have left a task behind.
    co_await stop_instance(plugin_id, entry);
    co_return std::unexpected(BringUpError{std::move(step.error()), true});
  }

  // Registered first: the stored status is a record of the instance, and a
  // store that fails to take it must not take the platform's messages off
  // with it (the write is tried again until it passes).
  std::shared_ptr<Entry> replaced;
  {
    std::lock_guard hold(plugins_mutex_);
    auto& slot = plugins_[plugin_id];
    replaced = std::move(slot);
    slot = entry;
    last_errors_.erase(plugin_id);
  }
  if (replaced) co_await stop_instance(plugin_id, std::move(replaced));
  std::expected<void, db::DbError> written;
  written = co_await write_running(plugin_id);
  if (!written) {
    log_event(*manager_logger(), spdlog::level::warn, "plugin running, its status not stored yet",
              {{"plugin_id", plugin_id}, {"error", written.error().to_string()}});
    tasks_.spawn(write_running_until_stored(plugin_id, entry->serial), "channel-status-write");
  }
  // Registered (new credentials among them): what waits for it goes now.
  announce_return(plugin_id);
  co_return std::expected<void, BringUpError>{};
}

boost::asio::awaitable<std::expected<void, db::DbError>> ChannelManager::write_running(
    const std::string& plugin_id) {
  db::PluginStatusUpdate update;
  update.status = "running";
  update.last_connected = common::now_ms();
  return repo_->update_plugin_status(plugin_id, std::move(update));
}

boost::asio::awaitable<void> ChannelManager::write_running_until_stored(std::string plugin_id,
                                                                        std::uint64_t serial) {
  StoreRetry retry(retry_.clock, retry_.jitter);
  const StoreAttempt write = [&]() -> boost::asio::awaitable<StoreTry> {
    // Under the id's lock: a disable meanwhile wrote its own status.
    Guard guard;
    guard = co_await id_locks_.lock(plugin_id);
    auto entry = find(plugin_id);
    if (!entry || entry->serial != serial) co_return StoreTry::Over;
    std::expected<void, db::DbError> written;
    written = co_await write_running(plugin_id);
    if (written) co_return StoreTry::Done;
    log_event(
        *manager_logger(), spdlog::level::warn, "plugin status still not stored",
        {{"plugin_id", plugin_id}, {"error", written.error().to_string()}, {"tries", retry.failures()}});
    co_return StoreTry::Again;
  };
  bool stored = false;
  const StoreWaits waits{.first_waits = true};
  stored = co_await retry_store(retry, write, waits);
  if (!stored) co_return;
  log_event(*manager_logger(), spdlog::level::info, "plugin status stored", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
}

}  // namespace mirbex::channel
