#include "plugins/slack/plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include "plugins/slack/socket.hpp"

namespace mirbex::channel::plugins::slack {
namespace {

namespace asio = boost::asio;
constexpr std::chrono::seconds kStopLimit{5};

}  // namespace

std::string reply_text(const UnifiedOutgoingMessage& message) {
  const std::string text = truncate_message(message.text.value_or(""), kMessageLimit, LengthUnit::Characters);
  return append_button_labels(text, message.buttons);
}

SlackPlugin::SlackPlugin(PlatformDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = common::async::steady_clock_source();
}

SlackPlugin::~SlackPlugin() {
  loop_.request_stop();
  if (tasks_) tasks_->cancel_all();
}

std::optional<std::string> SlackPlugin::last_error() const {
  if (auto fatal = shared_->fatal_error()) return std::string(*fatal);
  return last_error_;
}

asio::awaitable<ChannelResult<void>> SlackPlugin::initialize(PluginConfig config, PluginCallbacks callbacks) {
  shared_->set_status(PluginStatus::Initializing);
  ChannelResult<void> out;
  const auto bot_token = credential_field(config.credentials, "bot_token");
  const auto app_token = credential_field(config.credentials, "app_token");
  if (!bot_token || !app_token) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = bot_token ? "Missing Slack app_token" : "Missing Slack bot_token";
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
      std::make_shared<const SlackApi>(deps_.http, deps_.hosts.get("slack_api"), *bot_token, *app_token);
  ChannelResult<AuthTestResponse> auth = std::unexpected(ChannelError::platform_api(""));
  auth = co_await api->auth_test();
  ChannelResult<std::string> socket_url = std::unexpected(ChannelError::platform_api(""));
  if (auth) socket_url = co_await api->connections_open();
  if (!auth || !socket_url) {
    const ChannelError error = !auth ? auth.error() : socket_url.error();
    shared_->set_status(PluginStatus::Error);
    last_error_ = "Credential validation failed: " + error.display();
    out = std::unexpected(error);
    co_return out;
  }
  bot_user_id_ = auth->user_id.value_or("");
  bot_info_ = BotInfo{
      .bot_id = bot_user_id_, .bot_name = auth->user.value_or("Slack Bot"), .bot_username = auth->user};
  api_ = std::move(api);
  callbacks_ = std::move(callbacks);
  slack_logger()->info("Slack bot initialized bot={}", bot_info_->bot_name);
  shared_->set_status(PluginStatus::Ready);
  co_return out;
}

asio::awaitable<ChannelResult<void>> SlackPlugin::start() {
  shared_->set_status(PluginStatus::Starting);
  ChannelResult<void> out;
  if (loop_.valid() && !loop_.task().done()) {
    // One loop per plugin: a second start changes nothing.
    shared_->set_status(PluginStatus::Running);
    co_return out;
  }
  if (!api_ || !callbacks_) {
    out = std::unexpected(ChannelError::invalid_config("Slack plugin not initialized"));
    co_return out;
  }
  if (!tasks_) {
    asio::any_io_executor executor;
    executor = co_await asio::this_coro::executor;
    tasks_ = std::make_unique<common::async::TaskGroup>(executor, "slack");
  }
  auto stop = std::make_shared<common::async::Event>();
  SocketLoop loop{.bot_user_id = bot_user_id_,
                  .api = api_,
                  .incoming = callbacks_->message_tx,
                  .shared = shared_,
                  .stop = stop,
                  .clock = deps_.clock,
                  .connection_lost = callbacks_->connection_lost};
  callbacks_.reset();
  loop_ = common::async::StopHandle(tasks_->spawn(socket_loop(std::move(loop)), "slack-socket"), stop);
  shared_->set_status(PluginStatus::Running);
  slack_logger()->info("Slack plugin started");
  co_return out;
}

asio::awaitable<ChannelResult<void>> SlackPlugin::stop() {
  shared_->set_status(PluginStatus::Stopping);
  if (loop_.valid()) {
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await loop_.stop_within(kStopLimit);
    (void)ended;
    loop_ = {};
  }
  api_.reset();
  shared_->set_status(PluginStatus::Stopped);
  slack_logger()->info("Slack plugin stopped");
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<std::string>> SlackPlugin::send_message(std::string chat_id,
                                                                      UnifiedOutgoingMessage message) {
  ChannelResult<std::string> out;
  const auto api = api_;
  if (!api) {
    out = std::unexpected(ChannelError::platform_api("Plugin not initialized"));
    co_return out;
  }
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
  const auto api = api_;
  if (!api) {
    out = std::unexpected(ChannelError::platform_api("Plugin not initialized"));
    co_return out;
  }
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
