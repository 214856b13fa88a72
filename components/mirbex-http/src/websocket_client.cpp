// The outgoing WebSocket client over Beast and OpenSSL: the URL, the
// connection steps with their deadlines, and the message calls, each run on
// the connection's strand. The streams themselves (plain and TLS) are
// compiled apart (websocket_stream.hpp).

#include "mirbex/http/websocket_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <optional>
#include <utility>

#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/http/trust_store.hpp"
#include "websocket_stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace mirbex::http {

namespace {

using Kind = WebSocketError::Kind;

// One parsed address whose parts serve different steps: resolve() reads host and port, the TLS
// stream takes host, and upgrade() reads host_header and target. A dialed connection fills in just
// the parts its next step reads.
struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;  // path and query
};

// Cuts the URL from the outside in: scheme, fragment, user information, then port. An authority of
// name:8080 followed by /chat?x=1#top gives host name, port 8080, host_header name:8080 and target
// /chat?x=1. The scheme has to be in lower case; an empty host, or a port outside 1 to 65535,
// gives nothing.
std::optional<WsTarget> parse_ws_url(std::string_view url) {
  WsTarget out;
  if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The last @ ends the user information, so an earlier one stays part of it. It is dropped before
  // host_header is taken and reaches no later step.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are looked at first because the search for the last colon would cut an IPv6 address
  // inside its own groups.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // The length and digit checks keep std::stoi from throwing: five digits give at most 99999,
    // which fits an int and is then refused by the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
  }
  out.host = std::string(host);
  // A colon with nothing after it counts as no port and takes the scheme's default too.
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.host_header = std::string(authority);
  // The request target has to begin with a slash: ?x=1 becomes /?x=1, and an empty rest becomes a
  // single slash.
  out.target = rest.empty() ? "/" : (rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest));
  return out;
}

WebSocketError error_of(Kind kind, std::string message) {
  WebSocketError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Serves both directions: close() checks the caller's code with it and failure() the peer's. 1005
// and 1006 are reserved for local reports and never travel in a frame; 1015, reserved likewise, is
// caught by the upper bound of 1014, as is the whole range up to 2999.
bool sendable_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  return code != 1004 && code != 1005 && code != 1006;
}

// The step a failure happened in decides what a plain network error means.
enum class Step { Resolve, Connect, Tls, Upgrade, Open };

// The forms an abrupt end takes at the different layers: the socket's own errors, a TLS stream cut
// without its closing message, and an HTTP reply that stops early.
bool lost(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message;
}

// The order of the tests matters. Timeout and cancellation come first because they mean the same
// in each step; after them, resolve and connect errors are settled by the step alone. The later
// steps look at the code itself, and what none of the tests claims ends as Failed.
WebSocketError classify(const error_code& ec, Step step) {
  namespace wse = websocket;
  if (ec == beast::error::timeout) return error_of(Kind::Timeout, "timed out");
  if (ec == asio::error::operation_aborted) return error_of(Kind::Cancelled, "cancelled");
  if (step == Step::Resolve) return error_of(Kind::Resolve, ec.message());
  if (step == Step::Connect) return error_of(Kind::Connect, ec.message());
  // A peer that hangs up during the handshake is left to the lost() test below, so it is reported
  // as ConnectionLost and not as a TLS problem.
  if (step == Step::Tls && !lost(ec)) return error_of(Kind::Tls, ec.message());
  if (ec == wse::error::message_too_big) return error_of(Kind::TooBig, "message too big");
  if (ec == wse::error::buffer_overflow) return error_of(Kind::TooBig, "message too big");
  if (lost(ec)) {
    if (step == Step::Open)
      return error_of(Kind::ConnectionLost, "the connection ended without a close frame");
    return error_of(Kind::ConnectionLost, "the server closed the connection");
  }
  if (step == Step::Upgrade) {
    if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow)
      return error_of(Kind::HeadTooLarge, "the server's reply head is too large");
    if (ec == wse::error::no_connection || ec == wse::error::no_connection_upgrade ||
        ec == wse::error::no_upgrade || ec == wse::error::no_upgrade_websocket)
      return error_of(Kind::BadUpgrade, "the server did not upgrade to WebSocket");
    if (ec == wse::error::no_sec_accept || ec == wse::error::bad_sec_accept)
      return error_of(Kind::BadUpgrade, "the server's Sec-WebSocket-Accept does not match");
    // Comparing categories takes in all of Beast's HTTP parser errors at once. The head limits
    // share that category, so they have to be tested before this.
    if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category() ||
        ec == wse::error::bad_http_version || ec == wse::condition::handshake_failed)
      return error_of(Kind::BadUpgrade, "invalid HTTP reply to the upgrade request");
  }
  if (ec == wse::condition::protocol_violation) return error_of(Kind::Protocol, ec.message());
  return error_of(Kind::Failed, ec.message());
}

// Repeated fields are added one by one, in the order Beast iterates them, and not joined here.
Headers headers_of(const beast::http::fields& fields) {
  Headers out;
  for (const auto& field : fields) out.add(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace

// The state behind a connection, shared by its handle, its running calls and its deadline timers.
// It has to be owned by a shared_ptr, since deadline() and on_strand() call shared_from_this().
// The socket and the read buffer are worked on from the strand, which is what lets a read, a write
// and an abort from different threads meet without a lock.
struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  explicit Impl(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  // Declared before ws, so it is destroyed after the TLS stream that was made from it.
  std::optional<asio::ssl::context> tls_context;
  std::unique_ptr<detail::WsStream> ws;
  WebSocketOptions options;
  // Written by upgrade() before the connection's handle exists and left alone afterwards, which is
  // why the accessors can read this and response_headers without going through the strand.
  std::string subprotocol;
  Headers response_headers;
  // Shared by all reads and cleared at the start of each, so a second read must not begin while
  // one is pending.
  beast::flat_buffer buffer;
  bool timed_out = false;  // a write or ping deadline closed the socket

  void close_socket() {
    // There is no stream until the TCP connect has succeeded. Errors are ignored below because
    // this may run several times on one connection: from a deadline, a failure and the destructor.
    if (!ws) return;
    error_code ignored;
    ws->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws->lowest().socket().close(ignored);
  }

  // Closes the socket when `limit` passes before the returned guard is
  // dropped; the guard tells whether that happened.
  struct Deadline {
    std::shared_ptr<asio::steady_timer> timer;
    // Shared with the timer's handler, which may still run after the guard is gone and then needs
    // somewhere to write.
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    ~Deadline() {
      if (timer) timer->cancel();
    }
  };
  Deadline deadline(std::chrono::milliseconds limit) {
    Deadline d;
    // A limit of zero or less means no deadline: the guard has no timer and fired stays false.
    if (limit.count() <= 0) return d;
    d.timer = std::make_shared<asio::steady_timer>(strand, limit);
    auto on_due = [self = shared_from_this(), fired = d.fired](const error_code& ec) {
      // An error here means the timer was cancelled because the guarded call ended first.
      if (ec) return;
      *fired = true;
      // Set before the socket is closed, so that calls ended by the closing find the flag when
      // they ask failure() for their error.
      self->timed_out = true;
      self->close_socket();
    };
    d.timer->async_wait(std::move(on_due));
    return d;
  }

  // Turns an error on an open connection into the caller's result, and shuts the socket unless the
  // peer closed properly. The timed_out test has to come first: closing a socket ends its pending
  // operations with operation_aborted, which classify() would report as Cancelled although nobody
  // cancelled.
  WebSocketError failure(const error_code& ec) {
    // A deadline that closed the socket under a concurrent call.
    if (timed_out) return error_of(Kind::Timeout, "a write timed out");
    WebSocketError e = classify(ec, Step::Open);
    // A close frame that came in before a teardown the peer cut short (a
    // TLS front that drops its socket without waiting for our close_notify)
    // still closed the connection properly: its code counts.
    const bool closed_then_cut =
        ec != asio::error::operation_aborted && ws->reason().code != websocket::close_code::none;
    if (ec == websocket::error::closed || closed_then_cut) {
      const auto& reason = ws->reason();
      const auto code = static_cast<std::uint16_t>(reason.code);
      // A code that may not travel in a frame turns the close into a protocol error: 2500, say, is
      // refused by sendable_close_code() and gives Protocol instead of Closed.
      if (reason.code != websocket::close_code::none && !sendable_close_code(code)) {
        e = error_of(Kind::Protocol,
                     "the peer sent close code " + std::to_string(code) + ", which is not allowed");
      } else {
        e = error_of(Kind::Closed, "closed by the peer");
        // 1005 is the WebSocket standard's value for a close frame that carried no code.
        e.close_code = reason.code == websocket::close_code::none ? 1005 : code;
        e.close_reason = std::string(reason.reason.data(), reason.reason.size());
      }
    }
    // Cancelled is among the kinds that shut the socket, so cancelling a pending read ends the
    // whole connection and not just that call.
    if (e.kind != Kind::Closed) close_socket();
    return e;
  }

  asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> do_read() {
    // The two ways differ in what an oversized message costs. On the plain path the stream's error
    // goes through failure(), which shuts the socket; the skipping path returns TooBig with the
    // connection still usable.
    if (options.skip_oversized) co_return co_await do_read_skipping();
    buffer.clear();
    const error_code ec = co_await ws->read(buffer);
    if (ec) co_return std::unexpected(failure(ec));
    WebSocketMessage out{ws->got_binary(), beast::buffers_to_string(buffer.data())};
    buffer.clear();
    co_return out;
  }

  // A message read piece by piece: one that grows over the cap is dropped as
  // it comes, its first bytes kept for the caller.
  asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> do_read_skipping() {
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    buffer.clear();
    bool over = false;
    std::string prefix;
    for (;;) {
      const error_code ec = co_await ws->read_some(buffer, kPiece);
      if (ec) co_return std::unexpected(failure(ec));
      // A message of exactly max_message_size passes. With a cap of 100000, a first piece of 65536
      // bytes is kept and a second full piece makes 131072, which is over. Memory is thus bounded
      // by the cap plus about one piece. The test runs once per message, so prefix is taken from
      // its beginning.
      if (!over && buffer.size() > options.max_message_size) {
        over = true;
        prefix = beast::buffers_to_string(beast::buffers_prefix(kOversizedPrefix, buffer.data()));
      }
      // From here on each piece is thrown away, but reading goes on to the message's end; stopping
      // early would leave the rest to be taken for the start of the next read.
      if (over) buffer.clear();
      if (ws->is_message_done()) break;
    }
    // Returned without failure(), which would shut the socket: the stream now stands at a message
    // boundary and the next read can go on.
    if (over) {
      WebSocketError e = error_of(Kind::TooBig, "message too big, skipped");
      e.prefix = std::move(prefix);
      co_return std::unexpected(std::move(e));
    }
    WebSocketMessage out{ws->got_binary(), beast::buffers_to_string(buffer.data())};
    buffer.clear();
    co_return out;
  }

  // A write or a ping under the write deadline.
  asio::awaitable<std::expected<void, WebSocketError>> sending(asio::awaitable<error_code> send) {
    // An asio awaitable does not start until it is awaited, so the deadline is running before the
    // first byte of the send goes out.
    auto guard = deadline(options.write_timeout);
    const error_code ec = co_await std::move(send);
    if (!ec) co_return std::expected<void, WebSocketError>{};
    // This call's own deadline, as opposed to timed_out, which may have been set by another call
    // on the same connection. Without the test, the aborted write could not be told from a
    // cancelled one.
    if (*guard.fired) {
      close_socket();
      co_return std::unexpected(error_of(Kind::Timeout, "a write timed out"));
    }
    co_return std::unexpected(failure(ec));
  }

  asio::awaitable<std::expected<void, WebSocketError>> do_write(std::string data, bool binary) {
    // The buffer only points into data. That is enough because data lives in this coroutine's
    // frame, which stays until the send has ended.
    co_return co_await sending(ws->write(asio::buffer(data), binary));
  }

  asio::awaitable<std::expected<void, WebSocketError>> do_ping(std::string payload) {
    // Beast's ping_data has a fixed capacity of 125 bytes and throws beyond it; ping() refuses
    // longer payloads before this is reached.
    const websocket::ping_data data(payload);
    co_return co_await sending(ws->ping(data));
  }

  asio::awaitable<std::expected<void, WebSocketError>> do_close(std::uint16_t code, std::string reason) {
    const websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    // Runs outside sending(), so write_timeout does not apply; the stream's own deadlines limit
    // the wait for the peer's close frame.
    const error_code ec = co_await ws->close(cr);
    // The socket goes in each case, whether or not the handshake succeeded, so no call can follow
    // a close.
    close_socket();
    if (!ec || ec == websocket::error::closed) co_return std::expected<void, WebSocketError>{};
    // The peer's close frame came, and then the connection's end went wrong
    // (a TLS layer ended without its own closing message, the socket already
    // shut): the closing handshake itself was complete.
    if (ws->reason().code != websocket::close_code::none) co_return std::expected<void, WebSocketError>{};
    // Uses classify() and not failure(), since the socket is already shut and the peer's close
    // code has been dealt with above.
    co_return std::unexpected(classify(ec, Step::Open));
  }

  // Runs `op` on the strand for a caller on any executor, the connection's
  // state kept alive until it ends.
  template <class T>
  static asio::awaitable<T> holding(std::shared_ptr<Impl> self, asio::awaitable<T> op) {
    (void)self;
    co_return co_await std::move(op);
  }
  // A cancellation of the caller reaches `op` through a signal that is
  // emitted on the strand and lives as long as anyone may emit it: co_spawn
  // alone hands a cancellation from another executor over with a post that
  // can run after `op` ended and freed its signal.
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    // Owned by this frame and by each queued emit, so the signal outlives whichever of them ends
    // first.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state;
    state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    // A caller without cancellation support has no slot to assign a handler to, and the operation
    // then simply runs to its end.
    if (caller.is_connected()) {
      caller.assign([signal, on = strand](asio::cancellation_type type) {
        // Emitting from the caller's thread would race with the operation; the dispatch puts it in
        // line with the connection's other work.
        asio::dispatch(on, [signal, type] { signal->emit(type); });
      });
    }
    // Takes the handler out of the caller's slot on each way out, exceptions included. Left there,
    // a later cancellation of the caller would still be sent to an operation that is over.
    struct Unhook {
      asio::cancellation_slot slot;
      ~Unhook() {
        if (slot.is_connected()) slot.clear();
      }
    } unhook{caller};
    T result{};
    // The new coroutine is bound to the signal's slot and not to the caller's, so the handler
    // above is the one path by which a cancellation arrives. The awaited result resumes on the
    // caller's own executor.
    result = co_await asio::co_spawn(strand, holding(shared_from_this(), std::move(op)),
                                     asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    co_return result;
  }
};

namespace {

using Connected = std::expected<std::unique_ptr<WebSocketConnection>, WebSocketError>;

// Resolves within the connect deadline.
asio::awaitable<std::expected<tcp::resolver::results_type, WebSocketError>> resolve(
    const WsTarget& target, std::chrono::milliseconds limit) {
  // Both callers run on the strand, so the resolver works there too.
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  error_code ec;
  // ec and resolved are filled in through references while the lookup runs, so they are declared
  // before it. If the lookup ended in time, ec decides whether resolved may be read.
  std::optional<tcp::resolver::results_type> resolved;
  auto resolving = common::async::keeping(
      resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec)),
      resolved);
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, limit, std::move(resolving));
  if (!in_time) co_return std::unexpected(error_of(Kind::Timeout, "resolving the host timed out"));
  if (ec) co_return std::unexpected(classify(ec, Step::Resolve));
  co_return std::move(*resolved);
}

// The opening handshake; nothing when the connection is open.
asio::awaitable<std::optional<WebSocketError>> upgrade(WebSocketConnection::Impl& impl,
                                                       const WsTarget& target) {
  const auto& options = impl.options;
  websocket::response_type reply;
  const error_code ec = co_await impl.ws->upgrade(options, target.host_header, target.target, reply);
  // A complete HTTP reply other than an upgrade. Unlike the other failures it carries the server's
  // answer, so the caller can act on the status or headers; the body is cut to the limit before it
  // is handed over.
  if (ec == websocket::error::upgrade_declined) {
    WebSocketError e = error_of(Kind::Refused, "HTTP error: " + std::to_string(reply.result_int()) + " " +
                                                   std::string(reply.reason()));
    e.status = static_cast<int>(reply.result_int());
    e.reason_phrase = std::string(reply.reason());
    e.headers = headers_of(reply.base());
    e.body = reply.body().substr(0, kWebSocketRefusalBodyLimit);
    co_return e;
  }
  if (ec) co_return classify(ec, Step::Upgrade);
  const auto chosen = reply[beast::http::field::sec_websocket_protocol];
  // No choice by the server is accepted even when subprotocols were offered. A choice has to equal
  // one of the offers exactly, so with none offered any choice is refused.
  if (!chosen.empty()) {
    bool offered = false;
    for (const auto& p : options.subprotocols) offered = offered || p == chosen;
    if (!offered) co_return error_of(Kind::BadUpgrade, "the server chose a subprotocol that was not offered");
  }
  impl.subprotocol = std::string(chosen);
  impl.response_headers = headers_of(reply.base());
  co_return std::nullopt;
}

// Takes a connection from name to open WebSocket. connect_timeout is granted anew to the lookup,
// the TCP connect and the TLS handshake: with 10 seconds, these may take up to 30 together, not
// counting the trust store and the upgrade. Failures before ws is set need no close_socket(), as
// the local stream still owns the socket.
asio::awaitable<Connected> connect_on_strand(std::shared_ptr<WebSocketConnection::Impl> impl,
                                             WsTarget target) {
  auto endpoints = co_await resolve(target, impl->options.connect_timeout);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  beast::tcp_stream tcp_stream(impl->strand);
  tcp_stream.expires_after(impl->options.connect_timeout);
  error_code ec;
  co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify(ec, Step::Connect));
  if (impl->options.tcp_no_delay) {
    // A refused option costs only latency, so it does not fail the connect.
    error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  if (target.tls) {
    co_await prepare_trusted_roots();  // read off the event loop
    auto& context = impl->tls_context.emplace(asio::ssl::context::tls_client);
    // Renewed after the trust store is ready, so that time spent building it is not taken from the
    // handshake.
    tcp_stream.expires_after(impl->options.connect_timeout);
    impl->ws = detail::make_tls_stream(std::move(tcp_stream), context, target.host);
    ec = co_await impl->ws->secure();
    if (ec) {
      impl->close_socket();
      co_return std::unexpected(classify(ec, Step::Tls));
    }
  } else {
    impl->ws = detail::make_plain_stream(std::move(tcp_stream));
  }
  // The WebSocket layer keeps its own deadlines from here on.
  impl->ws->lowest().expires_never();
  // upgrade() leaves the socket alone when it fails; closing it is up to the caller.
  auto failed = co_await upgrade(*impl, target);
  if (failed) {
    impl->close_socket();
    co_return std::unexpected(std::move(*failed));
  }
  co_return std::make_unique<WebSocketConnection>(std::move(impl));
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the socket without a close frame; a polite end needs close() first. The last owner may be
// on any thread, so the work goes to the strand, and the captured impl keeps the state alive until
// it has run there.
WebSocketConnection::~WebSocketConnection() {
  if (!impl_) return;
  auto drop = [impl = impl_] { impl->close_socket(); };
  asio::dispatch(impl_->strand, std::move(drop));
}

// The same drop while the handle lives on: pending calls end with an error, and the handle itself
// stays valid for them to return through.
void WebSocketConnection::abort() {
  auto drop = [impl = impl_] { impl->close_socket(); };
  asio::dispatch(impl_->strand, std::move(drop));
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> WebSocketConnection::read() {
  // do_read() merely creates its coroutine here; its body begins on the strand, when on_strand()
  // has it awaited. The other calls below work the same way.
  co_return co_await impl_->on_strand(impl_->do_read());
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::write_text(std::string text) {
  co_return co_await impl_->on_strand(impl_->do_write(std::move(text), false));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::write_binary(std::string bytes) {
  co_return co_await impl_->on_strand(impl_->do_write(std::move(bytes), true));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::ping(std::string payload) {
  // A WebSocket control frame has at most 125 bytes of payload. Checked before the strand is
  // entered, so a refused ping leaves the connection untouched.
  if (payload.size() > 125)
    co_return std::unexpected(error_of(Kind::Invalid, "a ping carries at most 125 bytes"));
  co_return co_await impl_->on_strand(impl_->do_ping(std::move(payload)));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::close(std::uint16_t code,
                                                                                std::string reason) {
  if (!sendable_close_code(code))
    co_return std::unexpected(
        error_of(Kind::Invalid, "close code " + std::to_string(code) + " cannot be sent"));
  // The 125 bytes of a control frame less the 2 that hold the close code.
  if (reason.size() > 123)
    co_return std::unexpected(error_of(Kind::Invalid, "a close reason has at most 123 bytes"));
  co_return co_await impl_->on_strand(impl_->do_close(code, std::move(reason)));
}

const std::string& WebSocketConnection::subprotocol() const { return impl_->subprotocol; }
const Headers& WebSocketConnection::response_headers() const { return impl_->response_headers; }
bool WebSocketConnection::tls() const { return impl_->ws && impl_->ws->tls(); }

asio::awaitable<Connected> websocket_connect(std::string url, WebSocketOptions options) {
  auto target = parse_ws_url(url);
  if (!target) co_return std::unexpected(error_of(Kind::Invalid, "invalid WebSocket URL"));
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WebSocketConnection::Impl>(executor);
  // Set before anything runs on the strand, so no other thread can see the options change.
  impl->options = std::move(options);
  // Through the connection's own hand-over of a cancellation (see on_strand):
  // a caller that gives up on the connect must not reach a freed signal.
  auto keep = impl;
  // The first reference is moved into the coroutine passed as argument; keep is the second one, on
  // which on_strand() is called and which holds the state until it returns.
  co_return co_await keep->on_strand(connect_on_strand(std::move(impl), std::move(*target)));
}

DialedTls::DialedTls(std::shared_ptr<WebSocketConnection::Impl> impl) : impl_(std::move(impl)) {}
DialedTls::DialedTls(DialedTls&&) noexcept = default;
DialedTls& DialedTls::operator=(DialedTls&&) noexcept = default;
// A handle that was moved from holds null and closes nothing. One that was never upgraded drops
// its socket here, on the strand for the same reason as in the connection's destructor.
DialedTls::~DialedTls() {
  if (!impl_) return;
  auto drop = [impl = impl_] { impl->close_socket(); };
  asio::dispatch(impl_->strand, std::move(drop));
}

namespace {

using Dialed = std::expected<DialedTls, TlsDialError>;

TlsDialError dial_error(TlsDialError::Kind kind, std::string message) {
  TlsDialError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Keeps apart the TCP failures a caller may treat differently. The system's own connect timeout
// and the stream's deadline both become TimedOut; what fits no group is Tcp with the system's
// message.
TlsDialError tcp_failure(const error_code& ec) {
  using K = TlsDialError::Kind;
  if (ec == asio::error::operation_aborted) return dial_error(K::Cancelled, "cancelled");
  if (ec == asio::error::connection_refused) return dial_error(K::Refused, ec.message());
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted)
    return dial_error(K::Reset, ec.message());
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
      ec == boost::system::errc::address_not_available || ec == asio::error::network_down)
    return dial_error(K::Unreachable, ec.message());
  if (ec == asio::error::timed_out || ec == beast::error::timeout)
    return dial_error(K::TimedOut, ec.message());
  return dial_error(K::Tcp, ec.message());
}

// The certificate problem behind a failed handshake, from OpenSSL's
// verification result; nothing when the certificate was not the cause.
std::optional<TlsDialError::Certificate> certificate_problem(long result) {
  using C = TlsDialError::Certificate;
  switch (result) {
    case 0:  // X509_V_OK
      return std::nullopt;
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
      return C::Expired;
    case 9:  // X509_V_ERR_CERT_NOT_YET_VALID
      return C::NotYetValid;
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
      return C::WrongName;
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
      return C::UntrustedIssuer;
    case 23:  // X509_V_ERR_CERT_REVOKED
      return C::Revoked;
    default:
      return C::Other;
  }
}

asio::awaitable<Dialed> dial_on_strand(std::shared_ptr<WebSocketConnection::Impl> impl,
                                       TlsDialSettings settings) {
  using K = TlsDialError::Kind;
  WsTarget target;
  target.tls = true;
  target.host = settings.host;
  // Only host and port are needed here, for resolve(); the request's target and Host header come
  // later, through websocket_upgrade().
  target.port = std::to_string(settings.port);
  auto endpoints = co_await resolve(target, settings.connect_timeout);
  if (!endpoints) {
    // Of the lookup's failures only the cancellation keeps its kind. A lookup that timed out
    // becomes Resolve and can be told by its message.
    if (endpoints.error().kind == Kind::Cancelled)
      co_return std::unexpected(dial_error(K::Cancelled, "cancelled"));
    co_return std::unexpected(dial_error(K::Resolve, endpoints.error().message));
  }
  if (endpoints->empty()) co_return std::unexpected(dial_error(K::Resolve, "the host name has no address"));
  beast::tcp_stream tcp_stream(impl->strand);
  tcp_stream.expires_after(settings.connect_timeout);
  error_code ec;
  co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(tcp_failure(ec));
  co_await prepare_trusted_roots();  // read off the event loop
  auto& context = impl->tls_context.emplace(asio::ssl::context::tls_client);
  tcp_stream.expires_after(settings.connect_timeout);
  impl->ws = detail::make_dialer_tls_stream(std::move(tcp_stream), context, settings.host, settings.alpn);
  ec = co_await impl->ws->secure();
  // Three causes are tried in turn: a cancellation first, whatever the verification says, then a
  // certificate problem, then Tls for the rest. A handshake that ran out of time without a
  // certificate problem is therefore reported as Tls.
  if (ec) {
    const long verified = impl->ws->verify_result();
    impl->close_socket();
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(dial_error(K::Cancelled, "cancelled"));
    if (auto problem = certificate_problem(verified)) {
      TlsDialError e = dial_error(K::Certificate, ec.message());
      e.certificate = *problem;
      co_return std::unexpected(std::move(e));
    }
    co_return std::unexpected(dial_error(K::Tls, ec.message()));
  }
  // With no deadline set, the finished TLS connection may wait as long as its owner likes before
  // it is upgraded.
  impl->ws->lowest().expires_never();
  co_return DialedTls(std::move(impl));
}

asio::awaitable<Connected> upgrade_on_strand(std::shared_ptr<WebSocketConnection::Impl> impl,
                                             WsTarget target) {
  // Done here and not while dialing, because the WebSocket options arrive only with the upgrade.
  if (impl->options.tcp_no_delay) {
    error_code ignored;
    impl->ws->lowest().socket().set_option(tcp::no_delay(true), ignored);
  }
  auto failed = co_await upgrade(*impl, target);
  if (failed) {
    impl->close_socket();
    co_return std::unexpected(std::move(*failed));
  }
  co_return std::make_unique<WebSocketConnection>(std::move(impl));
}

}  // namespace

asio::awaitable<Dialed> tls_dial(TlsDialSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WebSocketConnection::Impl>(executor);
  // Through the connection's own hand-over of a cancellation (see on_strand),
  // as the connect: a caller that gives up on a dial must not reach a freed
  // signal.
  auto keep = impl;
  co_return co_await keep->on_strand(dial_on_strand(std::move(impl), std::move(settings)));
}

// Second half of a connect begun by tls_dial(), run on the strand made there. It takes the stream
// for good: if the upgrade fails the socket is closed, and another try needs a new dial.
asio::awaitable<Connected> websocket_upgrade(DialedTls stream, std::string authority, std::string target,
                                             WebSocketOptions options) {
  auto impl = stream.release();
  if (!impl || !impl->ws)
    co_return std::unexpected(error_of(Kind::Invalid, "the connection was upgraded already"));
  impl->options = std::move(options);
  // Host and port stay empty, as the connection already exists and upgrade() reads only the other
  // two strings.
  WsTarget where;
  where.tls = true;
  where.host_header = std::move(authority);
  where.target = target.empty() ? "/" : std::move(target);
  auto keep = impl;
  co_return co_await keep->on_strand(upgrade_on_strand(std::move(impl), std::move(where)));
}

// The switch has no default label, so a compiler's switch warning can point out a new kind without
// a name. The return after it serves values outside the enumerators.
std::string_view to_string(WebSocketError::Kind kind) {
  switch (kind) {
    case Kind::Invalid:
      return "invalid";
    case Kind::Resolve:
      return "resolve";
    case Kind::Connect:
      return "connect";
    case Kind::Tls:
      return "tls";
    case Kind::Timeout:
      return "timeout";
    case Kind::Refused:
      return "refused";
    case Kind::BadUpgrade:
      return "bad_upgrade";
    case Kind::HeadTooLarge:
      return "head_too_large";
    case Kind::Closed:
      return "closed";
    case Kind::ConnectionLost:
      return "connection_lost";
    case Kind::TooBig:
      return "too_big";
    case Kind::Protocol:
      return "protocol";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Failed:
      return "failed";
  }
  return "failed";
}

}  // namespace mirbex::http
