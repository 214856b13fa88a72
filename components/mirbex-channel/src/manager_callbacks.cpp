// What a running plugin calls back: the queues, its kept cursor, a chat
// told that its message waits, a lost connection, a return to service.
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "log.hpp"
#include "manager_parts.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel {

using common::log_event;

namespace {

// The account's position moved to an id of its own ("<plugin>.unreadable.<ms>").
boost::asio::awaitable<ChannelResult<void>> set_aside_cursor(
    std::shared_ptr<const db::IChannelRepository> repo, std::string plugin_id, std::string account) {
  std::string aside = plugin_id + ".unreadable." + std::to_string(common::now_ms());
  std::expected<void, db::DbError> moved;
  moved = co_await repo->set_aside_platform_cursor(std::move(plugin_id), std::move(account), std::move(aside));
  if (!moved) co_return std::unexpected(ChannelError(std::move(moved.error())));
  co_return ChannelResult<void>{};
}

}  // namespace

PluginCallbacks ChannelManager::callbacks_for(const std::string& plugin_id, std::uint64_t serial) {
  IntakeTell tell = [this, plugin_id](std::string chat_id, std::string text) {
    return tell_chat(plugin_id, std::move(chat_id), std::move(text));
  };
  // A message the platform delivered says it answers: what is held for it
  // goes now.
  // (At most once a second: a busy chat does not wake them at every line.)
  auto heard = [this, plugin_id, serial, last = std::make_shared<std::atomic<std::int64_t>>(0)] {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    auto before = last->load();
    if (now - before < 1000 || !last->compare_exchange_strong(before, now)) return;
    auto entry = find(plugin_id);
    if (entry && entry->serial == serial) announce_return(plugin_id);
  };
  PluginCallbacks callbacks{message_tx_.telling(std::move(tell)).hearing(std::move(heard)), confirm_tx_, nullptr};
  callbacks.connection_lost = [this, plugin_id, serial](std::string reason) {
    tasks_.spawn(handle_connection_lost(plugin_id, serial, std::move(reason)), "channel-connection-lost");
  };
  callbacks.working_again = [this, plugin_id, serial] {
    // A replaced or stopped instance no longer speaks for the plugin.
    auto entry = find(plugin_id);
    if (entry && entry->serial == serial) announce_return(plugin_id);
  };
  callbacks.cursor.load = [this, plugin_id](std::string account) {
    return load_cursor(plugin_id, std::move(account));
  };
  callbacks.cursor.save = [this, plugin_id](std::string account, std::string cursor) {
    return save_cursor(plugin_id, std::move(account), std::move(cursor));
  };
  callbacks.cursor.set_aside = [repo = repo_, plugin_id](std::string account) {
    return set_aside_cursor(repo, plugin_id, std::move(account));
  };
  return callbacks;
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> ChannelManager::load_cursor(
    std::string plugin_id, std::string account) {
  std::expected<std::optional<std::string>, db::DbError> kept;
  kept = co_await repo_->get_platform_cursor(std::move(plugin_id), std::move(account));
  if (!kept) co_return std::unexpected(ChannelError(std::move(kept.error())));
  co_return std::move(*kept);
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::save_cursor(std::string plugin_id,
                                                                        std::string account,
                                                                        std::string cursor) {
  std::expected<void, db::DbError> written;
  written = co_await repo_->set_platform_cursor(std::move(plugin_id), std::move(account), std::move(cursor),
                                                common::now_ms());
  if (!written) co_return std::unexpected(ChannelError(std::move(written.error())));
  co_return ChannelResult<void>{};
}

std::shared_ptr<common::async::Event> ChannelManager::next_return(const std::string& plugin_id) {
  return returns_.next(plugin_id);
}

std::optional<std::string> ChannelManager::account_of(const std::string& plugin_id) {
  auto entry = find(plugin_id);
  if (!entry) return std::nullopt;
  return entry->plugin->account();
}

bool ChannelManager::login_given_up(const std::string& plugin_id) {
  auto entry = find(plugin_id);
  return entry && entry->plugin->status() == PluginStatus::Error;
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

}  // namespace mirbex::channel
