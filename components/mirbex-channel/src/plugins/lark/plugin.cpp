#include "plugins/lark/plugin.hpp"

#include "lark_log.hpp"
#include "lark_loop.hpp"

namespace mirbex::channel::plugins::lark {

namespace {

std::string lark_card_of(const UnifiedOutgoingMessage& message) {
  const auto text = truncate_message(message.text.value_or(""), kLarkMessageLimit, LengthUnit::Characters);
  return build_interactive_card(text, message.buttons);
}

}  // namespace

LarkPlugin::LarkPlugin(LarkPluginDeps deps)
    : ApiPlugin({.tasks_name = "lark",
                 .loop_name = "lark-ws",
                 .display_name = "Lark",
                 .logger = &lark_plugin_logger,
                 .not_initialized = ChannelError::connection_failed("Plugin not initialized"),
                 .not_initialized_is_error = true,
                 .fresh_state_after_fatal = true},
                std::move(deps)) {}

boost::asio::awaitable<CheckResult> LarkPlugin::check(PluginConfig config) {
  const auto app_id = credential_field(config.credentials, "app_id");
  const auto app_secret = credential_field(config.credentials, "app_secret");
  auto refuse = [](ChannelError error, std::string last) {
    return std::unexpected(CheckRefusal{std::move(error), std::move(last)});
  };
  if (!app_id) co_return refuse(ChannelError::invalid_config("Missing Lark app_id"), "Missing Lark app_id");
  if (!app_secret)
    co_return refuse(ChannelError::invalid_config("Missing Lark app_secret"), "Missing Lark app_secret");
  if (!deps_.http_client) {
    co_return refuse(ChannelError::connection_failed("HTTP client init failed: no HTTP client"),
                     "HTTP client init failed: no HTTP client");
  }
  auto api = std::make_shared<LarkApi>(deps_.http_client, deps_.host, *app_id, *app_secret, deps_.clock);
  ChannelResult<BotInfoData> bot;
  bot = co_await api->get_bot_info();
  if (!bot) {
    auto error = bot.error();
    co_return refuse(std::move(error), "Credential validation failed: " + bot.error().display());
  }
  bot_info_ = BotInfo{bot->open_id, bot->app_name, std::nullopt};
  lark_plugin_logger()->info("Lark bot initialized bot_name={} bot_id={}", bot->app_name, bot->open_id);
  api_ = std::move(api);
  co_return CheckResult{};
}

boost::asio::awaitable<void> LarkPlugin::loop(PluginCallbacks callbacks,
                                              std::shared_ptr<common::async::Event> stop) {
  auto loop = std::make_shared<LarkLoop>();
  loop->api = api_;
  loop->callbacks = std::move(callbacks);
  loop->stop = std::move(stop);
  loop->clock = deps_.clock;
  loop->jitter = deps_.jitter;
  loop->state = shared();
  loop->connect_timeout = deps_.connect_timeout;
  loop->handshake_timeout = deps_.handshake_timeout;
  return ws_loop(std::move(loop));
}

boost::asio::awaitable<ChannelResult<std::string>> LarkPlugin::send_message(std::string chat_id,
                                                                            UnifiedOutgoingMessage message) {
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  auto api = std::move(*found);
  auto card = lark_card_of(message);
  co_return co_await api->send_card(std::move(chat_id), std::move(card));
}

boost::asio::awaitable<ChannelResult<void>> LarkPlugin::edit_message(std::string, std::string message_id,
                                                                     UnifiedOutgoingMessage message) {
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  auto api = std::move(*found);
  auto card = lark_card_of(message);
  co_return co_await api->update_card(std::move(message_id), std::move(card));
}

}  // namespace mirbex::channel::plugins::lark
