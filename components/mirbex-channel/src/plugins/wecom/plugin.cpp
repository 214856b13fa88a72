#include "plugins/wecom/plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include "mirbex/common/record_impl.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

namespace {

constexpr auto kStopLimit = std::chrono::seconds(5);

std::string reply_text(const UnifiedOutgoingMessage& message) {
  return truncate_message(message.text.value_or(""), kReplyLimit, LengthUnit::Bytes);
}

}  // namespace

WecomPlugin::WecomPlugin(WecomEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

WecomPlugin::~WecomPlugin() {
  loop_.request_stop();
  if (tasks_) tasks_->cancel_all();
}

std::optional<std::string> WecomPlugin::last_error() const {
  if (auto fatal = shared_->fatal_error()) return std::string(*fatal);
  return last_error_;
}

asio::awaitable<ChannelResult<void>> WecomPlugin::initialize(PluginConfig config, PluginCallbacks callbacks) {
  shared_->set_status(PluginStatus::Initializing);
  auto bot_id = credential_field(config.credentials, "bot_id");
  if (!bot_id) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = "Missing WeCom bot_id";
    co_return std::unexpected(ChannelError::invalid_config(*last_error_));
  }
  auto secret = credential_field(config.credentials, "secret");
  if (!secret) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = "Missing WeCom secret";
    co_return std::unexpected(ChannelError::invalid_config(*last_error_));
  }
  ChannelResult<Connection> probe = std::unexpected(ChannelError::connection_failed(""));
  probe = co_await connect_and_subscribe(endpoint_, *bot_id, *secret);
  if (!probe) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = "Credential validation failed: " + probe.error().display();
    co_return std::unexpected(probe.error());
  }
  std::expected<void, http::WebSocketError> closed;
  closed = co_await (*probe)->close(1000);
  (void)closed;
  probe->reset();
  bot_info_ = BotInfo{.bot_id = *bot_id, .bot_name = "WeCom Bot", .bot_username = std::nullopt};
  pending_start_ = PendingStart{std::move(*bot_id), std::move(*secret), std::move(callbacks)};
  wecom_logger()->info("WeCom bot initialized (credentials validated)");
  shared_->set_status(PluginStatus::Ready);
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<void>> WecomPlugin::start() {
  shared_->set_status(PluginStatus::Starting);
  if (!pending_start_) {
    shared_->set_status(PluginStatus::Error);
    co_return std::unexpected(ChannelError::invalid_config("WeCom plugin not initialized"));
  }
  PendingStart pending = std::move(*pending_start_);
  pending_start_.reset();
  // An earlier task (one that ended for good) is asked to stop; it holds
  // nothing the new one needs.
  loop_.request_stop();
  auto stop = std::make_shared<common::async::Event>();
  auto [tx, rx] = common::async::Channel<std::string>::make(kOutboundCapacity);
  outbound_tx_ = std::move(tx);
  if (!tasks_) {
    tasks_ = std::make_unique<common::async::TaskGroup>(co_await asio::this_coro::executor, "wecom");
  }
  LoopInputs inputs{.bot_id = std::move(pending.bot_id),
                    .secret = std::move(pending.secret),
                    .incoming_tx = std::move(pending.callbacks.message_tx),
                    .pending_replies = pending_replies_,
                    .shared = shared_,
                    .outbound_rx = std::move(rx),
                    .stop = stop,
                    .connection_lost = std::move(pending.callbacks.connection_lost),
                    .endpoint = endpoint_};
  auto handle = tasks_->spawn(ws_loop(std::move(inputs)), "wecom-ws-loop");
  loop_ = common::async::StopHandle(std::move(handle), std::move(stop));
  shared_->set_status(PluginStatus::Running);
  wecom_logger()->info("WeCom plugin started");
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<void>> WecomPlugin::stop() {
  shared_->set_status(PluginStatus::Stopping);
  if (loop_.valid()) {
    auto loop = std::move(loop_);
    loop_ = {};
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await loop.stop_within(kStopLimit);
    (void)ended;
  }
  outbound_tx_.reset();
  shared_->set_status(PluginStatus::Stopped);
  wecom_logger()->info("WeCom plugin stopped");
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<std::string>> WecomPlugin::send_message(std::string chat_id,
                                                                      UnifiedOutgoingMessage message) {
  if (!outbound_tx_) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  OutboundSender tx = *outbound_tx_;
  std::string text = reply_text(message);
  std::optional<std::string> req_id;
  if (!message.buttons) req_id = pending_replies_->get(chat_id);
  if (req_id) {
    RespondStreamFrame frame;
    frame.headers.req_id = *req_id;
    frame.body.stream.id = generate_id("stream");
    frame.body.stream.finish = false;
    frame.body.stream.content = std::move(text);
    std::string message_id = *req_id + "|" + frame.body.stream.id;
    ChannelResult<void> sent;
    std::string encoded = common::record::write_text(frame);
    sent = co_await send_frame(std::move(tx), std::move(encoded));
    if (!sent) co_return std::unexpected(sent.error());
    co_return message_id;
  }
  auto [chatid, chat_type] = split_chat_key(chat_id);
  SendMsgFrame frame;
  frame.headers.req_id = generate_id("req");
  frame.body.chatid = std::move(chatid);
  frame.body.chat_type = chat_type;
  frame.body.markdown.content = append_button_labels(text, message.buttons);
  ChannelResult<void> sent;
  std::string encoded = common::record::write_text(frame);
  sent = co_await send_frame(std::move(tx), std::move(encoded));
  if (!sent) co_return std::unexpected(sent.error());
  co_return generate_id("wecom_msg");
}

asio::awaitable<ChannelResult<void>> WecomPlugin::edit_message(std::string, std::string message_id,
                                                               UnifiedOutgoingMessage message) {
  if (!outbound_tx_) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  OutboundSender tx = *outbound_tx_;
  const auto bar = message_id.find('|');
  if (bar == std::string::npos) {
    wecom_logger()->debug("WeCom edit skipped: message is not a stream reply message_id={}", message_id);
    co_return ChannelResult<void>{};
  }
  RespondStreamFrame frame;
  frame.headers.req_id = message_id.substr(0, bar);
  frame.body.stream.id = message_id.substr(bar + 1);
  frame.body.stream.finish = message.buttons.has_value();
  frame.body.stream.content = append_button_labels(reply_text(message), message.buttons);
  ChannelResult<void> sent;
  std::string encoded = common::record::write_text(frame);
  sent = co_await send_frame(std::move(tx), std::move(encoded));
  co_return sent;
}

}  // namespace mirbex::channel::plugins::wecom
