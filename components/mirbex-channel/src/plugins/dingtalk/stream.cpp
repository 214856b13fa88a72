// The DingTalk stream-mode connection: registration, WebSocket, frames
// handed to the callbacks and acknowledged, and the reconnect loop.

#include <fmt/format.h>

#include "dingtalk_log.hpp"
#include "dingtalk_loop.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace mirbex::channel::plugins::dingtalk {

namespace {

constexpr std::size_t kDingtalkMaxMessage = std::size_t{1} << 20;

// A SYSTEM frame announcing that the server will drop the connection.
bool dt_disconnect_notice(const std::string& text) {
  if (text.find("disconnect") == std::string::npos) return false;
  auto frame = common::record::read_text<StreamFrame>(text);
  return frame && frame->type == "SYSTEM" && frame->headers && frame->headers->topic == "disconnect";
}

struct DtListenEnd {
  bool connected = false;
  std::optional<ChannelError> error;
};

// One connection: its reader, and its acknowledgements, each written once
// what its frame carried is kept.
struct DtListen {
  std::shared_ptr<DingtalkLoop> loop;
  std::unique_ptr<http::WebSocketConnection> conn;
  AckLine acks;
  std::optional<ChannelError> error;  // why the connection ended
};

boost::asio::awaitable<bool> dt_write_ack(std::shared_ptr<DtListen> st, std::string text) {
  std::expected<void, http::WebSocketError> written;
  written = co_await st->conn->write_text(std::move(text));
  if (!written)
    dingtalk_plugin_logger()->warn("Failed to send DingTalk stream ack error={}", written.error().message);
  // The reader finds a connection that is gone.
  co_return true;
}

boost::asio::awaitable<void> dt_acker(std::shared_ptr<DtListen> st) {
  AckLine::Write write = [st](std::string text) { return dt_write_ack(st, std::move(text)); };
  co_await st->acks.run(std::move(write));
}

boost::asio::awaitable<void> dt_reader(std::shared_ptr<DtListen> st) {
  auto& ws = *st->conn;
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await ws.read();
    if (!message && message.error().kind == http::WebSocketError::Kind::TooBig) {
      // Acknowledged where its id can be read, or the platform delivers it
      // again and again; nothing else of it is used.
      std::optional<std::string> id = dt_frame_message_id(message.error().prefix);
      dingtalk_plugin_logger()->warn("DingTalk frame over the size cap dropped limit={} acknowledged={}",
                                     kDingtalkMaxMessage, id.has_value());
      if (!id) continue;
      st->acks.push(std::vector<IntakeTicket>(), common::record::write_text(build_ack(std::move(*id))));
      continue;
    }
    if (!message) {
      const auto& e = message.error();
      if (e.kind == http::WebSocketError::Kind::Closed) {
        dingtalk_plugin_logger()->debug("DingTalk WS received close frame");
        st->error = ChannelError::connection_failed(
            fmt::format("DingTalk WS closed by the server (code {})", e.close_code));
      } else if (e.kind == http::WebSocketError::Kind::ConnectionLost) {
        st->error = ChannelError::connection_failed("DingTalk WS stream ended unexpectedly");
      } else {
        st->error = ChannelError::connection_failed("DingTalk WS read error: " + e.message);
      }
      co_return;
    }
    if (message->binary) continue;
    const bool disconnect = dt_disconnect_notice(message->data);
    std::vector<IntakeTicket> handed;
    std::optional<StreamAck> ack;
    ack = co_await handle_stream_frame(std::move(message->data),
                                       st->loop->callbacks.message_tx.handing_into(handed),
                                       st->loop->callbacks.confirm_tx);
    std::string text;
    if (ack) text = common::record::write_text(*ack);
    if (!text.empty() || !handed.empty()) st->acks.push(std::move(handed), std::move(text));
    if (disconnect) {
      // What was read on this connection is acknowledged on it before it goes.
      co_await st->acks.drained();
      st->error = ChannelError::connection_failed("DingTalk WS disconnect notice");
      co_return;
    }
  }
}

boost::asio::awaitable<DtListenEnd> dt_connect_and_listen(std::shared_ptr<DingtalkLoop> loop,
                                                          std::string url) {
  http::WebSocketOptions options;
  options.connect_timeout = loop->connect_timeout;
  options.handshake_timeout = loop->handshake_timeout;
  options.max_message_size = kDingtalkMaxMessage;
  // A frame over the cap is dropped, not the connection.
  options.skip_oversized = true;
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> conn;
  conn = co_await http::websocket_connect(url, options);
  DtListenEnd end;
  if (!conn) {
    end.error = ChannelError::connection_failed("DingTalk WS connect failed: " + conn.error().message);
    co_return end;
  }
  end.connected = true;
  loop->state->set_working();
  dingtalk_plugin_logger()->info("DingTalk WebSocket Stream connected");
  auto st = std::make_shared<DtListen>();
  st->loop = loop;
  st->conn = std::move(*conn);
  auto reading = dt_reader(st);
  auto acking = dt_acker(st);
  (void)co_await common::async::first_to_end(std::move(reading), std::move(acking));
  end.error = st->error;
  co_return end;
}

common::async::SessionEnd dt_failed(const std::shared_ptr<DingtalkLoop>& loop,
                                    const std::shared_ptr<std::uint32_t>& failures, const char* what,
                                    const ChannelError& error) {
  ++*failures;
  dingtalk_plugin_logger()->warn("{} error={} consecutive_errors={}", what, error.display(), *failures);
  if (error.credential_refused()) {
    // No later registration passes with these credentials.
    dingtalk_plugin_logger()->error("DingTalk refused the app credentials");
    loop->give_up("DingTalk app credentials refused: " + error.text());
    return common::async::SessionEnd::Done;
  }
  // The platform may be out for long: the loop tries on at the longest wait.
  loop->state->set_failing(error.display());
  return common::async::SessionEnd::Failed;
}

boost::asio::awaitable<common::async::SessionEnd> dt_session(std::shared_ptr<DingtalkLoop> loop,
                                                             std::shared_ptr<std::uint32_t> failures) {
  ChannelResult<RegisterStreamResponse> registered;
  registered = co_await loop->api->register_stream();
  if (!registered)
    co_return dt_failed(loop, failures, "DingTalk stream registration failed", registered.error());
  *failures = 0;
  dingtalk_plugin_logger()->info("DingTalk stream registered successfully endpoint={}",
                                 common::url_for_log(registered->endpoint));
  std::string url = fmt::format("{}?ticket={}", registered->endpoint, registered->ticket);
  dingtalk_plugin_logger()->info("Connecting to DingTalk WebSocket Stream url={}", common::url_for_log(url));
  DtListenEnd end;
  end = co_await dt_connect_and_listen(loop, std::move(url));
  if (!end.connected) co_return dt_failed(loop, failures, "DingTalk WS connection error", *end.error);
  dingtalk_plugin_logger()->warn("DingTalk WS connection error error={} consecutive_errors=0",
                                 end.error ? end.error->display() : std::string("closed"));
  co_return common::async::SessionEnd::Healthy;
}

}  // namespace

void DingtalkLoop::give_up(std::string_view reason) const {
  state->set_fatal(reason);
  if (callbacks.connection_lost) callbacks.connection_lost(std::string(reason));
}

boost::asio::awaitable<void> ws_stream_loop(std::shared_ptr<DingtalkLoop> loop) {
  auto failures = std::make_shared<std::uint32_t>(0);
  std::function<boost::asio::awaitable<common::async::SessionEnd>()> session = [loop, failures] {
    return dt_session(loop, failures);
  };
  auto options = platform_reconnect(*loop, "dingtalk-stream");
  co_await common::async::run_reconnecting(std::move(session), std::move(options));
  dingtalk_plugin_logger()->debug("DingTalk WS loop exited");
}

}  // namespace mirbex::channel::plugins::dingtalk
