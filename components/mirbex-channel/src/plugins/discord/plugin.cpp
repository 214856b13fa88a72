#include "plugins/discord/plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include "plugins/discord/gateway.hpp"

namespace mirbex::channel::plugins::discord {
namespace {

namespace asio = boost::asio;
constexpr std::chrono::seconds kStopLimit{5};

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

DiscordPlugin::DiscordPlugin(PlatformDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = common::async::steady_clock_source();
}

DiscordPlugin::~DiscordPlugin() {
  loop_.request_stop();
  if (tasks_) tasks_->cancel_all();
}

std::optional<std::string> DiscordPlugin::last_error() const {
  if (auto fatal = shared_->fatal_error()) return std::string(*fatal);
  return last_error_;
}

asio::awaitable<ChannelResult<void>> DiscordPlugin::initialize(PluginConfig config,
                                                               PluginCallbacks callbacks) {
  shared_->set_status(PluginStatus::Initializing);
  ChannelResult<void> out;
  const auto token = credential_field(config.credentials, "bot_token");
  if (!token) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = "Missing Discord bot_token";
    out = std::unexpected(ChannelError::invalid_config(*last_error_));
    co_return out;
  }
  if (!deps_.http) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = "HTTP client init failed: no HTTP client";
    out = std::unexpected(ChannelError::connection_failed(*last_error_));
    co_return out;
  }
  auto api =
      std::make_shared<const DiscordApi>(deps_.http, deps_.hosts.get("discord_api"), *token, deps_.clock);
  ChannelResult<DiscordUser> me = std::unexpected(ChannelError::platform_api(""));
  me = co_await api->get_me();
  if (!me) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = "Credential validation failed: " + me.error().display();
    out = std::unexpected(me.error());
    co_return out;
  }
  bot_user_id_ = me->id;
  bot_info_ = BotInfo{
      .bot_id = me->id, .bot_name = me->username.value_or("Discord Bot"), .bot_username = me->username};
  api_ = std::move(api);
  callbacks_ = std::move(callbacks);
  discord_logger()->info("Discord bot initialized bot={}", bot_info_->bot_name);
  shared_->set_status(PluginStatus::Ready);
  co_return out;
}

asio::awaitable<ChannelResult<void>> DiscordPlugin::start() {
  shared_->set_status(PluginStatus::Starting);
  ChannelResult<void> out;
  if (loop_.valid() && !loop_.task().done()) {
    // One loop per plugin: a second start changes nothing.
    shared_->set_status(PluginStatus::Running);
    co_return out;
  }
  if (!api_ || !callbacks_) {
    out = std::unexpected(ChannelError::invalid_config("Discord plugin not initialized"));
    co_return out;
  }
  if (!tasks_) {
    asio::any_io_executor executor;
    executor = co_await asio::this_coro::executor;
    tasks_ = std::make_unique<common::async::TaskGroup>(executor, "discord");
  }
  auto stop = std::make_shared<common::async::Event>();
  GatewayLoop loop{.bot_user_id = bot_user_id_,
                   .api = api_,
                   .incoming = callbacks_->message_tx,
                   .shared = shared_,
                   .stop = stop,
                   .clock = deps_.clock,
                   .connection_lost = callbacks_->connection_lost};
  callbacks_.reset();
  loop_ = common::async::StopHandle(tasks_->spawn(gateway_loop(std::move(loop)), "discord-gateway"), stop);
  shared_->set_status(PluginStatus::Running);
  discord_logger()->info("Discord plugin started");
  co_return out;
}

asio::awaitable<ChannelResult<void>> DiscordPlugin::stop() {
  shared_->set_status(PluginStatus::Stopping);
  if (loop_.valid()) {
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await loop_.stop_within(kStopLimit);
    (void)ended;
    loop_ = {};
  }
  api_.reset();
  shared_->set_status(PluginStatus::Stopped);
  discord_logger()->info("Discord plugin stopped");
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<std::string>> DiscordPlugin::send_message(std::string chat_id,
                                                                        UnifiedOutgoingMessage message) {
  ChannelResult<std::string> out;
  const auto api = api_;
  if (!api) {
    out = std::unexpected(ChannelError::platform_api("Plugin not initialized"));
    co_return out;
  }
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
  const auto api = api_;
  if (!api) {
    out = std::unexpected(ChannelError::platform_api("Plugin not initialized"));
    co_return out;
  }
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
