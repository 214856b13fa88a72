#include "plugins/slack/plugin.hpp"

#include "plugins/slack/socket.hpp"

namespace mirbex::channel::plugins::slack {
namespace {

namespace asio = boost::asio;

}  // namespace

std::string reply_text(const UnifiedOutgoingMessage& message) {
  const std::string text = truncate_message(message.text.value_or(""), kMessageLimit, LengthUnit::Characters);
  return append_button_labels(text, message.buttons);
}

SlackPlugin::SlackPlugin(PlatformDeps deps)
    : ApiPlugin({.tasks_name = "slack",
                 .loop_name = "slack-socket",
                 .display_name = "Slack",
                 .logger = &slack_logger,
                 .not_initialized = ChannelError::invalid_config("Slack plugin not initialized")},
                std::move(deps)) {}

asio::awaitable<CheckResult> SlackPlugin::check(PluginConfig config) {
  CheckResult out;
  const auto bot_token = credential_field(config.credentials, "bot_token");
  const auto app_token = credential_field(config.credentials, "app_token");
  if (!bot_token || !app_token) {
    const std::string text = bot_token ? "Missing Slack app_token" : "Missing Slack bot_token";
    out = std::unexpected(CheckRefusal{ChannelError::invalid_config(text), text});
    co_return out;
  }
  if (!deps_.http) {
    const std::string text = "HTTP client init failed: no HTTP client";
    out = std::unexpected(CheckRefusal{ChannelError::connection_failed(text), text});
    co_return out;
  }
  auto api =
      std::make_shared<const SlackApi>(deps_.http, deps_.hosts.get("slack_api"), *bot_token, *app_token);
  ChannelResult<AuthTestResponse> auth = std::unexpected(ChannelError::platform_api(""));
  auth = co_await api->auth_test();
  ChannelResult<std::string> socket_url = std::unexpected(ChannelError::platform_api(""));
  if (auth) socket_url = co_await api->connections_open();
  if (!auth || !socket_url) {
    const ChannelError error = !auth ? auth.error() : socket_url.error();
    out = std::unexpected(CheckRefusal{error, "Credential validation failed: " + error.display()});
    co_return out;
  }
  bot_user_id_ = auth->user_id.value_or("");
  bot_info_ = BotInfo{
      .bot_id = bot_user_id_, .bot_name = auth->user.value_or("Slack Bot"), .bot_username = auth->user};
  api_ = std::move(api);
  slack_logger()->info("Slack bot initialized bot={}", bot_info_->bot_name);
  co_return out;
}

asio::awaitable<void> SlackPlugin::loop(PluginCallbacks callbacks,
                                        std::shared_ptr<common::async::Event> stop) {
  return socket_loop(SocketLoop{.bot_user_id = bot_user_id_,
                                .api = api_,
                                .incoming = std::move(callbacks.message_tx),
                                .shared = shared(),
                                .stop = std::move(stop),
                                .clock = deps_.clock,
                                .jitter = deps_.jitter,
                                .connection_lost = std::move(callbacks.connection_lost)});
}

asio::awaitable<ChannelResult<std::string>> SlackPlugin::send_message(std::string chat_id,
                                                                      UnifiedOutgoingMessage message) {
  ChannelResult<std::string> out;
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  const auto api = std::move(*found);
  PostMessageBody body{.channel = std::move(chat_id), .text = reply_text(message)};
  std::string method = "chat.postMessage";
  std::string text = common::record::write_text(body);
  ChannelResult<MessageResponse> posted = std::unexpected(ChannelError::platform_api(""));
  posted = co_await api->message_call(std::move(method), std::move(text));
  if (!posted) {
    out = std::unexpected(posted.error());
  } else if (!posted->ts) {
    out = std::unexpected(ChannelError::platform_api("Slack chat.postMessage returned no ts"));
  } else {
    out = *posted->ts;
  }
  co_return out;
}

asio::awaitable<ChannelResult<void>> SlackPlugin::edit_message(std::string chat_id, std::string message_id,
                                                               UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  const auto api = std::move(*found);
  UpdateMessageBody body{
      .channel = std::move(chat_id), .text = reply_text(message), .ts = std::move(message_id)};
  std::string method = "chat.update";
  std::string text = common::record::write_text(body);
  ChannelResult<MessageResponse> updated = std::unexpected(ChannelError::platform_api(""));
  updated = co_await api->message_call(std::move(method), std::move(text));
  if (!updated) out = std::unexpected(updated.error());
  co_return out;
}

}  // namespace mirbex::channel::plugins::slack
