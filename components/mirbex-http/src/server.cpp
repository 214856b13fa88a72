// The HTTP/1.1 server over Beast.

#include "mirbex/http/server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "log.hpp"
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::chrono::seconds kForcedCloseWait{5};

struct Conn {
  explicit Conn(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  // Touched on the strand only.
  enum class Phase { Idle, Busy, WebSocket, Closed } phase = Phase::Idle;
  tcp::socket* socket = nullptr;
  asio::cancellation_signal signal;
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

asio::awaitable<error_code> write_response(beast::tcp_stream& stream, unsigned version, bool head,
                                           Response& response, bool keep_alive,
                                           std::chrono::seconds timeout) {
  bhttp::response<bhttp::string_body> out;
  out.result(static_cast<unsigned>(response.status));
  out.version(version == 10 ? 10 : 11);
  for (const auto& [name, value] : response.headers) {
    if (!skip_header(name)) out.insert(name, value);
  }
  out.set(bhttp::field::date, http_date());
  const int status = response.status;
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (bodiless) {
    // no payload and no length
  } else if (head) {
    out.content_length(response.body.size());
  } else {
    out.body() = std::move(response.body);
    out.content_length(out.body().size());
  }
  out.keep_alive(keep_alive);
  stream.expires_after(timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, kTuple);
  co_return ec;
}

// A reply written before any request could be formed (bad head), dressed by
// the error envelope like every other error reply.
asio::awaitable<void> write_bare(beast::tcp_stream& stream, int status, std::string text,
                                 std::chrono::seconds timeout) {
  Response response = normalize_boundary_error_response(Response::text(status, std::move(text)));
  co_await write_response(stream, 11, false, response, false, timeout);
}

// Closes after the reply without resetting the peer that is still sending a
// body nobody will read: stop sending, read and drop for a short while.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  stream.expires_after(kLingerTime);
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
  stream.close();
}

class BeastSession final : public WebSocketSession {
 public:
  explicit BeastSession(websocket::stream<beast::tcp_stream>& ws) : ws_(ws) {}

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

  websocket::stream<beast::tcp_stream>& ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions opts)
      : options(opts), executor(ex), accept_strand(asio::make_strand(ex)), acceptor(accept_strand) {}

  ServerOptions options;
  asio::any_io_executor executor;
  asio::any_io_executor accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint local;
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

asio::awaitable<void> run_websocket(StatePtr state, std::shared_ptr<Conn> conn, beast::tcp_stream& stream,
                                    const bhttp::request<bhttp::string_body>& upgrade_request,
                                    Response response) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  conn->socket = &beast::get_lowest_layer(ws).socket();
  conn->phase = Conn::Phase::WebSocket;
  beast::get_lowest_layer(ws).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(state->options.websocket_message_limit);
  Headers extra = std::move(response.headers);
  ws.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& r) {
    for (const auto& [name, value] : extra) {
      if (skip_header(name) || iequals(name, "content-type") || iequals(name, "upgrade")) continue;
      r.insert(name, value);
    }
  }));
  if (state->draining.load()) co_return;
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

asio::awaitable<void> run_connection(StatePtr state, std::shared_ptr<Conn> conn, tcp::socket socket) {
  const ServerOptions& options = state->options;
  beast::tcp_stream stream(std::move(socket));
  conn->socket = &stream.socket();
  beast::flat_buffer buffer;
  Request request;
  {
    error_code ec;
    request.remote = stream.socket().remote_endpoint(ec);
  }
  std::string body_store;
  bool first = true;
  for (;;) {
    conn->phase = Conn::Phase::Idle;
    if (state->draining.load()) break;
    bhttp::request_parser<bhttp::string_body> parser(std::piecewise_construct,
                                                     std::make_tuple(std::move(body_store)));
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // the route's own limit applies once the head is known
    stream.expires_after(first ? options.header_timeout : options.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    conn->phase = Conn::Phase::Busy;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_bare(stream, 431, "Request header fields too large", options.write_timeout);
      } else if (is_http_error(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await write_bare(stream, 400, "Malformed request", options.write_timeout);
      }
      break;
    }

    auto& message = parser.get();
    request.clear();
    request.method_name.assign(message.method_string());
    request.method = parse_method(request.method_name);
    request.target.assign(message.target());
    split_target(request);
    request.version = message.version();
    request.headers.reserve(16);
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.websocket_upgrade = websocket::is_upgrade(message);
    RouteContext context = state->router->match(request.method, request.path);
    bool keep_alive = message.keep_alive();
    bool linger = false;

    if (!parser.is_done()) {
      const auto length = parser.content_length();
      const std::size_t limit = context.body_limit();
      if (length && *length > limit) {
        request.body_too_large = true;
      } else {
        const auto expect = message[bhttp::field::expect];
        if (!expect.empty() && iequals(expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, message.version()};
          stream.expires_after(options.write_timeout);
          auto [wec, wn] = co_await bhttp::async_write(stream, go_on, kTuple);
          if (wec) break;
        }
        if (!length) parser.body_limit(limit);
        stream.expires_after(options.body_timeout);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (bec == bhttp::error::body_limit) {
          request.body_too_large = true;
        } else if (bec == bhttp::error::partial_message ||
                   (is_http_error(bec) && bec != bhttp::error::end_of_stream)) {
          // Truncated or malformed body: answer and close.
          co_await write_bare(stream, 400, "Incomplete or malformed request body", options.write_timeout);
          break;
        } else if (bec) {
          break;
        } else {
          request.body = std::move(message.body());
        }
      }
      if (request.body_too_large) {
        keep_alive = false;
        linger = true;
      }
    }

    Response response;
    try {
      response = co_await state->router->handle(request, context);
    } catch (const std::exception& e) {
      logger()->error("request failed outside its handler path={} error={}", request.path, e.what());
      response = normalize_boundary_error_response(Response::empty(500));
    }

    if (response.upgrade && response.status == 101 && request.websocket_upgrade) {
      co_await run_websocket(state, conn, stream, message, std::move(response));
      conn->phase = Conn::Phase::Closed;
      co_return;
    }
    if (response.status == 101) response = normalize_boundary_error_response(Response::empty(500));

    if (state->draining.load()) keep_alive = false;
    const bool head = request.method == Method::Head;
    auto wec =
        co_await write_response(stream, request.version, head, response, keep_alive, options.write_timeout);
    if (wec) break;
    if (linger) {
      co_await linger_close(stream);
      break;
    }
    if (!keep_alive) break;
    body_store = std::move(request.body);
    body_store.clear();
  }
  conn->phase = Conn::Phase::Closed;
  conn->socket = nullptr;
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

void start_connection(const StatePtr& state, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(socket.get_executor());
  {
    std::lock_guard lock(state->mutex);
    state->conns.insert(conn);
  }
  auto executor = socket.get_executor();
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
    auto [ec, socket] = co_await state->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(state->executor)), kTuple);
    if (state->draining.load() || !state->acceptor.is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      logger()->warn("accept failed error={}", ec.message());
      // Out of descriptors and similar: give the system a moment.
      asio::steady_timer pause(state->accept_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    start_connection(state, std::move(socket));
  }
  state->accept_stopped.set();
}

// Closes idle and WebSocket connections (or all of them when `force`).
void close_connections(const StatePtr& state, bool force) {
  for (const auto& conn : state->snapshot()) {
    asio::post(conn->strand, [conn, force] {
      if (conn->phase == Conn::Phase::Closed) return;
      if (force) conn->signal.emit(asio::cancellation_type::terminal);
      if ((force || conn->phase != Conn::Phase::Busy) && conn->socket) {
        error_code ec;
        conn->socket->shutdown(tcp::socket::shutdown_both, ec);
        conn->socket->close(ec);
      }
    });
  }
}

asio::awaitable<bool> wait_closed(StatePtr state, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (state->all_closed.wait() || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  if (!state_->draining.exchange(true)) {
    asio::post(state_->accept_strand, [state = state_] {
      error_code ec;
      state->acceptor.close(ec);
    });
    close_connections(state_, true);
  }
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(asio::any_io_executor executor,
                                                                     const tcp::endpoint& endpoint,
                                                                     ServerOptions options) {
  auto state = std::make_shared<State>(executor, options);
  error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state->local = state->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

tcp::endpoint Server::local_endpoint() const { return state_->local; }

void Server::start(std::shared_ptr<const Router> router) {
  state_->router = std::move(router);
  if (state_->started.exchange(true)) return;
  asio::co_spawn(state_->accept_strand, accept_loop(state_), [](std::exception_ptr error) {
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
  asio::post(state->accept_strand, [state] {
    error_code ec;
    state->acceptor.close(ec);
  });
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
