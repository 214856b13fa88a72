#pragma once
// The Telegram bot: the token check, the long-poll task that turns updates
// into incoming messages (and button presses into actions and confirmation
// answers), and replies sent and edited through the Bot API.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "plugins/telegram/api.hpp"
#include "plugins/telegram/types.hpp"

namespace mirbex::channel::plugins::telegram {

inline constexpr std::size_t kMessageLimit = 4096;
// Telegram refuses a button whose callback data is longer.
inline constexpr std::size_t kCallbackDataLimit = 64;
// Before Telegram's reason when it refuses the bot token (a poll answered 401).
inline constexpr std::string_view kTokenRefused = "Telegram bot token refused: ";

// ---- conversion ----

// An optional sign and one or more decimal digits within 64 bits.
std::optional<std::int64_t> parse_decimal_id(std::string_view text);
// The same, as the "Invalid chat_id: <text>" configuration error.
ChannelResult<std::int64_t> parse_chat_id(std::string_view text);
// The text when it holds at most 4096 UTF-16 units (Telegram's count: an
// emoji is two), else its first 4093 and "...".
std::string truncate_text(std::string_view text);
// Telegram HTML whose shown text (tags take no room, an entity one
// character) holds at most 4096 UTF-16 units, unchanged; else cut after the
// last character that leaves room for "...", never inside a tag or an
// entity, the elements still open there closed in order: what Telegram's
// parser reads as balanced stays balanced.
std::string truncate_html(std::string_view html);
// The text of a message in `mode` cut to Telegram's limit.
std::string fit_text(std::string_view text, std::optional<ParseMode> mode);

// "<category>:<action>" or "<category>:<action>:k=v,k2=v2": the cards'
// button value (button_value.hpp).
std::string format_callback_data(const ActionButton& button);

struct ParsedCallback {
  std::string action;
  std::optional<std::map<std::string, std::string>> params;
  ActionCategory category = ActionCategory::System;

  bool operator==(const ParsedCallback&) const = default;
};
std::optional<ParsedCallback> parse_callback_data(std::string_view data);

// The inline keyboard of the message's buttons (none without button rows).
// A button whose callback data would pass Telegram's limit is left out with
// a warning; the others stay.
std::optional<ReplyMarkup> build_inline_markup(const UnifiedOutgoingMessage& message);
// The inline keyboard, else a reply keyboard of the keyboard rows' labels.
std::optional<ReplyMarkup> build_send_markup(const UnifiedOutgoingMessage& message);

UnifiedMessageContent extract_content(const TgMessage& message);
// "HTML", "MarkdownV2", "Markdown".
std::string_view telegram_parse_mode(ParseMode mode);
std::string display_name(const TgUser& user);
// None for a message without a sender.
std::optional<UnifiedIncomingMessage> message_to_incoming(const TgMessage& message);
UnifiedIncomingMessage callback_to_incoming(const TgCallbackQuery& query,
                                            const std::optional<ParsedCallback>& parsed);

// ---- the long poll ----

struct PollLoop {
  std::shared_ptr<const TelegramApi> api;
  IncomingSender incoming;
  ConfirmSender confirm;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;
  common::async::Backoff::Random jitter;  // empty: random
  // The plugin's status (failing while polls fail) and, told once when the
  // loop gives up on its own, the callback.
  std::shared_ptr<SharedState> shared;
  std::function<void(std::string)> connection_lost;
};

// Polls until `stop` is set or Telegram refused the token (at once, with its
// reason as the plugin's last error). Failed polls are tried again under the
// reconnect policy for as long as they fail, the plugin shown failing with
// the last reason meanwhile and running again at the first poll answered. A
// stop during a poll ends the poll (Telegram hands its updates out again,
// since no offset confirmed them) and the loop.
boost::asio::awaitable<void> poll_loop(PollLoop loop);

// One button press: the confirmation pair (a "system.confirm" with a call
// id), the incoming message, then the answer to Telegram.
boost::asio::awaitable<void> handle_callback_query(std::shared_ptr<const TelegramApi> api,
                                                   TgCallbackQuery query, IncomingSender incoming,
                                                   ConfirmSender confirm);

// ---- the plugin ----

class TelegramPlugin final : public ApiPlugin<const TelegramApi, PlatformDeps> {
 public:
  explicit TelegramPlugin(PlatformDeps deps);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  PluginType plugin_type() const override { return PluginType::Telegram; }

 private:
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;
};

}  // namespace mirbex::channel::plugins::telegram
