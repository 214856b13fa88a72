// The registry of running plugins: what is registered under an id, its
// live status, and the sends and edits that go through it.
#include "mirbex/channel/manager.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "log.hpp"
#include "manager_parts.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/async/backoff.hpp"

namespace mirbex::channel {

using common::log_event;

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
  // writes again itself, a call that never reached the platform, or a
  // refusal that will not pass (a message too long, a chat gone), tells
  // nothing of whether replies get through.
  if (refused != nullptr &&
      (refused->is_edit_pending() || refused->is_conversation_held() || refused->unreached() ||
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
