// The Lark long connection: endpoint fetch, WebSocket, acknowledgements,
// pings at the announced interval, reassembly, and the reconnect loop.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "lark_log.hpp"
#include "lark_loop.hpp"
#include "mirbex/channel/plugins/lark/frame.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace mirbex::channel::plugins::lark {

namespace {

constexpr auto kLarkFragmentMaxAge = std::chrono::seconds(300);
// The largest WebSocket message taken (one frame, one piece of a payload).
constexpr std::size_t kLarkMaxMessage = std::size_t{4} * 1024 * 1024;

std::uint64_t lark_header_number(const PbFrame& frame, std::string_view key, std::uint64_t fallback) {
  auto text = frame.header(key);
  if (!text) return fallback;
  std::string_view v = *text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t out = 0;
  const auto* end = v.data() + v.size();
  const auto [ptr, ec] = std::from_chars(v.data(), end, out);
  if (v.empty() || ec != std::errc() || ptr != end) return fallback;
  return out;
}

std::chrono::seconds lark_floor_interval(std::uint64_t secs) {
  const auto floor = static_cast<std::uint64_t>(kLarkMinPingInterval.count());
  const std::uint64_t cap = 24ULL * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(secs, floor, cap)));
}

// One connection's state, shared by its reader and its pinger (both on the
// session's strand).
struct LarkListen {
  std::shared_ptr<LarkLoop> loop;
  std::unique_ptr<http::WebSocketConnection> conn;
  std::int32_t service = 0;
  std::chrono::seconds interval{120};
  std::chrono::steady_clock::time_point next_ping;
  FragmentCache cache;
  common::async::Mutex write_lock;
  common::async::WaitSet wake;
  std::optional<ChannelError> error;  // why the connection ended
  // A data frame is acknowledged once the message it completes is kept.
  AckLine acks;
};

boost::asio::awaitable<bool> lark_write(std::shared_ptr<LarkListen> st, std::string bytes,
                                        std::string& failure) {
  common::async::Mutex::Guard guard;
  guard = co_await st->write_lock.lock();
  std::expected<void, http::WebSocketError> written;
  written = co_await st->conn->write_binary(std::move(bytes));
  if (!written) failure = written.error().message;
  co_return written.has_value();
}

// A new ping interval from a control frame, or none.
std::optional<std::uint64_t> handle_control_frame(const PbFrame& frame) {
  const std::string type(frame.header("type").value_or(""));
  if (type == "pong") {
    if (frame.payload.empty()) return std::nullopt;
    auto config = parse_pong_config(frame.payload);
    if (!config) return std::nullopt;
    lark_plugin_logger()->debug("Lark ping interval updated from pong interval_secs={}",
                                config->ping_interval);
    return config->ping_interval;
  }
  if (type == "ping") return std::nullopt;
  lark_plugin_logger()->debug("Lark unknown control frame type frame_type={}", type);
  return std::nullopt;
}

boost::asio::awaitable<bool> lark_write_ack(std::shared_ptr<LarkListen> st, std::string ack) {
  std::string failure;
  bool acked = false;
  acked = co_await lark_write(st, std::move(ack), failure);
  if (!acked) lark_plugin_logger()->warn("Failed to send Lark ack frame error={}", failure);
  // The reader finds a connection that is gone.
  co_return true;
}

boost::asio::awaitable<void> lark_acker(std::shared_ptr<LarkListen> st) {
  AckLine::Write write = [st](std::string ack) { return lark_write_ack(st, std::move(ack)); };
  co_await st->acks.run(std::move(write));
}

boost::asio::awaitable<void> lark_frame_content(std::shared_ptr<LarkListen> st, PbFrame frame,
                                                std::vector<IntakeTicket>& handed);

boost::asio::awaitable<void> lark_data_frame(std::shared_ptr<LarkListen> st, PbFrame frame) {
  std::string ack = encode_frame(build_ack_frame(frame));
  std::vector<IntakeTicket> handed;
  co_await lark_frame_content(st, std::move(frame), handed);
  st->acks.push(std::move(handed), std::move(ack));
}

boost::asio::awaitable<void> lark_frame_content(std::shared_ptr<LarkListen> st, PbFrame frame,
                                                std::vector<IntakeTicket>& handed) {
  const std::string message_id(frame.header("message_id").value_or(""));
  const auto sum = lark_header_number(frame, "sum", 1);
  const auto seq = lark_header_number(frame, "seq", 0);
  auto pushed = st->cache.push(message_id, sum, seq, frame.payload, st->loop->clock->now());
  if (!pushed) {
    lark_plugin_logger()->warn("Lark frame piece refused message_id={} error={}", message_id, pushed.error());
    co_return;
  }
  if (!*pushed) co_return;
  const std::string type(frame.header("type").value_or(""));
  if (type != "event" && type != "card") co_return;
  if (!common::text::is_valid_utf8(**pushed)) {
    lark_plugin_logger()->warn("Lark frame payload is not valid UTF-8");
    co_return;
  }
  const auto& cb = st->loop->callbacks;
  co_await handle_ws_text(std::move(**pushed), type, message_id, cb.message_tx.handing_into(handed),
                          cb.confirm_tx);
}

boost::asio::awaitable<void> lark_reader(std::shared_ptr<LarkListen> st) {
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await st->conn->read();
    if (!message) {
      const auto& e = message.error();
      if (e.kind == http::WebSocketError::Kind::Closed) {
        lark_plugin_logger()->debug("Lark WS received close frame");
        st->error = ChannelError::connection_failed(
            fmt::format("Lark WS closed by the server (code {})", e.close_code));
      } else if (e.kind == http::WebSocketError::Kind::ConnectionLost) {
        st->error = ChannelError::connection_failed("Lark WS stream ended unexpectedly");
      } else {
        st->error = ChannelError::connection_failed("Lark WS read error: " + e.message);
      }
      co_return;
    }
    if (!message->binary) continue;
    auto frame = decode_frame(message->data);
    if (!frame) {
      lark_plugin_logger()->warn("Failed to decode Lark protobuf frame error={}", frame.error().message);
      continue;
    }
    if (frame->method == kFrameMethodData) {
      co_await lark_data_frame(st, std::move(*frame));
    } else if (frame->method == kFrameMethodControl) {
      if (auto interval = handle_control_frame(*frame)) {
        st->interval = lark_floor_interval(*interval);
        st->next_ping = st->loop->clock->now() + st->interval;
        st->wake.notify_all();
      }
    } else {
      lark_plugin_logger()->debug("Lark unknown frame method method={}", frame->method);
    }
  }
}

boost::asio::awaitable<void> lark_pinger(std::shared_ptr<LarkListen> st) {
  const auto& clock = st->loop->clock;
  common::async::Alarm due(clock);
  for (;;) {
    const auto seen = st->wake.epoch();
    const auto now = clock->now();
    if (now >= st->next_ping) {
      std::string failure;
      bool sent = false;
      std::string ping = encode_frame(build_ping_frame(st->service));
      sent = co_await lark_write(st, std::move(ping), failure);
      if (!sent) {
        lark_plugin_logger()->warn("Failed to send Lark ping frame error={}", failure);
        st->error = ChannelError::connection_failed("Lark ping send failed");
        co_return;
      }
      lark_plugin_logger()->debug("Lark ping sent");
      st->next_ping = clock->now() + st->interval;
      st->cache.purge_expired(kLarkFragmentMaxAge, clock->now());
      continue;
    }
    due.set(co_await boost::asio::this_coro::executor, st->next_ping);
    (void)co_await common::async::wait_either(st->wake, seen, due.waits(), due.seen());
  }
}

struct LarkListenEnd {
  bool connected = false;
  std::optional<ChannelError> error;
};

boost::asio::awaitable<LarkListenEnd> connect_and_listen(std::shared_ptr<LarkLoop> loop, std::string url,
                                                         std::int32_t service,
                                                         std::chrono::seconds interval) {
  http::WebSocketOptions options;
  options.connect_timeout = loop->connect_timeout;
  options.handshake_timeout = loop->handshake_timeout;
  options.max_message_size = kLarkMaxMessage;
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> conn;
  conn = co_await http::websocket_connect(url, options);
  LarkListenEnd end;
  if (!conn) {
    end.error = ChannelError::connection_failed("Lark WS connect failed: " + conn.error().message);
    co_return end;
  }
  end.connected = true;
  loop->state->set_working();
  lark_plugin_logger()->info("Lark WebSocket connected");
  auto st = std::make_shared<LarkListen>();
  st->loop = loop;
  st->conn = std::move(*conn);
  st->service = service;
  st->interval = interval;
  st->next_ping = loop->clock->now() + interval;
  auto reading = lark_reader(st);
  auto acking = lark_acker(st);
  auto pinging = lark_pinger(st);
  (void)co_await common::async::first_to_end(std::move(reading), std::move(acking), std::move(pinging));
  end.error = st->error;
  co_return end;
}

common::async::SessionEnd lark_failed(const std::shared_ptr<LarkLoop>& loop,
                                      const std::shared_ptr<std::uint32_t>& failures, const char* what,
                                      const ChannelError& error) {
  ++*failures;
  lark_plugin_logger()->warn("{} error={} consecutive_errors={}", what, error.display(), *failures);
  if (error.credential_refused()) {
    // No later attempt passes with these credentials.
    lark_plugin_logger()->error("Lark refused the app credentials");
    loop->give_up("Lark app credentials refused: " + error.text());
    return common::async::SessionEnd::Done;
  }
  // The platform may be out for long: the loop tries on at the longest wait.
  loop->state->set_failing(error.display());
  return common::async::SessionEnd::Failed;
}

boost::asio::awaitable<common::async::SessionEnd> lark_session(std::shared_ptr<LarkLoop> loop,
                                                               std::shared_ptr<std::uint32_t> failures) {
  ChannelResult<WsEndpointData> endpoint;
  endpoint = co_await loop->api->get_ws_endpoint();
  if (!endpoint) co_return lark_failed(loop, failures, "Lark WS endpoint fetch failed", endpoint.error());
  std::uint64_t ping = 120;
  if (endpoint->client_config && endpoint->client_config->ping_interval)
    ping = *endpoint->client_config->ping_interval;
  const auto interval = lark_floor_interval(ping);
  const auto service = extract_service_id(endpoint->url);
  lark_plugin_logger()->debug("Connecting to Lark WebSocket url={} service_id={} initial_ping_secs={}",
                              common::url_for_log(endpoint->url), service, interval.count());
  LarkListenEnd end;
  end = co_await connect_and_listen(loop, endpoint->url, service, interval);
  if (!end.connected) co_return lark_failed(loop, failures, "Lark WS connection error", *end.error);
  // An established connection resets the count; its loss is retried after
  // the first delay.
  *failures = 0;
  lark_plugin_logger()->warn("Lark WS connection error error={} consecutive_errors=0",
                             end.error ? end.error->display() : std::string("closed"));
  co_return common::async::SessionEnd::Healthy;
}

}  // namespace

void LarkLoop::give_up(std::string_view reason) const {
  state->set_fatal(reason);
  if (callbacks.connection_lost) callbacks.connection_lost(std::string(reason));
}

boost::asio::awaitable<void> ws_loop(std::shared_ptr<LarkLoop> loop) {
  auto failures = std::make_shared<std::uint32_t>(0);
  std::function<boost::asio::awaitable<common::async::SessionEnd>()> session = [loop, failures] {
    return lark_session(loop, failures);
  };
  auto options = platform_reconnect(*loop, "lark-ws");
  co_await common::async::run_reconnecting(std::move(session), std::move(options));
  lark_plugin_logger()->debug("Lark WS loop exited");
}

}  // namespace mirbex::channel::plugins::lark
