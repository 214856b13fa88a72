#include "plugins/wecom/connection.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/common/white_space.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace mirbex::channel::plugins::wecom {

using common::async::Clock;
using common::async::Event;

void PendingReplies::set(const std::string& chat_key, std::string req_id) {
  std::lock_guard hold(mutex_);
  map_[chat_key] = std::move(req_id);
}

std::optional<std::string> PendingReplies::get(const std::string& chat_key) const {
  std::lock_guard hold(mutex_);
  auto it = map_.find(chat_key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string ws_error_text(const http::WebSocketError& error) {
  std::string text(http::to_string(error.kind));
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

// ---- subscribing ----

struct SubscribeOutcome {
  std::optional<ChannelResult<void>> result;
};

asio::awaitable<void> read_subscribe_answer(http::WebSocketConnection* conn, std::string req_id,
                                            std::shared_ptr<SubscribeOutcome> out) {
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await conn->read();
    if (!message) {
      const auto kind = message.error().kind;
      if (kind == http::WebSocketError::Kind::Closed || kind == http::WebSocketError::Kind::ConnectionLost) {
        out->result = std::unexpected(ChannelError::connection_failed("WeCom closed during subscribe"));
      } else {
        out->result = std::unexpected(
            ChannelError::connection_failed("WeCom subscribe read error: " + ws_error_text(message.error())));
      }
      co_return;
    }
    if (message->binary) continue;
    auto frame = read_in_frame(message->data);
    if (!frame) continue;
    if (!frame->headers || frame->headers->req_id != req_id || !frame->errcode) continue;
    if (*frame->errcode == 0) {
      out->result = ChannelResult<void>{};
    } else {
      out->result = std::unexpected(ChannelError::invalid_config("WeCom subscribe rejected (errcode " +
                                                                 std::to_string(*frame->errcode) +
                                                                 "): " + frame->errmsg.value_or("")));
    }
    co_return;
  }
}

asio::awaitable<void> subscribe_deadline(std::shared_ptr<Clock> clock) {
  co_await clock->sleep(kSubscribeTimeout);
}

}  // namespace

asio::awaitable<ChannelResult<Connection>> connect_and_subscribe(WecomEndpoint endpoint, std::string bot_id,
                                                                 std::string secret) {
  http::WebSocketOptions options;
  options.max_message_size = kMaxFrameBytes;
  std::expected<Connection, http::WebSocketError> connected;
  connected = co_await http::websocket_connect(endpoint.url, options);
  if (!connected) {
    co_return std::unexpected(
        ChannelError::connection_failed("WeCom WS connect failed: " + ws_error_text(connected.error())));
  }
  Connection conn = std::move(*connected);

  SubscribeFrame frame;
  frame.headers.req_id = generate_id("sub");
  frame.body.bot_id = std::move(bot_id);
  frame.body.secret = std::move(secret);
  std::string text = common::record::write_text(frame);
  std::expected<void, http::WebSocketError> sent;
  sent = co_await conn->write_text(std::move(text));
  if (!sent) {
    co_return std::unexpected(
        ChannelError::connection_failed("WeCom subscribe send failed: " + ws_error_text(sent.error())));
  }

  auto outcome = std::make_shared<SubscribeOutcome>();
  auto clock = endpoint.clock ? endpoint.clock : common::async::steady_clock_source();
  std::variant<std::monostate, std::monostate> which;
  which = co_await (read_subscribe_answer(conn.get(), frame.headers.req_id, outcome) ||
                    subscribe_deadline(clock));
  if (which.index() == 1 || !outcome->result) {
    co_return std::unexpected(ChannelError::connection_failed("WeCom subscribe timed out"));
  }
  if (!*outcome->result) co_return std::unexpected(outcome->result->error());
  co_return std::move(conn);
}

asio::awaitable<ChannelResult<void>> send_frame(OutboundSender tx, std::string text) {
  bool queued = false;
  queued = co_await tx.send(std::move(text));
  if (!queued) co_return std::unexpected(ChannelError::connection_failed(std::string(kNotRunningText)));
  co_return ChannelResult<void>{};
}

namespace {

// ---- one session ----

enum class EndKind { Lost, Fatal, Shutdown };
struct SessionEnd {
  EndKind kind = EndKind::Lost;
  std::string text;
};

struct SessionEvent {
  enum class Kind { Message, Tick } kind = Kind::Message;
  std::expected<http::WebSocketMessage, http::WebSocketError> message;
};
using EventChannel = common::async::Channel<SessionEvent>;

// Reads the connection; one message waits in the channel until the session
// handled it, so a busy session reads nothing more.
asio::awaitable<void> session_reader(http::WebSocketConnection* conn, EventChannel::Sender events) {
  for (;;) {
    SessionEvent event;
    event.message = co_await conn->read();
    const bool failed = !event.message.has_value();
    bool sent = false;
    sent = co_await events.send(std::move(event));
    if (failed || !sent) co_return;
  }
}

asio::awaitable<void> session_ticker(std::shared_ptr<Clock> clock, EventChannel::Sender events) {
  for (;;) {
    co_await clock->sleep(kHeartbeatPeriod);
    SessionEvent tick;
    tick.kind = SessionEvent::Kind::Tick;
    bool sent = false;
    sent = co_await events.send(std::move(tick));
    if (!sent) co_return;
  }
}

struct Waited {
  std::optional<std::optional<SessionEvent>> event;    // inner none: the reader ended
  std::optional<std::optional<std::string>> outbound;  // inner none: the queue ended
  bool stopped = false;
};

asio::awaitable<void> wait_event(EventChannel::Receiver* events, std::shared_ptr<Waited> out) {
  out->event = co_await events->recv();
}
asio::awaitable<void> wait_outbound(OutboundReceiver* rx, std::shared_ptr<Waited> out) {
  out->outbound = co_await rx->recv();
}
asio::awaitable<void> wait_stop(std::shared_ptr<Event> stop, std::shared_ptr<Waited> out) {
  co_await stop->wait();
  out->stopped = true;
}

struct LoopState {
  LoopInputs in;
  DedupWindow dedup{kDedupCapacity};
  std::uint32_t consecutive_errors = 0;
};

asio::awaitable<void> handle_msg_callback(LoopState* state, InFrame frame) {
  const std::string req_id = frame.headers && frame.headers->req_id ? *frame.headers->req_id : std::string();
  if (!frame.body) co_return;
  auto body = read_callback_body(*frame.body);
  if (!body) {
    wecom_logger()->warn("Failed to parse WeCom message callback body error={}", body.error());
    co_return;
  }
  const std::string msgid = body->msgid.value_or("");
  if (!msgid.empty() && !state->dedup.insert(msgid)) {
    wecom_logger()->debug("WeCom duplicate message ignored msgid={}", msgid);
    co_return;
  }
  const std::string key = chat_key(*body);
  const std::string user_id = body->from && body->from->userid ? *body->from->userid : std::string();
  if (common::is_blank(user_id)) {
    // Nobody to pair or authorise: refused, not answered.
    wecom_logger()->warn("WeCom callback without a sender refused msgid={} chat_id={}", msgid, key);
    co_return;
  }
  if (!req_id.empty()) state->in.pending_replies->set(key, req_id);
  auto [kind, text] = extract_message_content(body->msgtype.value_or("text"), *body);
  wecom_logger()->debug("WeCom message received msgid={} chat_id={} user_id={}", msgid, key, user_id);

  UnifiedIncomingMessage message;
  message.id = msgid;
  message.chat_id = key;
  message.user.id = user_id;
  message.user.display_name = user_id;
  message.content.text = std::move(text);
  message.content.content_type = kind;
  message.timestamp = chrono_now();
  message.platform = PluginType::Wecom;
  bool queued = false;
  queued = co_await state->in.incoming_tx.send(std::move(message));
  (void)queued;  // a reader that has gone drops the message
}

// Nothing, or the fatal text of a takeover.
asio::awaitable<std::optional<std::string>> handle_frame(LoopState* state, std::string text) {
  auto frame = read_in_frame(text);
  if (!frame) {
    wecom_logger()->warn("Failed to parse WeCom frame error={} raw_len={}", frame.error(), text.size());
    co_return std::nullopt;
  }
  switch (classify(*frame)) {
    case FrameKind::Callback:
      co_await handle_msg_callback(state, std::move(*frame));
      break;
    case FrameKind::Takeover:
      co_return std::string(kTakeoverText);
    case FrameKind::Unhandled:
      wecom_logger()->debug("WeCom unhandled frame command cmd={}", *frame->cmd);
      break;
    case FrameKind::Reply:
      if (frame->errcode && *frame->errcode != 0) {
        wecom_logger()->warn(
            "WeCom command failed errcode={} errmsg={} req_id={}", *frame->errcode,
            frame->errmsg.value_or(""),
            frame->headers && frame->headers->req_id ? *frame->headers->req_id : std::string());
      }
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<void> session_main(LoopState* state, http::WebSocketConnection* conn,
                                   EventChannel::Receiver* events, std::shared_ptr<SessionEnd> end) {
  bool outbound_open = true;
  for (;;) {
    auto waited = std::make_shared<Waited>();
    if (outbound_open) {
      co_await (wait_event(events, waited) || wait_outbound(&state->in.outbound_rx, waited) ||
                wait_stop(state->in.stop, waited));
    } else {
      co_await (wait_event(events, waited) || wait_stop(state->in.stop, waited));
    }
    if (waited->stopped) {
      std::expected<void, http::WebSocketError> closed;
      closed = co_await conn->close(1000);
      (void)closed;
      end->kind = EndKind::Shutdown;
      co_return;
    }
    if (waited->outbound) {
      if (!*waited->outbound) {
        outbound_open = false;
        continue;
      }
      std::expected<void, http::WebSocketError> written;
      written = co_await conn->write_text(std::move(**waited->outbound));
      if (!written) {
        *end = {EndKind::Lost, "write error: " + ws_error_text(written.error())};
        co_return;
      }
      continue;
    }
    if (!waited->event || !*waited->event) {
      *end = {EndKind::Lost, "stream ended"};
      co_return;
    }
    SessionEvent& event = **waited->event;
    if (event.kind == SessionEvent::Kind::Tick) {
      PingFrame ping;
      ping.headers.req_id = generate_id("ping");
      std::expected<void, http::WebSocketError> written;
      std::string text = common::record::write_text(ping);
      written = co_await conn->write_text(std::move(text));
      if (!written) {
        *end = {EndKind::Lost, "ping failed: " + ws_error_text(written.error())};
        co_return;
      }
      continue;
    }
    if (!event.message) {
      const auto& error = event.message.error();
      if (error.kind == http::WebSocketError::Kind::Closed) {
        *end = {EndKind::Lost, "server closed connection"};
      } else if (error.kind == http::WebSocketError::Kind::ConnectionLost) {
        *end = {EndKind::Lost, "stream ended"};
      } else {
        *end = {EndKind::Lost, "read error: " + ws_error_text(error)};
      }
      co_return;
    }
    if (event.message->binary) continue;
    std::optional<std::string> fatal;
    fatal = co_await handle_frame(state, std::move(event.message->data));
    if (fatal) {
      *end = {EndKind::Fatal, std::move(*fatal)};
      co_return;
    }
  }
}

asio::awaitable<SessionEnd> run_session(LoopState* state, Connection conn) {
  auto clock = state->in.endpoint.clock;
  auto [events_tx, events_rx] = EventChannel::make(1);
  auto end = std::make_shared<SessionEnd>();
  // The reader and the ticker end with the session (cancelled by the race).
  co_await (session_main(state, conn.get(), &events_rx, end) || session_reader(conn.get(), events_tx) ||
            session_ticker(clock, events_tx));
  co_return *end;
}

// Waits the back-off delay; false when the stop signal came first.
asio::awaitable<void> sleep_for(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay) {
  co_await clock->sleep(delay);
}
asio::awaitable<void> stop_wait(std::shared_ptr<Event> stop) { co_await stop->wait(); }

void give_up(LoopState* state, std::string_view text) {
  state->in.shared->set_fatal(text);
  if (state->in.connection_lost) state->in.connection_lost(std::string(text));
}

}  // namespace

asio::awaitable<void> ws_loop(LoopInputs inputs) {
  if (!inputs.endpoint.clock) inputs.endpoint.clock = common::async::steady_clock_source();
  LoopState state{std::move(inputs)};
  const common::async::BackoffPolicy policy{.first = std::chrono::seconds(2),
                                            .factor = 2.0,
                                            .step = std::chrono::milliseconds(0),
                                            .cap = std::chrono::seconds(30),
                                            .jitter = std::chrono::milliseconds(0)};
  wecom_logger()->debug("WeCom WS loop started url={}", common::url_for_log(state.in.endpoint.url));
  for (;;) {
    if (state.in.stop->is_set()) {
      wecom_logger()->debug("WeCom WS loop received shutdown signal");
      break;
    }
    ChannelResult<Connection> connected = std::unexpected(ChannelError::connection_failed(""));
    connected = co_await connect_and_subscribe(state.in.endpoint, state.in.bot_id, state.in.secret);
    if (!connected) {
      ++state.consecutive_errors;
      wecom_logger()->warn("WeCom connection failed error={} consecutive_errors={}",
                           connected.error().display(), state.consecutive_errors);
    } else {
      state.consecutive_errors = 0;
      state.in.shared->set_status(PluginStatus::Running);
      wecom_logger()->info("WeCom long connection established");
      SessionEnd end;
      end = co_await run_session(&state, std::move(*connected));
      if (end.kind == EndKind::Shutdown) break;
      if (end.kind == EndKind::Fatal) {
        wecom_logger()->error("WeCom connection terminated fatally message={}", end.text);
        give_up(&state, kTakeoverText);
        break;
      }
      ++state.consecutive_errors;
      wecom_logger()->warn("WeCom connection lost reason={} consecutive_errors={}", end.text,
                           state.consecutive_errors);
    }
    if (state.consecutive_errors >= kMaxConsecutiveErrors) {
      wecom_logger()->error("WeCom max reconnect attempts reached");
      give_up(&state, kGaveUpText);
      break;
    }
    const auto delay = common::async::backoff_delay(policy, state.consecutive_errors);
    std::variant<std::monostate, std::monostate> waited;
    waited = co_await (sleep_for(state.in.endpoint.clock, delay) || stop_wait(state.in.stop));
    if (waited.index() == 1) break;
  }
  wecom_logger()->debug("WeCom WS loop exited");
}

}  // namespace mirbex::channel::plugins::wecom
