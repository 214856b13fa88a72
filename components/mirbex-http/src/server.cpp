// The HTTP/1.1 server over Beast's parser, with our own reply writer.
//
// Each worker thread runs one single-threaded io_context; a connection lives
// on one of them, so sockets and timers are typed with the io_context's own
// executor and nothing per connection needs a strand. Deadlines are lazy: one
// timer per connection, re-armed only when it fires before the stored
// deadline (or when a shorter deadline follows a longer one), so a request
// on a kept-alive connection costs no timer operation.

#include "mirbex/http/server.hpp"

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
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "log.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/websocket.hpp"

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
using WsStream = websocket::stream<Socket>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::chrono::seconds kForcedCloseWait{5};
constexpr std::size_t kBodyReserveCap = 1024 * 1024;

// One connection as the server tracks it. Touched on its worker only.
struct Conn {
  Conn(Executor ex, Clock::duration recheck_period) : executor(ex), timer(ex), recheck(recheck_period) {}
  Executor executor;
  enum class Phase { Idle, Busy, WebSocket, Closed } phase = Phase::Idle;
  Socket* socket = nullptr;  // the connection's socket while it is open
  asio::cancellation_signal signal;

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

void set_deadline(const std::shared_ptr<Conn>& conn, Clock::duration limit) {
  conn->deadline = Clock::now() + limit;
  if (conn->deadline < conn->armed_for) arm(conn, conn->deadline);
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
    conn.socket = nullptr;
    stop_deadlines(conn);
  }
};

bool is_http_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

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

// A field that would end the head or split it (CR, LF) is never written.
bool writable_field(std::string_view name, std::string_view value) {
  return !name.empty() && name.find_first_of("\r\n") == std::string_view::npos &&
         value.find_first_of("\r\n") == std::string_view::npos;
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Parses a request straight into our Request: no intermediate Beast message.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // The largest body size reserved up front from Content-Length.
  void reserve_cap(std::size_t bytes) { reserve_cap_ = bytes; }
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
    if (name == bhttp::field::upgrade) upgrade_field_ = true;
    request_.headers.add(std::string(name_string.data(), name_string.size()),
                         std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length)
      request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, reserve_cap_)));
  }

  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::size_t reserve_cap_ = 0;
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

bool asks_websocket_upgrade(const Request& request) { return websocket::is_upgrade(to_beast(request)); }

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

// A reply written before any request could be formed (bad head), dressed by
// the error envelope like every other error reply.
asio::awaitable<void> write_bare(const std::shared_ptr<Conn>& conn, Socket& socket, std::string& head,
                                 int status, std::string text, std::chrono::seconds timeout) {
  Response response = normalize_boundary_error_response(Response::text(status, std::move(text)));
  co_await write_response(conn, socket, head, 11, false, response, false, timeout);
}

// Closes after the reply without resetting the peer that is still sending a
// body nobody will read: stop sending, read and drop for a short while.
asio::awaitable<void> linger_close(const std::shared_ptr<Conn>& conn, Socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  set_deadline(conn, kLingerTime);
  while (total < kLingerBytes && socket.is_open()) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
  socket.close(ec);
}

class BeastSession final : public WebSocketSession {
 public:
  explicit BeastSession(WsStream& ws) : ws_(ws) {}

  asio::awaitable<std::expected<std::string, WsError>> receive_text() override {
    for (;;) {
      buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
      if (ec) co_return std::unexpected(to_error(ec));
      if (!ws_.got_text()) continue;
      co_return beast::buffers_to_string(buffer_.data());
    }
  }

  asio::awaitable<std::expected<void, WsError>> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return std::unexpected(to_error(ec));
    co_return std::expected<void, WsError>{};
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason), kTuple);
    (void)ec;
  }

 private:
  WsError to_error(const error_code& ec) const {
    if (ec == websocket::error::closed)
      return {WsError::Kind::Closed, static_cast<std::uint16_t>(ws_.reason().code), "closed by peer"};
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream)
      return {WsError::Kind::Closed, 0, ec.message()};
    return {WsError::Kind::Failed, 0, ec.message()};
  }

  WsStream& ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

// The worker threads and their io_contexts.
struct Server::Workers {
  explicit Workers(unsigned n) {
    contexts.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this, ctx = contexts[i].get()] {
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
      : options(opts), executors(std::move(workers)), acceptor(std::in_place, executors.front()) {
    auto shortest =
        std::min({options.header_timeout, options.idle_timeout, options.body_timeout, options.write_timeout});
    recheck = std::max<Clock::duration>(shortest, std::chrono::seconds(1));
  }

  ServerOptions options;
  std::vector<Executor> executors;
  std::size_t next_worker = 0;       // accept loop only
  std::optional<Acceptor> acceptor;  // on the first worker
  tcp::endpoint local;
  Clock::duration recheck{};
  std::shared_ptr<const Router> router;
  std::atomic<bool> started{false};
  std::atomic<bool> draining{false};
  mutable std::mutex mutex;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  common::async::Event all_closed;
  common::async::Event accept_stopped;

  void remove(const std::shared_ptr<Conn>& conn) {
    bool now_empty = false;
    {
      std::lock_guard lock(mutex);
      conns.erase(conn);
      now_empty = conns.empty() && draining.load();
    }
    if (now_empty) all_closed.set();
  }

  std::vector<std::shared_ptr<Conn>> snapshot() const {
    std::lock_guard lock(mutex);
    return {conns.begin(), conns.end()};
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

asio::awaitable<void> run_websocket(StatePtr state, std::shared_ptr<Conn> conn, Socket& socket,
                                    const Request& request, Response response) {
  WsStream ws(std::move(socket));
  conn->socket = &ws.next_layer();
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
  BeastSession session(ws);
  try {
    co_await (*response.upgrade)(session);
  } catch (const std::exception& e) {
    logger()->warn("websocket handler failed error={}", e.what());
  }
  if (ws.is_open()) co_await session.close(1000, {});
  conn->socket = nullptr;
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
    conn->phase = Conn::Phase::Idle;
    if (state->draining.load()) break;
    request.clear();
    RequestParser parser(request);
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // the route's own limit applies once the head is known
    set_deadline(conn, first ? options.header_timeout : options.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
    conn->phase = Conn::Phase::Busy;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_bare(conn, socket, head, 431, "Request header fields too large",
                            options.write_timeout);
      } else if (is_http_error(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await write_bare(conn, socket, head, 400, "Malformed request", options.write_timeout);
      }
      break;
    }

    split_target(request);
    request.websocket_upgrade = parser.has_upgrade_field() && asks_websocket_upgrade(request);
    RouteContext context = router->match(request.method, request.path);
    bool keep_alive = parser.keep_alive();
    bool linger = false;

    if (!parser.is_done()) {
      const auto length = parser.content_length();
      const std::size_t limit = context.body_limit();
      if (length && *length > limit) {
        request.body_too_large = true;
      } else {
        const auto expect = request.headers.get("expect");
        if (expect && iequals(*expect, "100-continue")) {
          set_deadline(conn, options.write_timeout);
          const std::string_view go_on =
              request.version == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(go_on), kTuple);
          if (wec) break;
        }
        if (!length) parser.body_limit(limit);
        parser.reserve_cap(std::min(limit, kBodyReserveCap));
        set_deadline(conn, options.body_timeout);
        auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        if (bec == bhttp::error::body_limit) {
          request.body_too_large = true;
          request.body.clear();
        } else if (bec == bhttp::error::partial_message ||
                   (is_http_error(bec) && bec != bhttp::error::end_of_stream)) {
          // Truncated or malformed body: answer and close.
          co_await write_bare(conn, socket, head, 400, "Incomplete or malformed request body",
                              options.write_timeout);
          break;
        } else if (bec) {
          break;
        }
      }
      if (request.body_too_large) {
        keep_alive = false;
        linger = true;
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

    if (response.upgrade && response.status == 101 && request.websocket_upgrade) {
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
      co_await linger_close(conn, socket);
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

void start_connection(const StatePtr& state, Socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const Executor executor = socket.get_executor();
  auto conn = std::make_shared<Conn>(executor, state->recheck);
  {
    std::lock_guard lock(state->mutex);
    state->conns.insert(conn);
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
                 }));
}

asio::awaitable<void> accept_loop(StatePtr state) {
  for (;;) {
    const Executor target = state->executors[state->next_worker++ % state->executors.size()];
    auto [ec, socket] = co_await state->acceptor->async_accept(target, kTuple);
    if (state->draining.load() || !state->acceptor->is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      logger()->warn("accept failed error={}", ec.message());
      // Out of descriptors and similar: give the system a moment.
      Timer pause(state->executors.front(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    start_connection(state, std::move(socket));
  }
  state->accept_stopped.set();
}

void close_acceptor(const StatePtr& state) {
  asio::post(state->executors.front(), [state] {
    error_code ec;
    state->acceptor->close(ec);
  });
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

}  // namespace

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
  auto workers = std::make_unique<Workers>(threads);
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
    if (state->conns.empty()) state->all_closed.set();
  }
  close_connections(state, false);
  if (co_await wait_closed(state, state->options.shutdown_grace)) co_return;
  logger()->warn("requests still running after the shutdown grace period; closing their connections");
  close_connections(state, true);
  if (!co_await wait_closed(state, kForcedCloseWait)) logger()->warn("connections did not close in time");
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

}  // namespace mirbex::http
