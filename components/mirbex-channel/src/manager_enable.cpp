// Enabling a plugin (with new or saved credentials), an extension's
// metadata-only plugin, and a credential test.
#include <spdlog/spdlog.h>

#include <utility>

#include "log.hpp"
#include "manager_parts.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel {

using common::log_event;

namespace {

// The bounds of a configuration a request gives: every credential (named,
// or a text under another key) a key's (16384 bytes), the webhook address
// an address's (8192 bytes), none with a NUL. The texts name the field and
// its limit, never the value.
std::optional<ChannelError> config_fault(const PluginConfig& config) {
  namespace bounds = common::bounds;
  const auto& c = config.credentials;
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {
      {"token", &c.token},
      {"app_id", &c.app_id},
      {"app_secret", &c.app_secret},
      {"encrypt_key", &c.encrypt_key},
      {"verification_token", &c.verification_token},
      {"client_id", &c.client_id},
      {"client_secret", &c.client_secret},
      {"account_id", &c.account_id},
      {"bot_token", &c.bot_token},
      {"bot_id", &c.bot_id},
      {"secret", &c.secret},
      {"app_token", &c.app_token},
  };
  bounds::Verdict fault;
  for (const auto& [name, value] : named) {
    if (!fault && *value) fault = bounds::bounded_key("credentials." + std::string(name), **value);
  }
  for (const auto& [name, value] : c.extra) {
    if (fault) break;
    if (!value.is_string()) continue;
    if (auto named_fault = bounds::bounded_name("a credential's name", name)) {
      fault = bounds::Fault{"credentials", std::move(named_fault->text)};
    } else {
      fault = bounds::bounded_key("credentials." + name, value.get_ref<const std::string&>());
    }
  }
  if (!fault && config.config && config.config->webhook_url) {
    fault = bounds::bounded("config.webhook_url", *config.config->webhook_url, bounds::kMaxUrlBytes,
                            bounds::Unit::Bytes);
  }
  if (!fault) return std::nullopt;
  return ChannelError::invalid_field(std::move(fault->field), std::move(fault->text));
}

}  // namespace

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
    if (auto fault = config_fault(*read)) co_return std::unexpected(std::move(*fault));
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
  if (auto fault = config_fault(config)) co_return std::unexpected(std::move(*fault));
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
  initialized = co_await manager_detail::within_limit(
      plugin->initialize(std::move(config), std::move(callbacks)), "initialize", step_limit_);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  std::optional<std::string> username;
  if (auto info = plugin->bot_info()) username = std::move(info->bot_username);
  log_event(*manager_logger(), spdlog::level::debug, "plugin credential test successful",
            {{"plugin_id", plugin_id}});
  co_return username;
}

}  // namespace mirbex::channel
