// The bridge's own messages to a chat (send_or_hold): sent at once, or
// held as a final is when the platform refuses them for now or the chat
// holds replies before them.
#include <spdlog/spdlog.h>

#include <utility>

#include "bridge/log.hpp"
#include "bridge/outbox_held.hpp"
#include "bridge/outbox_messages.hpp"
#include "bridge/outbox_pace.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/delivery_retry.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

boost::asio::awaitable<void> send_or_hold(std::shared_ptr<ChannelSender> sender, std::string plugin_id,
                                          std::string chat_id, UnifiedOutgoingMessage message,
                                          RetryPlan plan) {
  if (!plan.replies || !plan.outbox) {
    ChannelResult<std::string> sent;
    sent = co_await sender->send_message(std::move(plugin_id), std::move(chat_id), std::move(message));
    co_return;
  }
  // After what a run before left in the chat.
  co_await plan.replies->until_started();
  OpenReply reply{plugin_id, chat_id, std::string(), std::string(), true};
  reply.account_id = sender->account_of(plugin_id).value_or(std::string());
  auto place = plan.replies->pace().queue_in_chat(plugin_id, reply.account_id, chat_id);
  // Below the placeholders of the chat's held finals it lands in its place
  // anyway; behind a reply held to land as a new message it waits.
  const bool behind = !place->is_reached() && place->new_message_before();
  std::optional<ChannelError> refused;
  if (!behind) {
    UnifiedOutgoingMessage attempt = message;
    ChannelResult<std::string> sent;
    sent = co_await sender->send_message(plugin_id, chat_id, std::move(attempt));
    if (sent) {
      plan.replies->pace().answered(plugin_id);
      co_return;
    }
    if (!outbox_keeps(sent.error())) co_return;
    refused = sent.error();
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "chat answer not delivered yet, kept for the outbox",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", refused->display()}});
  } else {
    log_event(*stream_relay_logger(), spdlog::level::info,
              "chat answer waits behind the chat's held replies, kept for the outbox",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}});
  }
  reply.message = kept_message_text(message);
  std::uint64_t key = 0;
  key = co_await plan.replies->open(reply);
  UndeliveredReply item =
      held_in_chat(key, std::move(reply), std::move(message), std::move(place), behind, std::move(refused));
  item.delivered_line = "held chat answer delivered";
  item.given_up_line = "held chat answer given up";
  auto outbox = plan.outbox;
  outbox->spawn(deliver_undelivered(std::move(sender), std::move(item), std::move(plan)), "channel-outbox");
}

}  // namespace mirbex::channel::bridge
