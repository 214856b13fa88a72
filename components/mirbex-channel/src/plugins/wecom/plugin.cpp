/*
 * Checks a bot's credentials, starts the connection task and turns outgoing messages and edits
 * into frames on that task's queue. check stores the credentials and loop moves them out, so each
 * start needs a successful check before it. loop also installs the queue's sender, without which
 * sends and edits are refused. The id returned for an opened stream carries both the request id
 * and the stream id, and edit_message takes it apart to continue that stream. Pending replies,
 * frame outcomes and reply health are shared with the task by pointer, which is how its findings
 * reach waiting senders and the status.
 */
#include "plugins/wecom/plugin.hpp"

#include "mirbex/common/record_impl.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

namespace {

// The limit counts bytes, not characters: 2,000 characters of three bytes each are 6,000 bytes and
// exceed the 4,000 allowed. A message without text becomes an empty string.
std::string reply_text(const UnifiedOutgoingMessage& message) {
  return truncate_message(message.text.value_or(""), kReplyLimit, LengthUnit::Bytes);
}

}  // namespace

WecomPlugin::WecomPlugin(WecomEndpoint endpoint)
    : ConnectedPlugin({.tasks_name = "wecom",
                       .loop_name = "wecom-ws-loop",
                       .display_name = "WeCom",
                       .logger = &wecom_logger,
                       .not_initialized = ChannelError::invalid_config("WeCom plugin not initialized"),
                       .not_initialized_is_error = true}),
      endpoint_(std::move(endpoint)) {}

// The members are set only after the probe subscribed, so a refused check leaves the bot info and
// credentials as they were.
asio::awaitable<CheckResult> WecomPlugin::check(PluginConfig config) {
  CheckResult out;
  auto bot_id = credential_field(config.credentials, "bot_id");
  if (!bot_id) {
    out = std::unexpected(
        CheckRefusal{ChannelError::invalid_config("Missing WeCom bot_id"), "Missing WeCom bot_id"});
    co_return out;
  }
  auto secret = credential_field(config.credentials, "secret");
  if (!secret) {
    out = std::unexpected(
        CheckRefusal{ChannelError::invalid_config("Missing WeCom secret"), "Missing WeCom secret"});
    co_return out;
  }
  ChannelResult<Connection> probe = std::unexpected(ChannelError::connection_failed(""));
  probe = co_await connect_and_subscribe(endpoint_, *bot_id, *secret);
  if (!probe) {
    out = std::unexpected(
        CheckRefusal{probe.error(), "Credential validation failed: " + probe.error().display()});
    co_return out;
  }
  // The result is dropped on purpose: the subscription has already proved the credentials, and a
  // failed close does not change that.
  std::expected<void, http::WebSocketError> closed;
  closed = co_await (*probe)->close(1000);
  (void)closed;
  probe->reset();
  bot_info_ = BotInfo{.bot_id = *bot_id, .bot_name = "WeCom Bot", .bot_username = std::nullopt};
  // Moves the strings out, so it has to come after bot_info_ has copied the bot id.
  credentials_ = Credentials{std::move(*bot_id), std::move(*secret)};
  wecom_logger()->info("WeCom bot initialized (credentials validated)");
  co_return out;
}

// An ordinary function that returns the task's awaitable, not a coroutine: its body runs at the
// call, so the sender and the shared state are in place before the task is first awaited.
asio::awaitable<void> WecomPlugin::loop(PluginCallbacks callbacks,
                                        std::shared_ptr<common::async::Event> stop) {
  // Every frame goes out through the task's queue; the credentials are the
  // task's from now on (a later start needs a new initialize).
  auto [tx, rx] = common::async::Channel<std::string>::make(kOutboundCapacity);
  outbound_tx_ = std::move(tx);
  // A new object for each start, because an abandoned one ends every later frame at once. Senders
  // still waiting on the old one hold their own pointer to it.
  last_frames_ = std::make_shared<LastFrames>();
  health_->reset();
  health_->set_on_taken_again(callbacks.working_again);
  // Dereferenced without a check: loop relies on credentials stored by check and not yet used by
  // an earlier start or cleared by release.
  Credentials credentials = std::move(*credentials_);
  credentials_.reset();
  return ws_loop(LoopInputs{.bot_id = std::move(credentials.bot_id),
                            .secret = std::move(credentials.secret),
                            .incoming_tx = std::move(callbacks.message_tx),
                            .pending_replies = pending_replies_,
                            .shared = shared(),
                            .outbound_rx = std::move(rx),
                            .stop = std::move(stop),
                            .connection_lost = std::move(callbacks.connection_lost),
                            .endpoint = endpoint_,
                            .last_frames = last_frames_,
                            .health = health_,
                            .stop_notice = stop_notice_});
}

// A refusal turns only Running into Error; any other state of the base class is reported
// unchanged.
PluginStatus WecomPlugin::status() const {
  const PluginStatus own = ConnectedPlugin::status();
  if (own == PluginStatus::Running && health_->refusal()) return PluginStatus::Error;
  return own;
}

std::optional<std::string> WecomPlugin::last_error() const {
  if (ConnectedPlugin::status() == PluginStatus::Running) {
    // The same condition as in status, so an Error caused by a refusal comes with that refusal's
    // text. Otherwise the base class's error is given.
    if (auto refusal = health_->refusal()) return refusal;
  }
  return ConnectedPlugin::last_error();
}

asio::awaitable<ChannelResult<void>> WecomPlugin::send_whole(OutboundSender tx, std::string text,
                                                             std::string message_id) {
  // (The task of this send's frame, also when a start replaces it meanwhile.)
  std::shared_ptr<LastFrames> frames = last_frames_;
  ChannelResult<void> sent;
  // message_id is copied here, not moved, since the second wait looks the frame up by it. Errors
  // other than edit_pending are final and returned as they are.
  sent = co_await send_last_frame(std::move(tx), std::move(text), message_id, frames);
  if (!sent && sent.error().is_edit_pending()) {
    // Written again by the task: the message is over once that ends.
    sent = co_await last_frame_settled(std::move(message_id), std::move(frames));
  }
  co_return sent;
}

asio::awaitable<ChannelResult<std::string>> WecomPlugin::send_message(std::string chat_id,
                                                                      UnifiedOutgoingMessage message) {
  if (!outbound_tx_) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  // A copy of its own, so a release during one of the waits below cannot take the sender away from
  // this call.
  OutboundSender tx = *outbound_tx_;
  std::string text = reply_text(message);
  std::optional<std::string> req_id;
  // A message with buttons skips the lookup and goes out as markdown, even when the chat has a
  // callback to answer.
  if (!message.buttons) req_id = pending_replies_->get(chat_id);
  if (req_id) {
    // A reply's placeholder opens a stream that its edits continue; any
    // other message (a notice, a command's answer) is a stream closed at
    // once: left open, WeCom would show it as an answer still being
    // written. A closed stream takes no edits, so its id is not one.
    const bool opens = message.opens_stream;
    RespondStreamFrame frame;
    frame.headers.req_id = *req_id;
    frame.body.stream.id = generate_id("stream");
    frame.body.stream.finish = !opens;
    frame.body.stream.content = std::move(text);
    // With request id "r1" and stream id "s1" the returned id is "r1|s1", all that a later edit
    // needs to address the stream.
    std::string message_id = opens ? *req_id + "|" + frame.body.stream.id : generate_id("wecom_msg");
    ChannelResult<void> sent;
    std::string encoded = common::record::write_text(frame);
    if (opens) {
      // The opening frame is not registered in LastFrames, so this returns once it is queued; a
      // refusal of it does not show in this result.
      sent = co_await send_frame(std::move(tx), std::move(encoded));
    } else {
      sent = co_await send_whole(std::move(tx), std::move(encoded), message_id);
    }
    if (!sent) co_return std::unexpected(sent.error());
    co_return message_id;
  }
  auto [chatid, chat_type] = split_chat_key(chat_id);
  SendMsgFrame frame;
  frame.headers.req_id = generate_id("req");
  frame.body.chatid = std::move(chatid);
  frame.body.chat_type = chat_type;
  // The labels are added after the text was cut, so they come on top of kReplyLimit.
  frame.body.markdown.content = append_button_labels(text, message.buttons);
  std::string message_id = generate_id("wecom_msg");
  ChannelResult<void> sent;
  std::string encoded = common::record::write_text(frame);
  sent = co_await send_whole(std::move(tx), std::move(encoded), message_id);
  if (!sent) co_return std::unexpected(sent.error());
  co_return message_id;
}

asio::awaitable<ChannelResult<void>> WecomPlugin::edit_message(std::string chat_id, std::string message_id,
                                                               UnifiedOutgoingMessage message) {
  if (!outbound_tx_) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  OutboundSender tx = *outbound_tx_;
  // Splits at the first bar: "r1|s1" has it at index 2, giving "r1" before it and "s1" from index
  // 3. An id without a bar has no open stream behind it.
  const auto bar = message_id.find('|');
  if (bar == std::string::npos && message.buttons) {
    // The end of a reply that had no callback to stream to (a message taken
    // up after a restart): its final text goes as a message of its own.
    ChannelResult<std::string> sent;
    // Because buttons are set, send_message takes its markdown path and waits for the outcome. The
    // new message's id is dropped, as an edit returns none.
    sent = co_await send_message(std::move(chat_id), std::move(message));
    if (!sent) co_return std::unexpected(sent.error());
    co_return ChannelResult<void>{};
  }
  if (bar == std::string::npos) {
    wecom_logger()->debug("WeCom edit skipped: message is not a stream reply message_id={}", message_id);
    co_return ChannelResult<void>{};
  }
  RespondStreamFrame frame;
  frame.headers.req_id = message_id.substr(0, bar);
  frame.body.stream.id = message_id.substr(bar + 1);
  // The presence of the button list closes the stream, not its content: an empty list closes it
  // too.
  frame.body.stream.finish = message.buttons.has_value();
  frame.body.stream.content = append_button_labels(reply_text(message), message.buttons);
  ChannelResult<void> sent;
  std::string encoded = common::record::write_text(frame);
  if (frame.body.stream.finish) {
    // The reply is over once WeCom took its closing frame.
    sent = co_await send_last_frame(std::move(tx), std::move(encoded), std::move(message_id), last_frames_);
  } else {
    // An edit in the middle of a stream returns once queued, without waiting for an answer.
    sent = co_await send_frame(std::move(tx), std::move(encoded));
  }
  co_return sent;
}

asio::awaitable<ChannelResult<void>> WecomPlugin::edit_settled(std::string chat_id, std::string message_id) {
  (void)chat_id;
  // Looks in the current task's frames only. After a new start the earlier frame is not found
  // there, and the result is the not-running error with its retry delay.
  co_return co_await last_frame_settled(std::move(message_id), last_frames_);
}

}  // namespace mirbex::channel::plugins::wecom
