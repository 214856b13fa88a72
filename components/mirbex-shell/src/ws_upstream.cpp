/*
 * Connects to a speech service over WebSocket and carries its messages to the session through a
 * queue. connect_upstream opens the socket, and upstream_connect_error words a failure for the
 * client. A WsUpstream then starts one reader task that fills the queue, which try_raw empties
 * without waiting. next_event sits on top, alternating between poll_event and a wait on
 * arrivals().
 */
#include "ws_upstream.hpp"

#include "mirbex/common/text.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/shell/stt_stream.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace {

asio::awaitable<void> read_upstream_socket(std::shared_ptr<http::WebSocketConnection> connection,
                                           common::async::Channel<WsUpstream::Raw>::Sender out) {
  for (;;) {
    WsUpstream::Raw message;
    message = co_await connection->read();
    // A failed read is queued like a message before the loop stops, so the consumer receives the
    // error as the last item.
    const bool failed = !message.has_value();
    bool queued = false;
    queued = co_await out.send(std::move(message));
    if (!queued || failed) co_return;
  }
}

}  // namespace

WsUpstream::WsUpstream(std::shared_ptr<http::WebSocketConnection> connection,
                       const UpstreamContext& /*context*/, const asio::any_io_executor& executor)
    : connection_(std::move(connection)) {
  auto [tx, rx] = common::async::Channel<Raw>::make(kStreamQueueCapacity);
  raw_ = std::move(rx);
  // The reader lives exactly as long as the socket: it is never cancelled
  // (a read given up by cancellation races the socket's own end), it ends
  // when the stream aborts the socket.
  auto task = read_upstream_socket(connection_, std::move(tx));
  // The task holds the sender and its own share of the connection, so neither depends on this
  // object outliving the reader.
  reader_ = common::async::spawn(executor, std::move(task), "stt-upstream-reader");
}

WsUpstream::~WsUpstream() {
  // The reader's read ends with the socket; its next queueing fails.
  raw_.close();
  connection_->abort();
}

std::optional<WsUpstream::Raw> WsUpstream::try_raw(bool& ended) {
  auto got = raw_.try_recv();
  // Set only when nothing was taken: a final queued error comes back with ended false, and the
  // call after it can report the end.
  ended = !got && raw_.ended();
  return got;
}

bool valid_credential(std::string_view key) {
  // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be -61 and fail the
  // 0x20 test. An empty key passes.
  for (const unsigned char c : key)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

asio::awaitable<std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError>>
connect_upstream(std::string url, std::string authorization, const UpstreamContext& context) {
  http::WebSocketOptions options;
  options.headers.add("authorization", std::move(authorization));
  options.connect_timeout = context.connect_limit;
  options.handshake_timeout = context.connect_limit;
  options.tcp_no_delay = context.tcp_no_delay;
  options.max_message_size = kUpstreamMessageLimit;
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> connected;
  connected = co_await http::websocket_connect(std::move(url), std::move(options));
  co_return connected;
}

SttError upstream_connect_error(const http::WebSocketError& error, std::string_view handshake_prefix,
                                std::string_view connect_prefix) {
  if (error.kind == http::WebSocketError::Kind::Refused) {
    std::string text(handshake_prefix);
    text += ' ';
    text += std::to_string(error.status);
    const auto phrase = http::reason_phrase(error.status);
    // With no phrase the text runs "<prefix> <status>: <body>", without a doubled space.
    if (!phrase.empty()) {
      text += ' ';
      text += phrase;
    }
    text += ": ";
    text += common::text::utf8_lossy(error.body);
    return SttError::request_failed(std::move(text));
  }
  return SttError::request_failed(std::string(connect_prefix) + ": " + error.message);
}

asio::awaitable<std::optional<UpstreamItem>> UpstreamStream::next_event() {
  std::optional<UpstreamItem> item;
  for (;;) {
    // Taken before the poll, so that an arrival between poll and wait makes the epoch differ from
    // seen and isn't slept through.
    const auto seen = arrivals().epoch();
    item = co_await poll_event();
    // An empty poll only means wait again, so poll_event has to report the stream's end as an
    // item.
    if (item) break;
    co_await arrivals().wait(seen);
  }
  co_return item;
}

}  // namespace mirbex::shell
