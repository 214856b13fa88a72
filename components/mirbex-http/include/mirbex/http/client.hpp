#pragma once
// The process's one outgoing HTTP client: libcurl's multi interface driven
// by the caller's own event loop, with awaitable requests and response
// bodies streamed to the awaiting coroutine.
//
//   HttpClient client;                            // one per process, shared
//
//   ClientRequest req;
//   req.method = "POST";
//   req.url = "https://api.example.com/v1/messages";
//   req.headers.add("content-type", "application/json");
//   req.body = std::move(json_text);              // given whole
//   req.idle_timeout = std::chrono::seconds(90);  // no byte for this long: error
//
//   auto response = co_await client.send(std::move(req));   // headers are in
//   if (!response) co_return fail(response.error());       // ClientError
//   if (response->status() != 200) {
//     auto text = co_await response->read_all(64 * 1024);  // error bodies are small
//     ...
//   }
//   for (;;) {
//     auto chunk = co_await response->next_chunk();        // back-pressure
//     if (!chunk) co_return fail(chunk.error());           // stall, reset, cancel
//     if (chunk->empty()) break;                           // end of the body
//     parser.feed(*chunk);
//   }
//
//   auto whole = co_await client.fetch(std::move(req), 1 << 20);  // status, headers, body
//
// Requests. Method, URL, header fields and a body given whole (sent with its
// length; no "Expect: 100-continue" round trip). Redirects are not followed
// unless `max_redirects` allows them. Every request has a connect time limit
// and an idle-read time limit: a transfer that receives no byte for
// `idle_timeout` while its reader keeps up ends with ClientErrorKind::IdleTimeout
// (time spent paused because the reader is behind does not count). A total
// time limit is optional. With a bound on the connections to one host
// (Options::max_host_connections), a request beyond them waits for one of
// the requests to that host to end, at most `connection_wait`
// (ClientErrorKind::ConnectionWait: it never reached the host); its other
// limits (connect, idle, total) begin once it is on a connection.
//
// Streaming and back-pressure. The body arrives in a bounded buffer of
// `buffer_limit` bytes between the transfer and the reader: while it is
// full the transfer is paused (TCP then holds the sender back) and resumes
// once the reader took the buffered bytes. next_chunk() hands over everything
// buffered so far as one string, so the number of awaits stays small when the
// reader is slow and chunks stay small when it is fast. An empty chunk marks
// the end of the body; a failure after the headers (reset, stall, limit,
// cancellation) is an error from next_chunk(), never a short body that looks
// complete.
//
// Cancellation. A ClientResponse dropped before its end aborts its transfer;
// cancel() does so explicitly. A coroutine awaiting send(), fetch(),
// next_chunk() or read_all() that is cancelled through its cancellation slot
// (for example the loser of `a || b`) aborts the transfer and gets
// ClientErrorKind::Cancelled. Destroying the HttpClient ends every transfer
// with ClientErrorKind::Shutdown, and so does destroying the io_context a
// transfer runs on.
//
// Environment. Proxies come from the environment as libcurl reads them
// (`http_proxy`, `https_proxy`, `all_proxy`, `no_proxy`; lower case for plain
// HTTP). TLS trust is the system CA store (the bundle file and the hashed
// folder /etc/ssl/certs); `SSL_CERT_FILE` names a CA file that takes the
// bundle's place while the folder stays trusted (tests add their CA this
// way), `SSL_CERT_DIR` another folder: one store for the whole process,
// read when a connection first needs it (mirbex/http/trust_store.hpp).
// Options override both (libcurl then reads what they name itself).
//
// Threads. A transfer runs on the event loop of the io_context whose
// coroutine awaits send() (libcurl's socket interface on Asio): the socket's
// readiness, libcurl's read and the reader's resumption happen on that
// io_context's threads, with no hand-off to another thread per read. Each
// io_context has its own connection cache. A reader on another executor is
// resumed there. Only a caller whose executor is not an io_context's (or a
// strand of one, a task's included) makes the client start a thread of its own, named
// "mirbex-http-cli". HttpClient is thread-safe; one ClientResponse is read by
// one coroutine at a time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/http/headers.hpp"

namespace mirbex::http {

enum class ClientErrorKind {
  InvalidRequest,  // URL or method refused before anything was sent
  Connect,         // name resolution or connection refused or reset before a reply
  ConnectTimeout,  // no connection within connect_timeout (TCP and, for https, the TLS handshake)
  IdleTimeout,     // no byte received for idle_timeout
  Timeout,         // the whole transfer exceeded total_timeout
  Tls,             // handshake or certificate failure
  Transfer,        // the connection failed after the request went out
  TooLarge,        // the body exceeded the limit given to read_all or fetch
  Cancelled,       // cancel(), a dropped response or a cancelled awaiting coroutine
  Shutdown,        // the client was destroyed
  ConnectionWait,  // no connection to the host came free within connection_wait (nothing was sent)
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Transfer;
  // A short description of the failure for logs and error texts (libcurl's
  // text where it gave one). Never holds request headers or bodies.
  std::string message;
  // How long the client waited before giving up, for the kinds that end on
  // a limit: the connect limit (ConnectTimeout), the idle limit
  // (IdleTimeout), the whole-transfer limit (Timeout) or the wait for a
  // connection (ConnectionWait); zero for the rest.
  std::chrono::milliseconds waited{0};
};

// The stable name of a kind, for logs ("connect", "idle_timeout", ...).
const char* client_error_kind_name(ClientErrorKind kind) noexcept;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  // The longest wait for a connection to the host where the client bounds
  // them (Options::max_host_connections); counted apart from the limits
  // above, which begin once the request is on its connection.
  std::chrono::milliseconds connection_wait{std::chrono::seconds(60)};
  int max_redirects = 0;                  // 0: a redirect is returned as it is
  bool https_only = false;                // the URL and every redirect must be https
  std::size_t buffer_limit = 256 * 1024;  // bytes buffered before the transfer pauses
};

class ClientResponse {
 public:
  struct State;
  // An empty response (no transfer): reads end with ClientErrorKind::Cancelled.
  ClientResponse() = default;
  explicit ClientResponse(std::shared_ptr<State> state);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();  // aborts a transfer that has not ended

  int status() const;
  const Headers& headers() const;

  // The next part of the body: everything buffered so far, at least one
  // byte, or an empty string once the body ended.
  boost::asio::awaitable<std::expected<std::string, ClientError>> next_chunk();
  // The rest of the body; ClientErrorKind::TooLarge (and the transfer
  // aborted) once it would exceed `limit` bytes.
  boost::asio::awaitable<std::expected<std::string, ClientError>> read_all(std::size_t limit);
  // Aborts the transfer; a later next_chunk() returns Cancelled.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};

class HttpClient {
 public:
  struct Options {
    std::optional<std::string> ca_file;  // default: SSL_CERT_FILE, else the system bundle
    std::optional<std::string> ca_path;  // default: SSL_CERT_DIR, else the system folder
    std::string user_agent = "mirbex-core";
    // Requests on their way at once to one host and port, and so its
    // connections (0: no bound); a request beyond them waits for one of them
    // to end (ClientRequest::connection_wait), in the order they came, before
    // it is handed to libcurl. Bounds how many TLS handshakes a burst of
    // requests to one service makes on the event loop at once.
    long max_host_connections = 0;
    // How long a streamed body's input that follows a read within it is
    // left to gather before it is read (after the body's first reads, which
    // come at once): one wake for a trickle of packets instead of one each.
    // Input that stops growing is read sooner (about half a millisecond
    // after it came), so the end of an answer does not wait for it.
    std::chrono::microseconds read_gather{5000};
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes once the response headers are in (a
  // final status, not 1xx).
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request);
  // send() and read_all(body_limit) in one.
  boost::asio::awaitable<std::expected<ClientReply, ClientError>> fetch(ClientRequest request,
                                                                        std::size_t body_limit);

  // Transfers running now (for tests and diagnostics).
  std::size_t active_transfers() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace mirbex::http
