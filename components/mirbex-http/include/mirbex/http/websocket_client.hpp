#pragma once
// The process's one outgoing WebSocket client ("ws://" and "wss://"), beside
// HttpClient (client.hpp). Every plugin that keeps a socket to a platform or
// a relay connects through it:
//
//   WebSocketOptions options;
//   options.headers.add("authorization", "Bearer " + token);
//   options.subprotocols = {"relay.v2", "relay.v1"};       // offered in order
//   options.max_message_size = 1 << 20;                    // bigger: TooBig
//
//   auto conn = co_await websocket_connect("wss://relay.example/ws", options);
//   if (!conn) co_return fail(conn.error());               // WebSocketError
//   log("chosen: {}", (*conn)->subprotocol());             // empty: none
//   co_await (*conn)->write_text(R"({"op":"hello"})");
//   for (;;) {
//     auto message = co_await (*conn)->read();
//     if (!message) break;             // Closed (with the peer's code), lost, time-out...
//     handle(message->binary, message->data);
//   }
//   co_await (*conn)->close(1000, "bye");
//
// Connecting. The URL names the host, port, path and query; user info is
// not sent. TCP, then for "wss" TLS verified against the system's trusted
// roots (SSL_CERT_FILE naming a CA file that takes the bundle's place, the
// hashed folder staying trusted, as OpenSSL reads them; one store for the
// whole process, see mirbex/http/trust_store.hpp) with the host name
// checked and sent as SNI (not for address literals), then the opening
// handshake with `headers` and the offered `subprotocols`. A reply other than
// 101 is Refused, with its status, headers and body (at most
// kWebSocketRefusalBodyLimit bytes kept) readable in the error; a 101 that
// does not upgrade properly, or that picks a subprotocol nobody offered, is
// BadUpgrade. The reply head is capped by the HTTP parser (8 KiB).
//
// Deadlines. Every step has one: resolving, the TCP connection and the TLS
// handshake `connect_timeout` each; the upgrade and the closing handshake
// `handshake_timeout`; each write `write_timeout`. Reading waits as long as
// the peer keeps the connection alive: with `idle_timeout` set, a ping is
// sent after half of it without a byte from the peer, and the connection
// fails (Timeout) when nothing at all came for the whole of it. A step that
// overruns ends the connection.
//
// Messages. read() gives the next whole text or binary message (pings are
// answered, pongs taken, on the way; `on_control` hears of both). A message
// over `max_message_size` ends the connection with close code 1009 and
// TooBig; with `skip_oversized` it is read to its end and dropped instead
// (never held whole), read() gives TooBig with its first kOversizedPrefix
// bytes in `prefix`, and the connection stays open. When the peer closes,
// read() gives Closed with its code and reason (1005 when it sent none); a
// close code that must not travel on the wire (1004-1006, 1015, under 1000,
// 1016-2999, over 4999) is a Protocol error. Text is sent as given (the peer
// checks UTF-8).
//
// Concurrency. At most one read and one write (write_text, write_binary) in
// progress at a time; they may overlap each other, and ping() and close() may
// overlap both. Every call may come from any executor: the work runs on the
// connection's own strand. Destroying the connection closes its socket at
// once (no close frame). A call whose awaiting coroutine is cancelled ends
// with Cancelled and leaves the connection closed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/http/headers.hpp"
#include "mirbex/http/trust_store.hpp"

namespace mirbex::http {

inline constexpr std::size_t kWebSocketRefusalBodyLimit = std::size_t{64} * 1024;
inline constexpr std::size_t kOversizedPrefix = 4096;

struct WebSocketOptions {
  Headers headers;                        // added to the upgrade request
  std::vector<std::string> subprotocols;  // offered in this order; none: no header
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds idle_timeout{0};  // zero: reads wait without limit
  std::size_t max_message_size = std::size_t{16} * 1024 * 1024;
  bool skip_oversized = false;  // see Messages above
  bool tcp_no_delay = false;    // true: small frames leave at once (Nagle's algorithm off)
  // Told of each ping and pong the peer sends (read() takes them on the way
  // and gives no message for them), on the connection's strand, for a caller
  // that counts every frame as a sign of life. It must not block.
  std::function<void()> on_control;
};

struct WebSocketError {
  enum class Kind {
    Invalid,         // a URL that is no ws:// or wss:// URL, or a close code that cannot be sent
    Resolve,         // the host name did not resolve
    Connect,         // the TCP connection failed (refused, unreachable)
    Tls,             // the TLS handshake failed (certificate, host name, protocol)
    Timeout,         // a step overran its deadline
    Refused,         // the server answered the upgrade with another status
    BadUpgrade,      // a 101 reply that does not make a WebSocket connection
    HeadTooLarge,    // the reply head is over the parser's cap
    Closed,          // the peer closed the connection with a close frame
    ConnectionLost,  // the connection ended without a close frame (or mid-frame)
    TooBig,          // a message over max_message_size
    Protocol,        // the peer broke the framing rules
    Cancelled,       // the awaiting coroutine was cancelled
    Failed,          // any other failure of the network
  };
  Kind kind = Kind::Failed;
  std::string message;  // for logs
  // Refused: the reply's status line parts, headers and body.
  int status = 0;
  std::string reason_phrase;
  Headers headers;
  std::string body;
  // Closed: the peer's close code (1005 when it sent none) and reason.
  std::uint16_t close_code = 0;
  std::string close_reason;
  // TooBig of a message skipped whole: its first bytes.
  std::string prefix;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocketConnection {
 public:
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  boost::asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> read();
  boost::asio::awaitable<std::expected<void, WebSocketError>> write_text(std::string text);
  boost::asio::awaitable<std::expected<void, WebSocketError>> write_binary(std::string bytes);
  // Sends a ping (payload at most 125 bytes); its pong is taken by read().
  boost::asio::awaitable<std::expected<void, WebSocketError>> ping(std::string payload = {});
  // Sends a close frame and reads on (dropping messages) until the peer's
  // close frame or the handshake deadline; the socket is closed either way.
  // Invalid for a code that cannot be sent or a reason over 123 bytes.
  boost::asio::awaitable<std::expected<void, WebSocketError>> close(std::uint16_t code = 1000,
                                                                    std::string reason = {});
  // Closes the socket at once (no close frame), from any thread: a call in
  // progress ends with an error. For a reader that must stop without being
  // cancelled.
  void abort();

  // The subprotocol the server chose (empty: none), and every header of its
  // 101 reply.
  const std::string& subprotocol() const;
  const Headers& response_headers() const;
  bool tls() const;

  struct Impl;
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects on the caller's executor.
boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketConnection>, WebSocketError>> websocket_connect(
    std::string url, WebSocketOptions options = {});

// A TLS connection dialed apart from its WebSocket, for a caller that tells
// dial failures apart (the certificate's problem, a refused or unreachable
// host) before it upgrades: TLS 1.2 or 1.3 only, verified against the
// system's trusted roots (SSL_CERT_FILE as above) and the host name (always
// a DNS name here, sent as SNI), with the ALPN protocols offered in order.
struct TlsDialSettings {
  std::string host;
  std::uint16_t port = 443;
  std::vector<std::string> alpn;
  std::chrono::milliseconds connect_timeout{10'000};  // resolving, TCP, TLS: each
};

struct TlsDialError {
  enum class Kind { Resolve, Refused, Unreachable, TimedOut, Reset, Tcp, Certificate, Tls, Cancelled };
  enum class Certificate { Expired, NotYetValid, WrongName, UntrustedIssuer, Revoked, Other };
  Kind kind = Kind::Tls;
  Certificate certificate = Certificate::Other;  // Kind::Certificate
  std::string message;                           // for logs
};

class DialedTls {
 public:
  DialedTls() = default;
  DialedTls(DialedTls&&) noexcept;
  DialedTls& operator=(DialedTls&&) noexcept;
  ~DialedTls();  // closes the connection unless it was upgraded
  explicit DialedTls(std::shared_ptr<WebSocketConnection::Impl> impl);
  std::shared_ptr<WebSocketConnection::Impl> release() { return std::move(impl_); }

 private:
  std::shared_ptr<WebSocketConnection::Impl> impl_;
};

boost::asio::awaitable<std::expected<DialedTls, TlsDialError>> tls_dial(TlsDialSettings settings);

// The opening handshake over a dialed connection: GET `target` with Host
// `authority`, the options' headers and subprotocols, limits and deadlines,
// as websocket_connect makes it.
boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketConnection>, WebSocketError>> websocket_upgrade(
    DialedTls stream, std::string authority, std::string target, WebSocketOptions options = {});

// The short name of an error kind ("refused", "timeout", ...), for logs.
std::string_view to_string(WebSocketError::Kind kind);

}  // namespace mirbex::http
