// The WebSocket session of an upgraded connection: the handshake, Beast's
// stream over a socket whose writes take turns, text frames written in
// batches, and incoming messages held in the body memory budget.
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <list>
#include <span>

#include "log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/websocket.hpp"
#include "request_checks.hpp"
#include "server_parts.hpp"

namespace mirbex::http::detail {

namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Seconds a client refused at the WebSocket cap is told to wait.
constexpr std::string_view kWebSocketRetryAfter = "5";
constexpr std::size_t kWsFirstRead = 4 * 1024;  // first reservation of an incoming WebSocket message
constexpr std::size_t kKeptBatchBytes =
    256 * 1024;  // frame buffer a WebSocket session may keep between sends

// The request head as a Beast message, for the WebSocket handshake.
bhttp::request<bhttp::empty_body> to_beast(const Request& request) {
  bhttp::request<bhttp::empty_body> out;
  out.method_string(request.method_name);
  out.target(request.target);
  out.version(request.version);
  for (const auto& [name, value] : request.headers) out.insert(name.view(), value.view());
  return out;
}

// The socket under a WebSocket stream. Beast writes its own frames (control
// frames, closing, single messages) through async_write_some; the session
// writes batches of text frames it framed itself through the same call. The
// writes take turns, each written whole before the next starts, so that
// frames never interleave on the wire.
class WsSocket {
 public:
  using executor_type = Executor;
  using next_layer_type = Socket;

  explicit WsSocket(Socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& next_layer() noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` once the writes started before it are done.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(WriteInitiation<Buffers>{this}, token,
                                                                      buffers);
  }

 private:
  template <class Buffers>
  struct WriteInitiation {
    WsSocket* self;
    template <class Handler>
    void operator()(Handler&& handler, const Buffers& buffers) const {
      self->take_turn(buffers, std::forward<Handler>(handler));
    }
  };

  template <class Buffers, class Handler>
  void take_turn(const Buffers& buffers, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto write = [this, buffers, slot, handler = std::move(handler)]() mutable {
      // Runs on the connection's worker, as does the handler it completes.
      auto done = [this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
        end_turn();
        std::move(handler)(ec, n);
      };
      asio::async_write(socket_, buffers, asio::bind_cancellation_slot(slot, std::move(done)));
    };
    if (busy_) {
      waiting_.emplace_back(std::move(write));
      return;
    }
    busy_ = true;
    write();
  }

  void end_turn() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next();
  }

  Socket socket_;
  bool busy_ = false;
  // (A list: empty, it holds no memory; a deque holds a block of its own
  // from the start, on every open connection.)
  std::list<std::move_only_function<void()>> waiting_;
};

// How Beast closes the socket under a stream: as it closes a plain socket.
template <class Handler>
void async_teardown(beast::role_type role, WsSocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<WsSocket>;

// One unmasked text frame, FIN set: the frames a server sends.
void append_text_frame(std::string& out, std::string_view payload) {
  char head[10];
  std::size_t n = 2;
  head[0] = static_cast<char>(0x81);
  const std::uint64_t size = payload.size();
  if (size < 126) {
    head[1] = static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<char>(size >> 8);
    head[3] = static_cast<char>(size & 0xFF);
    n = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
    n = 10;
  }
  out.append(head, n);
  out.append(payload);
}

// The receive side reserves each incoming message in the server's body
// memory budget as it grows, and refuses a frame over the frame limit: Beast
// checks its message limit against each frame header (the message so far plus
// the new frame's length), so before every read that limit is lowered to the
// message so far plus one frame.
class BeastSession final : public WebSocketSession {
 public:
  BeastSession(WsStream& ws, detail::MemoryBudget& budget, const ServerOptions& options)
      : ws_(ws),
        budget_(budget),
        message_limit_(options.websocket_message_limit),
        frame_limit_(options.websocket_frame_limit),
        memory_wait_(options.body_timeout) {}

  asio::awaitable<std::expected<std::string, WsError>> receive_text() override {
    for (;;) {
      auto message = co_await read_message();
      if (!message) co_return std::unexpected(std::move(message.error()));
      if (ws_.got_text()) co_return std::move(*message);
    }
  }

  asio::awaitable<std::expected<WsMessage, WsError>> receive() override {
    auto message = co_await read_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return WsMessage{!ws_.got_text(), std::move(*message)};
  }

  asio::awaitable<std::expected<void, WsError>> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return std::unexpected(to_error(ec));
    co_return std::expected<void, WsError>{};
  }

  // The frames are framed here and leave in one write: one system call and
  // one wake-up of the peer for the lot instead of one of each per frame.
  asio::awaitable<std::expected<void, WsError>> send_texts(std::span<const std::string_view> texts) override {
    if (!ws_.is_open()) co_return std::unexpected(WsError{WsError::Kind::Closed, 0, "closed"});
    batch_.clear();
    for (const auto text : texts) append_text_frame(batch_, text);
    auto [ec, n] = co_await ws_.next_layer().async_write_some(asio::buffer(batch_), kTuple);
    if (batch_.capacity() > kKeptBatchBytes) std::string().swap(batch_);
    if (ec) co_return std::unexpected(to_error(ec));
    co_return std::expected<void, WsError>{};
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason), kTuple);
    (void)ec;
  }

  void abort() override {
    error_code ec;
    ws_.next_layer().next_layer().shutdown(asio::socket_base::shutdown_both, ec);
    ws_.next_layer().next_layer().close(ec);
  }

 private:
  asio::awaitable<std::expected<std::string, WsError>> read_message() {
    std::string message;
    detail::MemoryHold hold(budget_);
    auto buffer = asio::dynamic_buffer(message, message_limit_);
    // The message's first byte is awaited in the string's own room, with
    // nothing reserved: an idle connection holds no buffer and none of the
    // budget (4 KB each before, the most of what an idle WebSocket held).
    ws_.read_message_max(std::min(message_limit_, frame_limit_));
    if (auto [ec, n] = co_await ws_.async_read_some(buffer, 1, kTuple); ec)
      co_return std::unexpected(to_error(ec));
    while (!ws_.is_message_done()) {
      if (buffer.size() >= hold.size()) {
        // Full: reserve more, waiting while the budget (or this connection's
        // share of it) is spent.
        const std::size_t want = detail::next_hold_size(hold.size(), kWsFirstRead, message_limit_);
        if (want == hold.size()) {
          co_await fail(websocket::close_code::too_big, "message too big");
          co_return std::unexpected(WsError{WsError::Kind::Failed, 0, "message too big"});
        }
        const std::size_t least = std::min(want, hold.size() + kWsFirstRead);
        const Room room = co_await wait_for_room(hold, least, want);
        if (room == Room::Lost)
          co_return std::unexpected(
              WsError{WsError::Kind::Failed, 0, "connection lost while waiting for memory"});
        if (room == Room::TimedOut) {
          co_await fail(websocket::close_code::try_again_later, "server busy");
          co_return std::unexpected(WsError{WsError::Kind::Failed, 0, "no memory for the message in time"});
        }
        message.reserve(hold.size());
      }
      ws_.read_message_max(std::min(message_limit_, buffer.size() + frame_limit_));
      auto [ec, n] = co_await ws_.async_read_some(buffer, hold.size() - buffer.size(), kTuple);
      if (ec) co_return std::unexpected(to_error(ec));
    }
    message.resize(buffer.size());
    co_return message;
  }

  enum class Room { Granted, TimedOut, Lost };

  // Grows `hold` as grow_between does, waiting at most the memory wait. The
  // connection is watched meanwhile: nothing is read while the reader waits,
  // so a peer that resets the connection would otherwise keep the message
  // read so far, and the socket, until the wait ends.
  asio::awaitable<Room> wait_for_room(detail::MemoryHold& hold, std::size_t least, std::size_t want) {
    if (hold.try_grow_between(least, want)) co_return Room::Granted;
    std::optional<bool> grown;
    auto granted = common::async::keeping(hold.grow_between(least, want, Clock::now() + memory_wait_), grown);
    auto lost = connection_lost();
    std::size_t ended = 0;
    ended = co_await common::async::first_to_end(std::move(granted), std::move(lost));
    if (ended == 1) co_return Room::Lost;
    co_return *grown ? Room::Granted : Room::TimedOut;
  }

  // Completes once the peer has reset the connection (or it is closed both
  // ways, or the server closed the socket); never while the peer is just
  // sending, nor after it only stopped sending. Waits on the socket's error
  // condition, which a reset (or urgent data) raises.
  asio::awaitable<void> connection_lost() {
    Socket& socket = ws_.next_layer().next_layer();
    auto [ec] = co_await socket.async_wait(Socket::wait_error, kTuple);
    if (ec) co_return;  // the socket was closed under the wait
    pollfd state{socket.native_handle(), 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) != 0) co_return;
    // Woken by urgent data, which stays flagged until read: watching on would
    // wake at once again. Left to the memory wait (cancelled with it).
    Timer never(socket.get_executor(), Clock::time_point::max());
    auto [wait_ec] = co_await never.async_wait(kTuple);
    (void)wait_ec;
  }

  // Closes with `code` after a refused message.
  asio::awaitable<void> fail(websocket::close_code code, const char* why) {
    std::string reason(why);
    co_await close(static_cast<std::uint16_t>(code), std::move(reason));
  }

  WsError to_error(const error_code& ec) const {
    if (ec == websocket::error::closed)
      return {WsError::Kind::Closed, static_cast<std::uint16_t>(ws_.reason().code), "closed by peer"};
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream)
      return {WsError::Kind::Closed, 0, ec.message()};
    return {WsError::Kind::Failed, 0, ec.message()};
  }

  WsStream& ws_;
  detail::MemoryBudget& budget_;
  std::size_t message_limit_;
  std::size_t frame_limit_;
  Clock::duration memory_wait_;
  std::string batch_;  // the frames of one send_texts
};

}  // namespace

bool take_websocket(Server::State& state) {
  std::size_t open = state.websockets.load();
  do {
    if (open >= state.websocket_limit.load()) return false;
  } while (!state.websockets.compare_exchange_weak(open, open + 1));
  return true;
}

void release_websocket(Server::State& state) { state.websockets.fetch_sub(1); }

Response websockets_full(std::size_t limit) {
  auto reply = error_response_reply(
      503, api_types::ErrorResponse::new_with_details(
               fmt::format("Too many WebSocket connections: the server holds at most {} at once; try again "
                           "later.",
                           limit),
               "SERVICE_UNAVAILABLE", Json{{"limit", limit}}));
  reply.headers.set("Retry-After", std::string(kWebSocketRetryAfter));
  return reply;
}

bool asks_websocket_upgrade(const Request& request) {
  const auto key = request.headers.get_all("sec-websocket-key");
  const auto version = request.headers.get_all("sec-websocket-version");
  return key.size() == 1 && detail::is_websocket_key(key.front()) && version.size() == 1 &&
         version.front() == "13" && websocket::is_upgrade(to_beast(request));
}

asio::awaitable<void> run_websocket(StatePtr state, std::shared_ptr<Conn> conn, Socket& socket,
                                    Request& request, Response response) {
  WsStream ws(WsSocket(std::move(socket)));
  conn->socket = &ws.next_layer().next_layer();
  conn->phase = Conn::Phase::WebSocket;
  stop_deadlines(*conn);  // the WebSocket stream keeps its own time-outs
  // The handshake has its time-out; an open connection has none and is
  // never pinged: an idle connection costs no timer and no wake-up (a peer
  // that went away is seen by its socket, a stalled reader by the write
  // that stalls).
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(state->options.websocket_message_limit);
  Headers extra = std::move(response.headers);
  ws.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& r) {
    for (const auto& [name, value] : extra) {
      if (skip_header(name) || iequals(name, "content-type") || iequals(name, "upgrade")) continue;
      if (!writable_field(name, value)) continue;
      r.insert(name.view(), value.view());
    }
  }));
  if (state->draining.load()) co_return;
  // The request's copy and the answer's headers serve the handshake only:
  // an open connection keeps neither.
  error_code ec;
  {
    const auto upgrade_request = to_beast(request);
    auto [accepted] = co_await ws.async_accept(upgrade_request, kTuple);
    ec = accepted;
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  request = Request();
  response.body = std::string();
  if (ec) {
    logger()->debug("websocket handshake failed error={}", ec.message());
    co_return;
  }
  BeastSession session(ws, state->budget, state->options);
  try {
    co_await (*response.upgrade)(session);
  } catch (const std::exception& e) {
    logger()->warn("websocket handler failed error={}", e.what());
  }
  if (ws.is_open()) co_await session.close(1000, std::string());
  conn->socket = nullptr;
}
}  // namespace mirbex::http::detail

namespace mirbex::http {

boost::asio::awaitable<std::expected<WsMessage, WsError>> WebSocketSession::receive() {
  auto text = co_await receive_text();
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return WsMessage{false, std::move(*text)};
}

}  // namespace mirbex::http
