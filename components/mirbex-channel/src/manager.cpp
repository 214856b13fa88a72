#include "mirbex/channel/manager.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::channel {

using api_types::channel::PluginStatusResponse;
using common::log_event;

// A registered instance: the serial tells it from a later instance of the
// same id, the gate is held shared by every send and edit in flight on it.
struct ChannelManager::Entry {
  std::shared_ptr<ChannelPlugin> plugin;
  std::uint64_t serial = 0;
  common::async::WriteGate gate;

  // Why the platform refuses the plugin's replies right now; none while it
  // takes them.
  std::optional<std::string> replies_refused() const {
    std::lock_guard hold(delivery_mutex);
    return refused;
  }
  mutable std::mutex delivery_mutex;
  std::optional<std::string> refused;  // guarded by delivery_mutex
};

namespace {

// The plugin's position moved to an id of its own ("<plugin>.unreadable.<ms>").
boost::asio::awaitable<ChannelResult<void>> set_aside_cursor(
    std::shared_ptr<const db::IChannelRepository> repo, std::string plugin_id) {
  std::string aside = plugin_id + ".unreadable." + std::to_string(common::now_ms());
  std::expected<void, db::DbError> moved;
  moved = co_await repo->set_aside_platform_cursor(std::move(plugin_id), std::move(aside));
  if (!moved) co_return std::unexpected(ChannelError(std::move(moved.error())));
  co_return ChannelResult<void>{};
}

ChannelError step_overran(std::string_view step, std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0)
    return ChannelError::connection_failed(fmt::format("{} did not finish within {} s", step, ms / 1000));
  return ChannelError::connection_failed(fmt::format("{} did not finish within {} ms", step, ms));
}

// One plugin step under the step limit; the step is cancelled when it runs
// over.
template <class T>
boost::asio::awaitable<ChannelResult<T>> within_limit(boost::asio::awaitable<ChannelResult<T>> step,
                                                      std::string_view name,
                                                      std::chrono::steady_clock::duration limit) {
  std::optional<ChannelResult<T>> outcome;
  outcome = co_await common::async::result_within(nullptr, limit, std::move(step));
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(step_overran(name, limit));
}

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

std::string default_plugin_name(PluginType type) {
  const Platform* platform = find_platform(type);
  return platform != nullptr ? std::string(platform->bot_name) : std::string();
}

ChannelManager::ChannelManager(boost::asio::any_io_executor executor,
                               std::shared_ptr<const db::IChannelRepository> repo,
                               std::shared_ptr<realtime::EventBroadcaster> event_bus,
                               common::DataKey encryption_key, IncomingSender message_tx,
                               ConfirmSender confirm_tx, std::chrono::steady_clock::duration step_limit,
                               ManagerRetry retry)
    : repo_(std::move(repo)),
      event_bus_(std::move(event_bus)),
      key_(encryption_key),
      message_tx_(std::move(message_tx)),
      confirm_tx_(std::move(confirm_tx)),
      step_limit_(step_limit),
      retry_(std::move(retry)),
      tasks_(std::move(executor), "channel-manager") {
  if (!retry_.clock) retry_.clock = common::async::steady_clock_source();
}

ChannelManager::~ChannelManager() = default;

std::shared_ptr<ChannelManager::Entry> ChannelManager::find(const std::string& plugin_id) const {
  std::lock_guard hold(plugins_mutex_);
  auto it = plugins_.find(plugin_id);
  return it == plugins_.end() ? nullptr : it->second;
}

bool ChannelManager::is_registered(const std::string& plugin_id) const { return find(plugin_id) != nullptr; }

std::optional<std::string> ChannelManager::live_status(const std::string& plugin_id) const {
  auto entry = find(plugin_id);
  if (!entry) return std::nullopt;
  // A plugin whose replies the platform refuses is failing, whatever its
  // own connection says.
  if (entry->replies_refused()) return std::string(to_string(PluginStatus::Error));
  return std::string(to_string(entry->plugin->status()));
}

void ChannelManager::note_delivery(const std::string& plugin_id, const std::shared_ptr<Entry>& entry,
                                   const ChannelError* refused) {
  // (A plugin whose results are only writes tells it itself.)
  if (!entry->plugin->answers_in_results()) return;
  // Only what says something of the platform counts: an edit the plugin
  // writes again itself, or a refusal that will not pass (a message too
  // long, a chat gone), tells nothing of whether replies get through.
  if (refused != nullptr &&
      (refused->is_edit_pending() || refused->is_conversation_held() ||
       refused->kind() == ChannelError::Kind::PluginNotFound || !outbox_keeps(*refused)))
    return;
  bool was_refused = false;
  {
    std::lock_guard hold(entry->delivery_mutex);
    was_refused = entry->refused.has_value();
    if (refused != nullptr) {
      entry->refused = refused->display();
    } else {
      entry->refused.reset();
    }
  }
  const bool now_refused = refused != nullptr;
  if (was_refused == now_refused) return;
  // A replaced or stopped instance no longer speaks for the plugin.
  if (find(plugin_id) != entry) return;
  if (now_refused) {
    log_event(*manager_logger(), spdlog::level::warn, "plugin replies refused by the platform",
              {{"plugin_id", plugin_id}, {"error", refused->display()}});
  } else {
    log_event(*manager_logger(), spdlog::level::info, "plugin replies delivered again",
              {{"plugin_id", plugin_id}});
    announce_return(plugin_id);
  }
  tasks_.spawn(broadcast_status_change(plugin_id), "channel-status-event");
}

PluginCallbacks ChannelManager::callbacks_for(const std::string& plugin_id, std::uint64_t serial) {
  IntakeTell tell = [this, plugin_id](std::string chat_id, std::string text) {
    return tell_chat(plugin_id, std::move(chat_id), std::move(text));
  };
  PluginCallbacks callbacks{message_tx_.telling(std::move(tell)), confirm_tx_, nullptr};
  callbacks.connection_lost = [this, plugin_id, serial](std::string reason) {
    tasks_.spawn(handle_connection_lost(plugin_id, serial, std::move(reason)), "channel-connection-lost");
  };
  callbacks.working_again = [this, plugin_id, serial] {
    // A replaced or stopped instance no longer speaks for the plugin.
    auto entry = find(plugin_id);
    if (entry && entry->serial == serial) announce_return(plugin_id);
  };
  callbacks.cursor.load = [this, plugin_id] { return load_cursor(plugin_id); };
  callbacks.cursor.save = [this, plugin_id](std::string cursor) {
    return save_cursor(plugin_id, std::move(cursor));
  };
  callbacks.cursor.set_aside = [repo = repo_, plugin_id] { return set_aside_cursor(repo, plugin_id); };
  return callbacks;
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> ChannelManager::load_cursor(
    std::string plugin_id) {
  std::expected<std::optional<std::string>, db::DbError> kept;
  kept = co_await repo_->get_platform_cursor(std::move(plugin_id));
  if (!kept) co_return std::unexpected(ChannelError(std::move(kept.error())));
  co_return std::move(*kept);
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::save_cursor(std::string plugin_id,
                                                                        std::string cursor) {
  std::expected<void, db::DbError> written;
  written = co_await repo_->set_platform_cursor(std::move(plugin_id), std::move(cursor), common::now_ms());
  if (!written) co_return std::unexpected(ChannelError(std::move(written.error())));
  co_return ChannelResult<void>{};
}

std::shared_ptr<common::async::Event> ChannelManager::next_return(const std::string& plugin_id) {
  return returns_.next(plugin_id);
}

void ChannelManager::announce_return(const std::string& plugin_id) {
  if (!returns_.announce(plugin_id)) return;
  log_event(*manager_logger(), spdlog::level::info, "plugin can take replies again",
            {{"plugin_id", plugin_id}});
}

boost::asio::awaitable<void> ChannelManager::tell_chat(std::string plugin_id, std::string chat_id,
                                                       std::string text) {
  // Tried again as a reply is: the platform refusing it for a while (a
  // server error, a login it refused for now) does not leave the chat
  // untold.
  DeliveryRetry retry(retry_.jitter);
  for (;;) {
    UnifiedOutgoingMessage line;
    line.text = text;
    ChannelResult<std::string> sent;
    sent = co_await send_message(plugin_id, chat_id, std::move(line));
    if (sent) co_return;
    const auto wait = sent.error().credential_refused() ? retry.next_transient(sent.error().retry_after())
                                                        : retry.next(sent.error());
    if (!wait) {
      log_event(*manager_logger(), spdlog::level::warn, "chat not told its message waits to be kept",
                {{"plugin_id", plugin_id}, {"error", sent.error().display()}, {"tries", retry.failures()}});
      co_return;
    }
    co_await retry_.clock->sleep(*wait);
  }
}

boost::asio::awaitable<void> ChannelManager::handle_connection_lost(std::string plugin_id,
                                                                    std::uint64_t serial,
                                                                    std::string reason) {
  Guard guard;
  guard = co_await id_locks_.lock(plugin_id);
  auto entry = find(plugin_id);
  // A replaced or stopped instance no longer speaks for the plugin.
  if (!entry || entry->serial != serial) co_return;
  log_event(*manager_logger(), spdlog::level::warn, "plugin connection lost",
            {{"plugin_id", plugin_id}, {"error", reason}});
  co_await update_plugin_error(plugin_id, reason);
  co_await broadcast_status_change(plugin_id);
}

// ---- restore ----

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
  common::async::Backoff backoff(plugins::kReconnectPolicy, retry_.jitter);
  for (;;) {
    co_await retry_.clock->sleep(backoff.next());
    ChannelResult<void> done;
    done = co_await restore_all_once(factory);
    if (done || done.error().kind() != ChannelError::Kind::Database) co_return;
    log_event(*manager_logger(), spdlog::level::warn, "stored plugins still unreadable, trying again",
              {{"error", done.error().display()}, {"tries", backoff.failures()}});
  }
}

boost::asio::awaitable<void> ChannelManager::retry_restore(std::string plugin_id, PluginFactory factory) {
  common::async::Backoff backoff(plugins::kReconnectPolicy, retry_.jitter);
  for (;;) {
    co_await retry_.clock->sleep(backoff.next());
    ChannelResult<void> done;
    done = co_await restore_if_still_stored(plugin_id, factory);
    if (done) co_return;
    const std::string text = done.error().display();
    log_event(*manager_logger(), spdlog::level::warn, "plugin still not restored",
              {{"plugin_id", plugin_id}, {"error", text}, {"tries", backoff.failures()}});
    co_await update_plugin_error(plugin_id, text);
    co_await broadcast_status_change(plugin_id);
    if (!may_come_up_later(done.error())) co_return;
  }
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
    if (may_come_up_later(done.error())) tasks_.spawn(retry_restore(id, factory), "channel-restore-retry");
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
  step = co_await within_limit(entry->plugin->initialize(std::move(config), std::move(callbacks)),
                               "initialize", step_limit_);
  if (!step) co_return std::unexpected(BringUpError{std::move(step.error()), true});
  step = co_await within_limit(entry->plugin->start(), "start", step_limit_);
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
  common::async::Backoff backoff(plugins::kReconnectPolicy, retry_.jitter);
  for (;;) {
    co_await retry_.clock->sleep(backoff.next());
    {
      // Under the id's lock: a disable meanwhile wrote its own status.
      Guard guard;
      guard = co_await id_locks_.lock(plugin_id);
      auto entry = find(plugin_id);
      if (!entry || entry->serial != serial) co_return;
      std::expected<void, db::DbError> written;
      written = co_await write_running(plugin_id);
      if (!written) {
        log_event(*manager_logger(), spdlog::level::warn, "plugin status still not stored",
                  {{"plugin_id", plugin_id},
                   {"error", written.error().to_string()},
                   {"tries", backoff.failures()}});
        continue;
      }
    }
    log_event(*manager_logger(), spdlog::level::info, "plugin status stored", {{"plugin_id", plugin_id}});
    co_await broadcast_status_change(plugin_id);
    co_return;
  }
}

// ---- enable ----

boost::asio::awaitable<ChannelResult<ChannelManager::SavedConfig>> ChannelManager::saved_config(
    std::string plugin_id) {
  std::expected<std::optional<db::ChannelPluginRow>, db::DbError> row;
  row = co_await repo_->get_plugin(plugin_id);
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  if (!row->has_value() || (*row)->config.empty()) {
    co_return std::unexpected(ChannelError::invalid_config("no configuration has been saved for " +
                                                           plugin_id + "; enter its credentials first"));
  }
  auto opened = common::decrypt_string((*row)->config, key_);
  if (!opened) {
    co_return std::unexpected(ChannelError::decryption_failed("the saved credentials of " + plugin_id +
                                                              " can no longer be read; enter them again"));
  }
  auto config = common::record::read_text<PluginConfig>(*opened);
  if (!config) co_return std::unexpected(ChannelError::json(config.error().message));
  co_return SavedConfig{std::move(*config), std::move((*row)->config)};
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::enable_plugin(std::string plugin_id, Json config,
                                                                          PluginFactory factory) {
  auto type = plugin_type_from_str(plugin_id);
  if (!type) co_return std::unexpected(ChannelError::invalid_plugin_type(plugin_id));
  Guard guard;
  guard = co_await id_locks_.lock(plugin_id);

  PluginConfig chosen;
  std::string sealed;
  if (config.is_null() || (config.is_object() && config.empty())) {
    ChannelResult<SavedConfig> saved;
    saved = co_await saved_config(plugin_id);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    chosen = std::move(saved->config);
    sealed = std::move(saved->sealed);
  } else {
    auto read = common::record::read_json<PluginConfig>(config);
    if (!read)
      co_return std::unexpected(ChannelError::invalid_config("Invalid config: " + read.error().message));
    chosen = std::move(*read);
  }
  co_await stop_locked(plugin_id);
  if (sealed.empty()) {
    auto sealed_text = common::encrypt_string(common::record::write_text(chosen), key_);
    if (!sealed_text)
      co_return std::unexpected(ChannelError::encryption_failed(sealed_text.error().display()));
    sealed = std::move(*sealed_text);
  }
  const std::int64_t now = common::now_ms();
  db::ChannelPluginRow row{plugin_id,
                           std::string(to_string(*type)),
                           default_plugin_name(*type),
                           true,
                           std::move(sealed),
                           "created",
                           std::nullopt,
                           now,
                           now};
  std::expected<void, db::DbError> written;
  written = co_await repo_->upsert_plugin(std::move(row));
  if (!written) co_return std::unexpected(ChannelError(std::move(written.error())));

  std::expected<void, BringUpError> up;
  up = co_await bring_up(plugin_id, *type, std::move(chosen), factory);
  if (!up) {
    if (up.error().start_failed) {
      std::string text = up.error().error.display();
      co_await update_plugin_error(plugin_id, std::move(text));
      co_await broadcast_status_change(plugin_id);
    }
    co_return std::unexpected(std::move(up.error().error));
  }
  log_event(*manager_logger(), spdlog::level::info, "plugin enabled and started", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::enable_extension_plugin(std::string plugin_id,
                                                                                    std::string name,
                                                                                    PluginConfig config) {
  Guard guard;
  guard = co_await id_locks_.lock(plugin_id);
  co_await stop_locked(plugin_id);
  auto sealed = common::encrypt_string(common::record::write_text(config), key_);
  if (!sealed) co_return std::unexpected(ChannelError::encryption_failed(sealed.error().display()));
  const std::int64_t now = common::now_ms();
  std::expected<std::optional<db::ChannelPluginRow>, db::DbError> existing;
  existing = co_await repo_->get_plugin(plugin_id);
  if (!existing) co_return std::unexpected(ChannelError(std::move(existing.error())));
  std::optional<std::int64_t> last_connected;
  std::int64_t created_at = now;
  if (existing->has_value()) {
    last_connected = (*existing)->last_connected;
    created_at = (*existing)->created_at;
  }
  db::ChannelPluginRow row{plugin_id, plugin_id,      std::move(name), true, std::move(*sealed),
                           "stopped", last_connected, created_at,      now};
  std::expected<void, db::DbError> written;
  written = co_await repo_->upsert_plugin(std::move(row));
  if (!written) co_return std::unexpected(ChannelError(std::move(written.error())));
  log_event(*manager_logger(), spdlog::level::info, "extension plugin enabled (metadata-only mode)",
            {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> ChannelManager::test_plugin(
    std::string plugin_id, PluginConfig config, PluginFactory factory) {
  auto type = plugin_type_from_str(plugin_id);
  if (!type) co_return std::unexpected(ChannelError::invalid_plugin_type(plugin_id));
  std::unique_ptr<ChannelPlugin> plugin = factory ? factory(*type) : nullptr;
  if (!plugin) {
    std::string text = "No implementation for ";
    text += to_string(*type);
    co_return std::unexpected(ChannelError::invalid_plugin_type(std::move(text)));
  }
  // Queues of its own: nothing the test instance reports reaches the bridge.
  auto [message_tx, message_rx] = common::async::Channel<UnifiedIncomingMessage>::make(1);
  auto [confirm_tx, confirm_rx] = common::async::Channel<ConfirmPair>::make(1);
  PluginCallbacks callbacks{std::move(message_tx), std::move(confirm_tx), nullptr};
  ChannelResult<void> initialized;
  initialized = co_await within_limit(plugin->initialize(std::move(config), std::move(callbacks)),
                                      "initialize", step_limit_);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  std::optional<std::string> username;
  if (auto info = plugin->bot_info()) username = std::move(info->bot_username);
  log_event(*manager_logger(), spdlog::level::debug, "plugin credential test successful",
            {{"plugin_id", plugin_id}});
  co_return username;
}

// ---- stop and disable ----

boost::asio::awaitable<void> ChannelManager::stop_instance(const std::string& plugin_id,
                                                           std::shared_ptr<Entry> entry) {
  bool drained = false;
  const std::chrono::steady_clock::duration limit = kSendDrainLimit;
  drained = co_await entry->gate.drain_within(limit);
  if (!drained) {
    log_event(*manager_logger(), spdlog::level::warn, "sends still in flight, stopping plugin anyway",
              {{"plugin_id", plugin_id}});
  }
  ChannelResult<void> stopped;
  stopped = co_await entry->plugin->stop();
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

// ---- stored state and events ----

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

// ---- sending ----

boost::asio::awaitable<ChannelResult<std::string>> ChannelManager::send_message(
    std::string plugin_id, std::string chat_id, UnifiedOutgoingMessage message) {
  auto entry = find(plugin_id);
  if (!entry) co_return std::unexpected(ChannelError::plugin_not_found(plugin_id));
  common::async::WriteGate::SharedHold hold;
  hold = co_await entry->gate.lock_shared();
  // A removal between the look-up and the hold has already stopped waiting
  // for us: only an entry still registered may be used.
  if (find(plugin_id) != entry) co_return std::unexpected(ChannelError::plugin_not_found(plugin_id));
  ChannelResult<std::string> sent;
  sent = co_await entry->plugin->send_message(std::move(chat_id), std::move(message));
  note_delivery(plugin_id, entry, sent ? nullptr : &sent.error());
  co_return sent;
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::edit_message(std::string plugin_id,
                                                                         std::string chat_id,
                                                                         std::string message_id,
                                                                         UnifiedOutgoingMessage message) {
  auto entry = find(plugin_id);
  if (!entry) co_return std::unexpected(ChannelError::plugin_not_found(plugin_id));
  common::async::WriteGate::SharedHold hold;
  hold = co_await entry->gate.lock_shared();
  if (find(plugin_id) != entry) co_return std::unexpected(ChannelError::plugin_not_found(plugin_id));
  ChannelResult<void> edited;
  edited =
      co_await entry->plugin->edit_message(std::move(chat_id), std::move(message_id), std::move(message));
  note_delivery(plugin_id, entry, edited ? nullptr : &edited.error());
  co_return edited;
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::edit_settled(std::string plugin_id,
                                                                         std::string chat_id,
                                                                         std::string message_id) {
  auto entry = find(plugin_id);
  if (!entry) co_return std::unexpected(ChannelError::plugin_not_found(plugin_id));
  ChannelResult<void> settled;
  settled = co_await entry->plugin->edit_settled(std::move(chat_id), std::move(message_id));
  note_delivery(plugin_id, entry, settled ? nullptr : &settled.error());
  co_return settled;
}

}  // namespace mirbex::channel
