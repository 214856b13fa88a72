#include "plugins/telegram/plugin.hpp"

#include <utility>
#include <vector>

#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::channel::plugins::telegram {
namespace {

namespace asio = boost::asio;
using common::async::Backoff;

struct PollResult {
  ChannelResult<std::vector<TgUpdate>> updates = std::vector<TgUpdate>{};
};

asio::awaitable<void> poll_into(std::shared_ptr<const TelegramApi> api, std::optional<std::int64_t> offset,
                                std::shared_ptr<PollResult> out) {
  out->updates = co_await api->get_updates(offset, kPollTimeoutSeconds);
}

std::optional<std::string> param(const std::optional<std::map<std::string, std::string>>& params,
                                 const std::string& key) {
  if (!params) return std::nullopt;
  auto it = params->find(key);
  if (it == params->end()) return std::nullopt;
  return it->second;
}

}  // namespace

asio::awaitable<void> handle_callback_query(std::shared_ptr<const TelegramApi> api, TgCallbackQuery query,
                                            IncomingSender incoming, ConfirmSender confirm) {
  const std::string data = query.data.value_or("");
  const std::optional<ParsedCallback> parsed = parse_callback_data(data);
  if (parsed && parsed->action == "system.confirm" && parsed->params) {
    const std::string call_id = param(parsed->params, "callId").value_or("");
    if (!call_id.empty()) {
      ConfirmPair pair{call_id, param(parsed->params, "value").value_or("")};
      co_await confirm.send(std::move(pair));
    }
  }
  UnifiedIncomingMessage message = callback_to_incoming(query, parsed);
  co_await incoming.send(std::move(message));
  ChannelResult<void> answered;
  answered = co_await api->answer_callback_query(query.id);
  (void)answered;
}

asio::awaitable<void> poll_loop(PollLoop loop) {
  std::optional<std::int64_t> offset;
  Backoff backoff(kReconnectPolicy, loop.jitter);
  std::optional<std::string> gave_up;  // why the loop ended on its own
  for (;;) {
    if (loop.stop->is_set()) {
      telegram_logger()->debug("Telegram poll loop received shutdown signal");
      break;
    }
    auto result = std::make_shared<PollResult>();
    auto polling = poll_into(loop.api, offset, result);
    (void)co_await common::async::unless_stopped(std::move(polling), loop.stop);
    if (loop.stop->is_set()) {
      telegram_logger()->debug("Telegram poll loop received shutdown signal");
      break;
    }
    if (result->updates) {
      backoff.reset();
      if (loop.shared) loop.shared->set_working();
      // The poll's messages are kept together before the next poll's offset
      // tells Telegram they arrived (a button press waits for those before
      // it); false when one was not (the intake stopped first): no later
      // offset may confirm it then.
      std::vector<UnifiedIncomingMessage> taken;
      bool kept = true;
      for (auto& update : *result->updates) {
        offset = update.update_id + 1;
        if (update.callback_query) {
          kept = co_await loop.incoming.keep_all(std::exchange(taken, std::vector<UnifiedIncomingMessage>()));
          if (!kept) break;
          co_await handle_callback_query(loop.api, std::move(*update.callback_query), loop.incoming,
                                         loop.confirm);
        } else if (update.message) {
          auto message = message_to_incoming(*update.message);
          if (message) taken.push_back(std::move(*message));
        }
      }
      if (kept) kept = co_await loop.incoming.keep_all(std::move(taken));
      if (kept) continue;
      // Not kept and never confirmed: Telegram delivers it to the next run.
      telegram_logger()->warn("Telegram poll loop ends with messages not kept");
      break;
    }
    const auto delay = backoff.next();
    telegram_logger()->warn("Telegram poll error error={} consecutive_errors={}",
                            result->updates.error().display(), backoff.failures());
    if (result->updates.error().credential_refused()) {
      // No later poll passes with this token: the loop ends now, saying why.
      gave_up = std::string(kTokenRefused) + result->updates.error().text();
      telegram_logger()->error("Telegram refused the bot token, stopping poll loop error={}",
                               result->updates.error().display());
      break;
    }
    // Telegram may be out for long: the loop polls on at the longest wait.
    // (A poll that never reached it, no connection free, says nothing of it.)
    if (loop.shared && !result->updates.error().unreached())
      loop.shared->set_failing(result->updates.error().display());
    (void)co_await common::async::sleep_or_stop(loop.clock, delay, loop.stop);
    if (loop.stop->is_set()) {
      telegram_logger()->debug("Telegram poll loop shutdown during backoff");
      break;
    }
  }
  if (gave_up) {
    // A bot that no longer polls must not be shown running.
    if (loop.shared) loop.shared->set_fatal(*gave_up);
    if (loop.connection_lost) loop.connection_lost(*gave_up);
  }
  telegram_logger()->debug("Telegram poll loop exited");
}

TelegramPlugin::TelegramPlugin(PlatformDeps deps)
    : ApiPlugin({.tasks_name = "telegram",
                 .loop_name = "telegram-poll",
                 .display_name = "Telegram",
                 .logger = &telegram_logger,
                 .not_initialized = ChannelError::platform_api("Telegram plugin not initialized")},
                std::move(deps)) {}

asio::awaitable<CheckResult> TelegramPlugin::check(PluginConfig config) {
  CheckResult out;
  const auto& token = config.credentials.token;
  if (!token || token->empty()) {
    const std::string text = "Missing Telegram bot token";
    out = std::unexpected(CheckRefusal{ChannelError::invalid_config(text), text});
    co_return out;
  }
  if (!deps_.http) {
    const std::string text = "HTTP client init failed: no HTTP client";
    out = std::unexpected(CheckRefusal{ChannelError::connection_failed(text), text});
    co_return out;
  }
  auto api = std::make_shared<const TelegramApi>(deps_.http, deps_.hosts.get("telegram_api"), *token);
  ChannelResult<TgUser> me;
  me = co_await api->get_me();
  if (!me) {
    out = std::unexpected(CheckRefusal{me.error(), "Token validation failed: " + me.error().display()});
    co_return out;
  }
  bot_info_ =
      BotInfo{.bot_id = std::to_string(me->id), .bot_name = me->first_name, .bot_username = me->username};
  telegram_logger()->info("Telegram bot initialized bot_id={} bot_username={}", bot_info_->bot_id,
                          me->username.value_or("(none)"));
  api_ = std::move(api);
  co_return out;
}

asio::awaitable<void> TelegramPlugin::loop(PluginCallbacks callbacks,
                                           std::shared_ptr<common::async::Event> stop) {
  return poll_loop(PollLoop{.api = api_,
                            .incoming = std::move(callbacks.message_tx),
                            .confirm = std::move(callbacks.confirm_tx),
                            .stop = std::move(stop),
                            .clock = deps_.clock,
                            .jitter = deps_.jitter,
                            .shared = shared(),
                            .connection_lost = std::move(callbacks.connection_lost)});
}

asio::awaitable<ChannelResult<std::string>> TelegramPlugin::send_message(std::string chat_id,
                                                                         UnifiedOutgoingMessage message) {
  ChannelResult<std::string> out;
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  const auto api = std::move(*found);
  auto chat = parse_chat_id(chat_id);
  if (!chat) {
    out = std::unexpected(chat.error());
    co_return out;
  }
  SendMessageRequest request;
  request.chat_id = *chat;
  request.text = fit_text(message.text.value_or(""), message.parse_mode);
  if (message.parse_mode) request.parse_mode = std::string(telegram_parse_mode(*message.parse_mode));
  request.reply_markup = build_send_markup(message);
  if (message.reply_to) request.reply_to_message_id = parse_decimal_id(*message.reply_to);
  request.disable_notification = message.silent;
  ChannelResult<TgMessage> sent;
  sent = co_await api->send_message(std::move(request));
  if (!sent) {
    out = std::unexpected(sent.error());
    co_return out;
  }
  out = std::to_string(sent->message_id);
  co_return out;
}

asio::awaitable<ChannelResult<void>> TelegramPlugin::edit_message(std::string chat_id, std::string message_id,
                                                                  UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  const auto api = std::move(*found);
  auto chat = parse_chat_id(chat_id);
  if (!chat) {
    out = std::unexpected(chat.error());
    co_return out;
  }
  auto id = parse_decimal_id(message_id);
  if (!id) {
    out = std::unexpected(ChannelError::invalid_config("Invalid message_id: " + message_id));
    co_return out;
  }
  EditMessageTextRequest request;
  request.chat_id = *chat;
  request.message_id = *id;
  request.text = fit_text(message.text.value_or(""), message.parse_mode);
  if (message.parse_mode) request.parse_mode = std::string(telegram_parse_mode(*message.parse_mode));
  request.reply_markup = build_inline_markup(message);
  out = co_await api->edit_message_text(std::move(request));
  co_return out;
}

}  // namespace mirbex::channel::plugins::telegram
