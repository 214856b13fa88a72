#include "plugins/discord/plugin.hpp"

#include "plugins/discord/gateway.hpp"

namespace mirbex::channel::plugins::discord {
namespace {

namespace asio = boost::asio;

}  // namespace

std::string reply_text(const UnifiedOutgoingMessage& message) {
  // The text gives way to the labels: they are all the chat shows of the buttons.
  return text_with_button_labels(message.text.value_or(""), message.buttons, kMessageLimit,
                                 LengthUnit::Characters);
}

bool is_snowflake(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

DiscordPlugin::DiscordPlugin(PlatformDeps deps)
    : ApiPlugin({.tasks_name = "discord",
                 .loop_name = "discord-gateway",
                 .display_name = "Discord",
                 .logger = &discord_logger,
                 .not_initialized = ChannelError::invalid_config("Discord plugin not initialized")},
                std::move(deps)) {}

asio::awaitable<CheckResult> DiscordPlugin::check(PluginConfig config) {
  CheckResult out;
  const auto token = credential_field(config.credentials, "bot_token");
  if (!token) {
    out = std::unexpected(
        CheckRefusal{ChannelError::invalid_config("Missing Discord bot_token"), "Missing Discord bot_token"});
    co_return out;
  }
  if (!deps_.http) {
    const std::string text = "HTTP client init failed: no HTTP client";
    out = std::unexpected(CheckRefusal{ChannelError::connection_failed(text), text});
    co_return out;
  }
  auto api =
      std::make_shared<const DiscordApi>(deps_.http, deps_.hosts.get("discord_api"), *token, deps_.clock);
  ChannelResult<DiscordUser> me = std::unexpected(ChannelError::platform_api(""));
  me = co_await api->get_me();
  if (!me) {
    out = std::unexpected(CheckRefusal{me.error(), "Credential validation failed: " + me.error().display()});
    co_return out;
  }
  bot_user_id_ = me->id;
  bot_info_ = BotInfo{
      .bot_id = me->id, .bot_name = me->username.value_or("Discord Bot"), .bot_username = me->username};
  api_ = std::move(api);
  discord_logger()->info("Discord bot initialized bot={}", bot_info_->bot_name);
  co_return out;
}

asio::awaitable<void> DiscordPlugin::loop(PluginCallbacks callbacks,
                                          std::shared_ptr<common::async::Event> stop) {
  return gateway_loop(GatewayLoop{.bot_user_id = bot_user_id_,
                                  .api = api_,
                                  .incoming = std::move(callbacks.message_tx),
                                  .shared = shared(),
                                  .stop = std::move(stop),
                                  .clock = deps_.clock,
                                  .jitter = deps_.jitter,
                                  .connection_lost = std::move(callbacks.connection_lost)});
}

asio::awaitable<ChannelResult<std::string>> DiscordPlugin::send_message(std::string chat_id,
                                                                        UnifiedOutgoingMessage message) {
  ChannelResult<std::string> out;
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  const auto api = std::move(*found);
  if (!is_snowflake(chat_id)) {
    out = std::unexpected(ChannelError::invalid_config("Invalid chat_id: " + chat_id));
    co_return out;
  }
  std::string text = reply_text(message);
  ChannelResult<CreatedMessage> created = std::unexpected(ChannelError::platform_api(""));
  created = co_await api->create_message(std::move(chat_id), std::move(text));
  if (!created) {
    out = std::unexpected(created.error());
    co_return out;
  }
  out = created->id;
  co_return out;
}

asio::awaitable<ChannelResult<void>> DiscordPlugin::edit_message(std::string chat_id, std::string message_id,
                                                                 UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  const auto api = std::move(*found);
  if (!is_snowflake(chat_id) || !is_snowflake(message_id)) {
    out = std::unexpected(
        ChannelError::invalid_config("Invalid chat_id or message_id: " + chat_id + "/" + message_id));
    co_return out;
  }
  std::string text = reply_text(message);
  ChannelResult<CreatedMessage> edited = std::unexpected(ChannelError::platform_api(""));
  edited = co_await api->edit_message(std::move(chat_id), std::move(message_id), std::move(text));
  if (!edited) out = std::unexpected(edited.error());
  co_return out;
}

}  // namespace mirbex::channel::plugins::discord
