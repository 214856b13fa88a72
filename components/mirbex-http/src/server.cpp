// The HTTP/1.1 server over Beast's parser, with our own reply writer.
//
// Each worker thread runs one single-threaded io_context; a connection lives
// on one of them, so sockets and timers are typed with the io_context's own
// executor and nothing per connection needs a strand. Deadlines are lazy: one
// timer per connection, re-armed only when it fires before the stored
// deadline (or when a shorter deadline follows a longer one), so a request
// on a kept-alive connection costs no timer operation.
//
// A request is read in three steps, each driving Beast's parser over the
// connection's buffer with plain socket reads: waiting for its first bytes
// (the connection is idle then), the rest of the head, and the body, which is
// read only when the matched route will read it and only after the shared
// body memory budget has room for it. Until its head is complete a
// connection may be closed to admit a new one when the server is at its
// connection cap: nothing of the request has been acted on yet.

#include "mirbex/http/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include "chunked_body.hpp"
#include "connection_limits.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "mirbex/api_types/response.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/thread_name.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/websocket.hpp"
#include "request_checks.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace mirbex::http {

namespace {

using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::chrono::seconds kForcedCloseWait{5};
constexpr std::size_t kReadSize = 64 * 1024;         // most bytes one socket read takes
constexpr std::size_t kKeptBufferBytes = 16 * 1024;  // buffer capacity an idle connection may keep
constexpr std::size_t kDiscardLimit = 64 * 1024;     // bodies a route ignores are read and dropped up to this
constexpr std::size_t kWsFirstRead = 4 * 1024;       // first reservation of an incoming WebSocket message
constexpr std::size_t kKeptBatchBytes =
    256 * 1024;  // frame buffer a WebSocket session may keep between sends
constexpr std::chrono::seconds kAcceptLogPeriod{10};
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Freed blocks at least this large go back to the system at once.
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTopPad = 16 * 1024;
// After connections end or large bodies are dropped, the heap's free pages go
// back to the system once nothing more was released for kTrimQuiet, or
// kTrimLatest after the first release when releases keep coming.
constexpr std::chrono::seconds kTrimQuiet{1};
constexpr std::chrono::seconds kTrimLatest{5};
// A block this large (below the mmap threshold) freed on a thread makes
// glibc trim the top of that thread's heap.
constexpr std::size_t kHeapNudge = 128 * 1024;
constexpr std::int64_t kNotWaiting = -1;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// One connection as the server tracks it. Touched on its worker only, except
// the atomics, which the accept loop reads to pick a connection to close.
// `waiting_since` is set while the connection waits for a request head or
// reads one: such a connection may be closed to make room.
struct Conn {
  Conn(Executor ex, Clock::duration recheck_period) : executor(ex), timer(ex), recheck(recheck_period) {}
  Executor executor;
  // Idle: waiting for a request of which nothing has arrived; Head: reading
  // the rest of a head; Busy: reading a body, handling, replying.
  enum class Phase { Idle, Head, Busy, WebSocket, Closed } phase = Phase::Idle;
  Socket* socket = nullptr;  // the connection's socket while it is open
  asio::cancellation_signal signal;
  std::atomic<std::int64_t> waiting_since{kNotWaiting};  // ticks() when it began waiting for this head
  std::atomic<bool> evicting{false};                     // a close to make room is on its way

  // The lazy deadline: `deadline` is when the current read or write must be
  // done (max: none); the timer waits until `armed_for` (max: not waiting).
  Timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed_for = Clock::time_point::max();
  std::uint64_t generation = 0;
  Clock::duration recheck;
};

void close_socket(Conn& conn) {
  if (!conn.socket) return;
  error_code ec;
  conn.socket->shutdown(tcp::socket::shutdown_both, ec);
  conn.socket->close(ec);
}

void arm(const std::shared_ptr<Conn>& conn, Clock::time_point at);

void on_deadline_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation, const error_code& ec) {
  if (generation != conn->generation) return;  // a newer wait replaced this one
  conn->armed_for = Clock::time_point::max();
  if (ec || conn->phase == Conn::Phase::Closed) return;
  const auto now = Clock::now();
  if (now >= conn->deadline) {
    // Over time: the pending read or write ends with an error and the
    // connection closes.
    close_socket(*conn);
    return;
  }
  arm(conn, conn->deadline == Clock::time_point::max() ? now + conn->recheck : conn->deadline);
}

void arm(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
  conn->armed_for = at;
  conn->timer.expires_at(at);
  const auto generation = ++conn->generation;
  conn->timer.async_wait(
      [conn, generation](const error_code& ec) { on_deadline_timer(conn, generation, ec); });
}

void set_deadline_at(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
  conn->deadline = at;
  if (conn->deadline < conn->armed_for) arm(conn, conn->deadline);
}

void set_deadline(const std::shared_ptr<Conn>& conn, Clock::duration limit) {
  set_deadline_at(conn, Clock::now() + limit);
}

void clear_deadline(Conn& conn) { conn.deadline = Clock::time_point::max(); }

void stop_deadlines(Conn& conn) {
  ++conn.generation;
  conn.deadline = Clock::time_point::max();
  conn.armed_for = Clock::time_point::max();
  conn.timer.cancel();
}

// Marks the connection closed however its coroutine ends.
struct ConnEnd {
  Conn& conn;
  ~ConnEnd() {
    conn.phase = Conn::Phase::Closed;
    conn.waiting_since.store(kNotWaiting);
    conn.socket = nullptr;
    stop_deadlines(conn);
  }
};

// The Date header value, formatted once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

void split_target(Request& request) {
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/') {
    // Absolute form (http://host/path?query): keep only the path and query.
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    request.path.assign(target);
  } else {
    request.path.assign(target.substr(0, q));
    request.query.assign(target.substr(q + 1));
  }
}

bool skip_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "date");
}

bool has_line_break(std::string_view text) {
  // A plain loop: find_first_of with a set calls memchr once per character.
  return std::ranges::any_of(text, [](char c) { return c == '\r' || c == '\n'; });
}

// A field that would end the head or split it (CR, LF) is never written.
bool writable_field(std::string_view name, std::string_view value) {
  return !name.empty() && !has_line_break(name) && !has_line_break(value);
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Parses a request head straight into our Request: no intermediate Beast
// message. Bodies are read by the server itself (read_body). Beyond Beast's
// own checks, a head is refused when it has no Host (HTTP/1.1) or two of
// them (unless `refuse_repeated_host` is off: the request then goes on with
// every Host line for a layer to judge), or a Transfer-Encoding whose last
// coding is not chunked (its body has no end the server could find; reading
// on would take the body for the next request).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& request, bool refuse_repeated_host)
      : request_(request), refuse_repeated_host_(refuse_repeated_host) {}

  bool has_upgrade_field() const { return upgrade_field_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method_name.assign(method.data(), method.size());
    request_.method = http::parse_method(request_.method_name);
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    if (name == bhttp::field::upgrade) {
      upgrade_field_ = true;
    } else if (name == bhttp::field::host) {
      ++hosts_;
    } else if (name == bhttp::field::transfer_encoding) {
      transfer_encoding_.assign(value.data(), value.size());
      has_transfer_encoding_ = true;
    }
    request_.headers.add(std::string(name_string.data(), name_string.size()),
                         std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code& ec) override {
    if ((hosts_ > 1 && refuse_repeated_host_) || (hosts_ == 0 && request_.version >= 11)) {
      ec = bhttp::error::bad_value;
    } else if (has_transfer_encoding_ && !detail::last_coding_is_chunked(transfer_encoding_)) {
      ec = bhttp::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::string transfer_encoding_;  // the last Transfer-Encoding field
  unsigned hosts_ = 0;
  bool refuse_repeated_host_ = true;
  bool has_transfer_encoding_ = false;
  bool upgrade_field_ = false;
};

// The request head as a Beast message, for the WebSocket handshake.
bhttp::request<bhttp::empty_body> to_beast(const Request& request) {
  bhttp::request<bhttp::empty_body> out;
  out.method_string(request.method_name);
  out.target(request.target);
  out.version(request.version);
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  return out;
}

// A WebSocket upgrade that can be accepted: a key that is not 16 bytes of
// base64 or a version other than 13 makes it a plain request, which the
// WebSocket route refuses with 400.
bool asks_websocket_upgrade(const Request& request) {
  const auto key = request.headers.get_all("sec-websocket-key");
  const auto version = request.headers.get_all("sec-websocket-version");
  return key.size() == 1 && detail::is_websocket_key(key.front()) && version.size() == 1 &&
         version.front() == "13" && websocket::is_upgrade(to_beast(request));
}

}  // namespace

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

namespace {

// Writes the reply head into `out`; tells whether the body follows it.
bool write_head(std::string& out, unsigned version, bool head_only, const Response& response,
                bool keep_alive) {
  const int status = response.status;
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(status));
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (skip_header(name)) continue;
    if (!writable_field(name, value)) {
      logger()->warn("reply header dropped: it contains a line break name={}", name);
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += http_date();
  out += "\r\n";
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    append_number(out, response.body.size());
    out += "\r\n";
  }
  if (version == 10) {
    if (keep_alive) out += "Connection: keep-alive\r\n";
  } else if (!keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return !bodiless && !head_only && !response.body.empty();
}

asio::awaitable<error_code> write_response(const std::shared_ptr<Conn>& conn, Socket& socket,
                                           std::string& head, unsigned version, bool head_only,
                                           const Response& response, bool keep_alive,
                                           std::chrono::seconds timeout) {
  const bool with_body = write_head(head, version, head_only, response, keep_alive);
  set_deadline(conn, timeout);
  if (!with_body) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
    co_return ec;
  }
  // Head and body leave in one gathering write.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
  co_return ec;
}

// Closes after the reply without resetting the peer that is still sending a
// body nobody will read: stop sending, read and drop for a short while.
asio::awaitable<void> linger_close(const std::shared_ptr<Conn>& conn, Socket& socket,
                                   beast::flat_buffer& buffer) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::size_t total = 0;
  set_deadline(conn, kLingerTime);
  while (total < kLingerBytes && socket.is_open()) {
    buffer.clear();
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kKeptBufferBytes), kTuple);
    if (rec) break;
    total += n;
  }
  socket.close(ec);
}

// A reply the server makes itself (a bad head, no memory for a body); the
// connection closes after it.
asio::awaitable<void> refuse(const std::shared_ptr<Conn>& conn, Socket& socket, beast::flat_buffer& buffer,
                             std::string& head, unsigned version, Response response,
                             std::chrono::seconds timeout) {
  const auto ec = co_await write_response(conn, socket, head, version, false, response, false, timeout);
  if (!ec) co_await linger_close(conn, socket, buffer);
}

Response bad_request() { return normalize_boundary_error_response(Response::empty(400)); }

// The JSON error body that every error reply carries, for the one status the
// error envelope has no entry for.
Response header_too_large() {
  return error_response_reply(431,
                              api_types::ErrorResponse::new_with_details("Request header fields too large.",
                                                                         "REQUEST_HEADER_FIELDS_TOO_LARGE"));
}

Response server_busy() {
  return Response::text(503, "Too many request bodies in progress; try again later.");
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
  std::deque<std::move_only_function<void()>> waiting_;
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
    do {
      if (buffer.size() == hold.size()) {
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
    } while (!ws_.is_message_done());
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
    auto granted = hold.grow_between(least, want, Clock::now() + memory_wait_);
    auto lost = connection_lost();
    const auto result = co_await (std::move(granted) || std::move(lost));
    if (result.index() == 1) co_return Room::Lost;
    co_return std::get<0>(result) ? Room::Granted : Room::TimedOut;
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

  // Closes with `code` after a refused message (names the reason first: a
  // temporary string inside a co_await expression is destroyed twice by GCC 12).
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

// The worker threads and their io_contexts.
struct Server::Workers {
  Workers(unsigned n, std::string thread_name) {
    contexts.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this, ctx = contexts[i].get(), name = thread_name] {
        common::async::name_this_thread(name.c_str());
        for (;;) {
          try {
            ctx->run();
            break;
          } catch (const std::exception& e) {
            // A handler let an exception escape: log it and keep the thread.
            logger()->error("server worker handler failed error={}", e.what());
          } catch (...) {
            logger()->error("server worker handler failed error=unknown exception");
          }
        }
        {
          std::lock_guard lock(mutex);
          ++finished;
        }
        done.notify_all();
      });
    }
  }

  std::vector<Executor> executors() const {
    std::vector<Executor> out;
    for (const auto& ctx : contexts) out.push_back(ctx->get_executor());
    return out;
  }

  // Lets the threads end once their io_contexts run out of work, waiting at
  // most `limit`; then stops what is left and joins every thread.
  void finish(Clock::duration limit) {
    guards.clear();
    {
      std::unique_lock lock(mutex);
      if (!done.wait_for(lock, limit, [this] { return finished == threads.size(); })) {
        logger()->warn("server work did not end in time; stopping the workers");
        for (auto& ctx : contexts) {
          if (!ctx->stopped()) stuck.push_back(ctx.get());
        }
      }
    }
    for (auto* ctx : stuck) ctx->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  ~Workers() {
    // A context stopped with work outstanding may still be reached by that
    // work (a blocking job that resumes a handler): it is left allocated
    // rather than freed under it.
    for (auto& ctx : contexts) {
      if (std::find(stuck.begin(), stuck.end(), ctx.get()) != stuck.end()) (void)ctx.release();
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<Executor>> guards;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::vector<asio::io_context*> stuck;
};

struct Server::State {
  State(std::vector<Executor> workers, ServerOptions opts)
      : options(opts),
        executors(std::move(workers)),
        acceptor(std::in_place, executors.front()),
        budget(options.body_memory_budget, [this] { note_large_release(); }),
        trim_timer(std::in_place, executors.front()) {
    auto shortest =
        std::min({options.header_timeout, options.idle_timeout, options.body_timeout, options.write_timeout});
    recheck = std::max<Clock::duration>(shortest, std::chrono::seconds(1));
  }
  ~State() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  ServerOptions options;
  std::vector<Executor> executors;
  std::size_t next_worker = 0;       // accept loop only
  std::optional<Acceptor> acceptor;  // on the first worker
  int spare_fd = -1;                 // accept loop only: given up to accept when descriptors run out
  tcp::endpoint local;
  Clock::duration recheck{};
  std::shared_ptr<const Router> router;
  std::atomic<bool> started{false};
  std::atomic<bool> draining{false};
  // Set by start(), before the accept loop runs: the process may raise its
  // open-file limit between binding and serving.
  std::atomic<std::size_t> connection_limit{0};
  detail::MemoryBudget budget;
  mutable std::mutex mutex;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::size_t starting = 0;  // accepted, on their way to their worker (counted as open)
  // Moves on when a connection ends, turns down being closed to make room,
  // or begins waiting for a head while the accept loop waits for room
  // (`room_wanted`).
  common::async::WaitSet slots;
  std::atomic<bool> room_wanted{false};
  common::async::Event all_closed;
  common::async::Event accept_stopped;
  // Returning freed heap memory to the system: the timer lives on the first
  // worker; `last_release` is ticks() of the latest release.
  std::optional<Timer> trim_timer;
  std::atomic<std::int64_t> last_release{0};
  std::atomic<bool> trim_scheduled{false};
  std::atomic<bool> trim_stopped{false};

  // Defined beside note_release.
  void note_large_release();

  void remove(const std::shared_ptr<Conn>& conn) {
    bool now_empty = false;
    {
      std::lock_guard lock(mutex);
      conns.erase(conn);
      now_empty = conns.empty() && starting == 0 && draining.load();
    }
    slots.notify_all();
    if (now_empty) all_closed.set();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    return conns.size() + starting;
  }

  std::vector<std::shared_ptr<Conn>> snapshot() const {
    std::lock_guard lock(mutex);
    return {conns.begin(), conns.end()};
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// malloc_trim gives back the free pages inside every heap, but the free top
// of a thread's own heap goes back only when a large block is freed there:
// this frees one on the calling thread. (The pointer is volatile so that the
// compiler keeps the pair.)
void shrink_thread_heap() {
  void* volatile block = std::malloc(kHeapNudge);
  std::free(block);
}

// Gives the heap's free pages back to the system once releases have stopped
// for kTrimQuiet (or kTrimLatest after the first one). glibc keeps freed
// memory in its arenas, where the many small blocks of a crowd of
// connections leave it fragmented: without this the process stays at its
// peak size after a burst.
void arm_trim(Server::State& state, Clock::time_point first) {
  if (state.trim_stopped.load()) {
    state.trim_scheduled.store(false);
    return;
  }
  const Clock::time_point last{Clock::duration(state.last_release.load(std::memory_order_relaxed))};
  state.trim_timer->expires_at(std::min(last + kTrimQuiet, first + kTrimLatest));
  state.trim_timer->async_wait([&state, first](const error_code& ec) {
    if (ec || state.trim_stopped.load()) {
      state.trim_scheduled.store(false);
      return;
    }
    const auto now = Clock::now();
    const Clock::time_point latest{Clock::duration(state.last_release.load(std::memory_order_relaxed))};
    if (now < latest + kTrimQuiet && now < first + kTrimLatest) {
      arm_trim(state, first);
      return;
    }
    // Releases from now on schedule the next trim.
    state.trim_scheduled.store(false);
    for (const auto& executor : state.executors) asio::post(executor, shrink_thread_heap);
    malloc_trim(0);
  });
}

// Memory was freed (a connection ended, a large body or message was let go):
// schedules a trim on the first worker unless one is scheduled.
void note_release(Server::State& state) {
  const auto now = Clock::now();
  state.last_release.store(ticks(now), std::memory_order_relaxed);
  if (state.trim_stopped.load() || state.trim_scheduled.exchange(true)) return;
  asio::post(state.executors.front(), [&state, now] { arm_trim(state, now); });
}

asio::awaitable<void> run_websocket(StatePtr state, std::shared_ptr<Conn> conn, Socket& socket,
                                    const Request& request, Response response) {
  WsStream ws(WsSocket(std::move(socket)));
  conn->socket = &ws.next_layer().next_layer();
  conn->phase = Conn::Phase::WebSocket;
  stop_deadlines(*conn);  // the WebSocket stream keeps its own time-outs
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(state->options.websocket_message_limit);
  Headers extra = std::move(response.headers);
  ws.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& r) {
    for (const auto& [name, value] : extra) {
      if (skip_header(name) || iequals(name, "content-type") || iequals(name, "upgrade")) continue;
      if (!writable_field(name, value)) continue;
      r.insert(name, value);
    }
  }));
  if (state->draining.load()) co_return;
  const auto upgrade_request = to_beast(request);
  auto [ec] = co_await ws.async_accept(upgrade_request, kTuple);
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
  if (ws.is_open()) co_await session.close(1000, {});
  conn->socket = nullptr;
}

enum class HeadResult { Ready, Closed, Malformed, TooLarge };

// Reads one request head into `parser`. Unless bytes of it are buffered
// already, the connection first waits idle for them (the idle deadline, or
// the head deadline on a new connection); the rest of the head must arrive
// within the head deadline. Until the head is complete the connection counts
// as waiting, and may be closed to admit a new one.
asio::awaitable<HeadResult> read_head(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                                      beast::flat_buffer& buffer, RequestParser& parser, bool first) {
  const ServerOptions& options = state.options;
  struct Waiting {
    Conn& conn;
    ~Waiting() { conn.waiting_since.store(kNotWaiting, std::memory_order_relaxed); }
  } waiting{*conn};
  // Either the accept loop's search for a waiting connection sees this one,
  // or this one sees that room is wanted and wakes the loop.
  auto start_waiting = [&](Clock::time_point now) {
    conn->waiting_since.store(ticks(now));
    if (state.room_wanted.load()) state.slots.notify_all();
  };
  if (buffer.size() == 0) {
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    conn->phase = Conn::Phase::Idle;
    const auto now = Clock::now();
    set_deadline_at(conn, now + (first ? options.header_timeout : options.idle_timeout));
    start_waiting(now);
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kTuple);
    if (ec) co_return HeadResult::Closed;
    buffer.commit(n);
  }
  conn->phase = Conn::Phase::Head;
  bool deadline_set = false;
  for (;;) {
    error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (!ec && parser.is_header_done()) co_return HeadResult::Ready;
    if (ec == bhttp::error::header_limit) co_return HeadResult::TooLarge;
    if (ec && ec != bhttp::error::need_more) co_return HeadResult::Malformed;
    if (!deadline_set) {
      const auto now = Clock::now();
      set_deadline_at(conn, now + options.header_timeout);
      // A pipelined head that is not all here yet waits from now on.
      if (conn->waiting_since.load(std::memory_order_relaxed) == kNotWaiting) start_waiting(now);
      deadline_set = true;
    }
    auto [rec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kTuple);
    // The peer left mid-head, or the deadline closed the socket: no reply.
    if (rec) co_return HeadResult::Closed;
    buffer.commit(n);
  }
}

// What happens to a request body.
enum class BodyPlan {
  Read,     // the route reads it
  Discard,  // the route ignores it; small enough to read and drop, so the connection stays
  Leave,    // not read at all: the reply goes out and the connection closes
};

BodyPlan plan_body(const RouteContext& context, const Request& request,
                   const boost::optional<std::uint64_t>& length, bool expects_continue) {
  if (context.outcome() != RouteContext::Outcome::Matched) return BodyPlan::Leave;
  switch (context.body_use()) {
    case BodyUse::None:
      // A client waiting for "100 Continue" never gets one here; it may not
      // send the body at all, so the connection cannot stay.
      return length && *length <= kDiscardLimit && !expects_continue ? BodyPlan::Discard : BodyPlan::Leave;
    case BodyUse::Json: {
      const auto content_type = request.headers.get("content-type");
      if (!content_type || !is_json_content_type(*content_type)) return BodyPlan::Leave;
      break;
    }
    case BodyUse::Raw:
      break;
  }
  return request.body_too_large ? BodyPlan::Leave : BodyPlan::Read;
}

enum class BodyResult { Done, TooLarge, Malformed, Busy, Closed };

// Reads a request body of `length` bytes (none: chunked) before `deadline`,
// into request.body unless `keep` is false. A declared length was reserved
// by the caller; a chunked body's bytes are reserved in `hold` as it grows,
// and it may hold at most `limit` bytes.
asio::awaitable<BodyResult> read_body(const std::shared_ptr<Conn>& conn, Socket& socket,
                                      beast::flat_buffer& buffer, Request& request, bool keep,
                                      detail::MemoryHold& hold, boost::optional<std::uint64_t> length,
                                      std::size_t limit, Clock::time_point deadline) {
  std::optional<detail::ChunkedDecoder> chunks;
  if (!length) chunks.emplace(limit);
  std::uint64_t left = length.value_or(0);
  std::string* out = keep ? &request.body : nullptr;
  for (;;) {
    if (buffer.size() > 0) {
      const std::string_view in(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!chunks) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (out) out->append(in.data(), n);
        buffer.consume(n);
        left -= n;
        if (left == 0) co_return BodyResult::Done;
      } else {
        // The body takes no more than its hold; data that does not fit waits
        // in the buffer until the hold has grown.
        std::size_t used = 0;
        const auto status = chunks->feed(in, used, out, out ? hold.size() - request.body.size() : in.size());
        buffer.consume(used);
        if (status == detail::ChunkedDecoder::Status::Done) co_return BodyResult::Done;
        if (status == detail::ChunkedDecoder::Status::TooLarge) co_return BodyResult::TooLarge;
        if (status == detail::ChunkedDecoder::Status::Malformed) co_return BodyResult::Malformed;
        if (used < in.size()) {
          // The decoder's chunk sizes keep the body within `limit`.
          const std::size_t want = detail::next_hold_size(hold.size(), kReadSize, limit);
          clear_deadline(*conn);  // waiting for memory is no stalled read
          if (!co_await hold.grow_between(hold.size() + 1, want, deadline)) co_return BodyResult::Busy;
          request.body.reserve(hold.size());
          continue;
        }
      }
    }
    set_deadline_at(conn, deadline);
    if (buffer.capacity() < kReadSize) buffer.reserve(kReadSize);
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kTuple);
    if (ec == asio::error::eof) co_return BodyResult::Malformed;  // the body was cut short
    if (ec) co_return BodyResult::Closed;
    buffer.commit(n);
  }
}

bool expects_continue(const Request& request) {
  if (request.version < 11) return false;  // HTTP/1.0 clients know no interim replies
  const auto expect = request.headers.get("expect");
  return expect && iequals(*expect, "100-continue");
}

// Gives the memory of a large body back once the request is done.
void drop_body(Request& request, detail::MemoryHold& hold) {
  if (request.body.capacity() > kKeptBufferBytes) {
    std::string().swap(request.body);
  } else {
    request.body.clear();
  }
  hold.release();
}

asio::awaitable<void> run_connection(StatePtr state, std::shared_ptr<Conn> conn, Socket socket) {
  ConnEnd end{*conn};
  const ServerOptions& options = state->options;
  const std::shared_ptr<const Router> router = state->router;
  conn->socket = &socket;
  beast::flat_buffer buffer;
  std::string head;  // reply heads, reused
  Request request;
  {
    error_code ec;
    request.remote = socket.remote_endpoint(ec);
  }
  request.headers.reserve(16);
  bool first = true;
  for (;;) {
    if (state->draining.load()) break;
    request.clear();
    RequestParser parser(request, options.refuse_repeated_host);
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // bodies are read by read_body, under the route's limit
    const auto head_result = co_await read_head(*state, conn, socket, buffer, parser, first);
    first = false;
    if (head_result == HeadResult::Closed) break;
    if (head_result != HeadResult::Ready) {
      conn->phase = Conn::Phase::Busy;
      Response refusal = head_result == HeadResult::TooLarge ? header_too_large() : bad_request();
      co_await refuse(conn, socket, buffer, head, 11, std::move(refusal), options.write_timeout);
      break;
    }
    conn->phase = Conn::Phase::Busy;

    split_target(request);
    request.websocket_upgrade = parser.has_upgrade_field() && asks_websocket_upgrade(request);
    RouteContext context = router->match(request.method, request.path);
    bool keep_alive = parser.keep_alive();
    bool linger = false;
    detail::MemoryHold hold(state->budget);

    if (!parser.is_done()) {
      const auto length = parser.content_length();
      const std::size_t limit = context.body_limit();
      if (length && *length > limit) request.body_too_large = true;
      const bool wants_continue = expects_continue(request);
      const BodyPlan plan = plan_body(context, request, length, wants_continue);
      if (plan == BodyPlan::Leave) {
        keep_alive = false;
        linger = true;
      } else {
        const auto deadline = Clock::now() + options.body_timeout;
        if (plan == BodyPlan::Read && length) {
          clear_deadline(*conn);  // waiting for memory is no stalled read
          if (!co_await hold.grow_to(static_cast<std::size_t>(*length), deadline)) {
            Response refusal = server_busy();
            co_await refuse(conn, socket, buffer, head, request.version, std::move(refusal),
                            options.write_timeout);
            break;
          }
          request.body.reserve(static_cast<std::size_t>(*length));
        }
        if (plan == BodyPlan::Read && wants_continue) {
          set_deadline(conn, options.write_timeout);
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
          if (wec) break;
        }
        const BodyResult body = co_await read_body(conn, socket, buffer, request, plan == BodyPlan::Read,
                                                   hold, length, limit, deadline);
        if (body == BodyResult::Closed) break;
        if (body == BodyResult::Malformed || body == BodyResult::Busy) {
          Response refusal = body == BodyResult::Busy ? server_busy() : bad_request();
          co_await refuse(conn, socket, buffer, head, request.version, std::move(refusal),
                          options.write_timeout);
          break;
        }
        if (body == BodyResult::TooLarge) {
          request.body_too_large = true;
          drop_body(request, hold);
          keep_alive = false;
          linger = true;
        }
      }
    }

    clear_deadline(*conn);  // the handler takes the time it needs
    Response response;
    try {
      response = co_await router->handle(request, context);
    } catch (const std::exception& e) {
      logger()->error("request failed outside its handler path={} error={}", request.path, e.what());
      response = normalize_boundary_error_response(Response::empty(500));
    }
    drop_body(request, hold);

    if (response.upgrade && response.status == 101 && request.websocket_upgrade) {
      if (buffer.size() == 0) buffer.shrink_to_fit();
      co_await run_websocket(state, conn, socket, request, std::move(response));
      co_return;
    }
    if (response.status == 101 || response.status < 100 || response.status > 999)
      response = normalize_boundary_error_response(Response::empty(500));

    if (state->draining.load()) keep_alive = false;
    const bool head_only = request.method == Method::Head;
    auto wec = co_await write_response(conn, socket, head, request.version, head_only, response, keep_alive,
                                       options.write_timeout);
    if (wec) break;
    if (linger) {
      co_await linger_close(conn, socket, buffer);
      break;
    }
    if (!keep_alive) break;
  }
  conn->phase = Conn::Phase::Closed;
  conn->socket = nullptr;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Starts serving an accepted connection on its own worker. Everything the
// connection allocates comes from that worker's heap rather than the accept
// loop's, where the long-lived socket bookkeeping of the I/O layer is kept:
// mixed with it, a crowd's freed memory would stay pinned in the process.
void start_connection(const StatePtr& state, Socket socket) {
  {
    std::lock_guard lock(state->mutex);
    ++state->starting;
  }
  const Executor executor = socket.get_executor();
  asio::post(executor, [state, socket = std::move(socket)]() mutable {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const Executor executor = socket.get_executor();
    auto conn = std::make_shared<Conn>(executor, state->recheck);
    {
      std::lock_guard lock(state->mutex);
      state->conns.insert(conn);
      --state->starting;
    }
    asio::co_spawn(executor, run_connection(state, conn, std::move(socket)),
                   asio::bind_cancellation_slot(conn->signal.slot(), [state, conn](std::exception_ptr error) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         logger()->debug("connection ended with error={}", e.what());
                       } catch (...) {
                       }
                     }
                     state->remove(conn);
                     note_release(*state);
                   }));
  });
}

// Closes the connection that has waited longest for a request head (idle
// since its last reply, or still sending its head), unless closes already
// under way free enough slots: `wanted` slots must come free. False when no
// connection waits for a head.
bool close_longest_waiting(const StatePtr& state, std::size_t wanted) {
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard lock(state->mutex);
    std::size_t under_way = 0;
    std::int64_t oldest_since = std::numeric_limits<std::int64_t>::max();
    for (const auto& conn : state->conns) {
      if (conn->evicting.load()) {
        ++under_way;
        continue;
      }
      const auto since = conn->waiting_since.load();
      if (since != kNotWaiting && since < oldest_since) {
        oldest_since = since;
        oldest = conn;
      }
    }
    if (under_way >= wanted) return true;
    if (!oldest) return false;
    oldest->evicting.store(true);
  }
  asio::post(oldest->executor, [state, oldest] {
    // On the connection's own worker: it is suspended in a read, so a head
    // that completed meanwhile has cleared `waiting_since`.
    if (oldest->waiting_since.load(std::memory_order_relaxed) != kNotWaiting) {
      logger()->debug("closing the connection waiting longest for a request to admit a new one phase={}",
                      oldest->phase == Conn::Phase::Idle ? "idle" : "head");
      close_socket(*oldest);  // its read fails and the connection ends
      return;
    }
    // Its request head arrived in the meantime: it stays, another one is picked.
    oldest->evicting.store(false);
    state->slots.notify_all();
  });
  return true;
}

// Waits until the server may take one more connection: at the cap, the
// connection waiting longest for a request head is closed; with none
// waiting, it waits for one to end. False when the server stops meanwhile.
asio::awaitable<bool> make_room(StatePtr state) {
  struct Wanted {
    std::atomic<bool>& flag;
    ~Wanted() { flag.store(false); }
  } wanted{state->room_wanted};
  for (;;) {
    const auto seen = state->slots.epoch();
    if (state->draining.load()) co_return false;
    const std::size_t count = state->count();
    if (count < state->connection_limit) co_return true;
    state->room_wanted.store(true);
    close_longest_waiting(state, count - state->connection_limit + 1);
    co_await state->slots.wait(seen);
  }
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

void open_spare(Server::State& state) {
  if (state.spare_fd < 0) state.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// With no descriptor left, the spare one is given up to take the waiting
// connection off the listen queue: it takes the place of the connection
// waiting longest for a request head, or is closed at once when none waits,
// so the queue never stalls.
std::optional<Socket> accept_with_spare(const StatePtr& state, const Executor& target) {
  if (state->spare_fd < 0) return std::nullopt;
  ::close(state->spare_fd);
  state->spare_fd = -1;
  error_code ec;
  state->acceptor->non_blocking(true, ec);
  Socket socket = state->acceptor->accept(target, ec);
  open_spare(*state);
  if (ec) return std::nullopt;
  if (!close_longest_waiting(state, 1)) {
    socket.close(ec);
    return std::nullopt;
  }
  return socket;
}

asio::awaitable<void> accept_loop(StatePtr state) {
  detail::RepeatLimiter failures(kAcceptLogPeriod);
  for (;;) {
    open_spare(*state);
    const Executor target = state->executors[state->next_worker++ % state->executors.size()];
    auto [ec, accepted] = co_await state->acceptor->async_accept(target, kTuple);
    if (state->draining.load() || !state->acceptor->is_open()) break;
    std::optional<Socket> socket;
    if (!ec) {
      socket.emplace(std::move(accepted));
      if (const auto skipped = failures.due(Clock::now())) {
        logger()->warn("accept failures since the last report count={}", skipped);
      }
    } else {
      if (ec == asio::error::operation_aborted) break;
      std::size_t skipped = 0;
      if (failures.allow(Clock::now(), skipped)) {
        logger()->warn("accept failed error={} skipped={}", ec.message(), skipped);
      }
      if (out_of_descriptors(ec)) socket = accept_with_spare(state, target);
      if (!socket) {
        // Nothing taken off the queue: retry once a connection ends, or soon.
        if (out_of_descriptors(ec)) close_longest_waiting(state, 1);
        Timer pause(state->executors.front(), kAcceptRetry);
        auto paused = pause.async_wait(asio::use_awaitable);
        auto freed = state->slots.wait(state->slots.epoch());
        co_await (std::move(paused) || std::move(freed));
        continue;
      }
    }
    // Below the cap the connection starts without a coroutine of its own.
    if (state->count() >= state->connection_limit && !co_await make_room(state)) break;
    start_connection(state, std::move(*socket));
  }
  state->accept_stopped.set();
}

void close_acceptor(const StatePtr& state) {
  state->trim_stopped.store(true);
  asio::post(state->executors.front(), [state] {
    error_code ec;
    state->acceptor->close(ec);
    state->trim_timer->cancel();
  });
  state->slots.notify_all();  // an accept loop waiting for room sees the server stop
}

// Closes idle and WebSocket connections (or all of them when `force`).
void close_connections(const StatePtr& state, bool force) {
  for (const auto& conn : state->snapshot()) {
    asio::post(conn->executor, [conn, force] {
      if (conn->phase == Conn::Phase::Closed) return;
      if (force) conn->signal.emit(asio::cancellation_type::terminal);
      if (force || conn->phase != Conn::Phase::Busy) close_socket(*conn);
    });
  }
}

asio::awaitable<bool> wait_closed(StatePtr state, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (state->all_closed.wait() || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

// Freed blocks of large bodies go back to the system: glibc otherwise raises
// its mmap threshold to the largest block freed so far (up to 32 MiB), after
// which such blocks come from the heap and stay in the process once freed.
// A trimmed heap keeps only kTopPad free at its top (glibc keeps 128 KiB in
// each thread's heap).
void return_large_blocks_to_the_system() {
  static const bool done = [] {
    return mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 && mallopt(M_TOP_PAD, kTopPad) == 1;
  }();
  (void)done;
}

}  // namespace

void Server::State::note_large_release() { note_release(*this); }

Server::Server(std::shared_ptr<State> state, std::unique_ptr<Workers> workers)
    : state_(std::move(state)), workers_(std::move(workers)) {}

Server::~Server() {
  if (!state_->draining.exchange(true)) {
    close_acceptor(state_);
    close_connections(state_, true);
  }
  workers_->finish(kForcedCloseWait);
  // What a stopped worker left behind goes before its io_context.
  {
    std::lock_guard lock(state_->mutex);
    state_->conns.clear();
  }
  state_->acceptor.reset();
  state_->trim_timer.reset();
  workers_.reset();
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(asio::any_io_executor,
                                                                     const tcp::endpoint& endpoint,
                                                                     ServerOptions options) {
  return bind(endpoint, options);
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(const tcp::endpoint& endpoint,
                                                                     ServerOptions options) {
  const unsigned threads =
      options.threads == 0 ? common::async::Runtime::default_thread_count() : options.threads;
  auto workers = std::make_unique<Workers>(threads, options.thread_name);
  return_large_blocks_to_the_system();
  auto state = std::make_shared<State>(workers->executors(), options);
  error_code ec;
  Acceptor& acceptor = *state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state->local = acceptor.local_endpoint(ec);
  if (ec) {
    state->acceptor.reset();
    workers->finish(kForcedCloseWait);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return std::unique_ptr<Server>(new Server(std::move(state), std::move(workers)));
}

tcp::endpoint Server::local_endpoint() const { return state_->local; }

unsigned Server::thread_count() const { return static_cast<unsigned>(state_->executors.size()); }

void Server::start(std::shared_ptr<const Router> router) {
  if (state_->started.load()) return;
  state_->router = std::move(router);
  const ServerOptions& options = state_->options;
  state_->connection_limit = options.max_connections != 0
                                 ? options.max_connections
                                 : detail::connection_limit_for(detail::open_file_limit());
  if (state_->started.exchange(true)) return;
  asio::co_spawn(state_->executors.front(), accept_loop(state_), [](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        logger()->error("accept loop failed error={}", e.what());
      }
    }
  });
}

asio::awaitable<void> Server::shutdown() {
  auto state = state_;
  if (state->draining.exchange(true)) {
    co_await state->all_closed.wait();
    co_return;
  }
  close_acceptor(state);
  if (state->started.load()) co_await state->accept_stopped.wait();
  {
    std::lock_guard lock(state->mutex);
    if (state->conns.empty() && state->starting == 0) state->all_closed.set();
  }
  close_connections(state, false);
  if (co_await wait_closed(state, state->options.shutdown_grace)) co_return;
  logger()->warn("requests still running after the shutdown grace period; closing their connections");
  close_connections(state, true);
  if (!co_await wait_closed(state, kForcedCloseWait)) logger()->warn("connections did not close in time");
}

std::size_t Server::connection_count() const { return state_->count(); }

std::size_t Server::connection_limit() const { return state_->connection_limit.load(); }

std::size_t Server::body_memory_in_use() const { return state_->budget.in_use(); }

std::size_t Server::body_memory_waiters() const { return state_->budget.waiting(); }

}  // namespace mirbex::http
