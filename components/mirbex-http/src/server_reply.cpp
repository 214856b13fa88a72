// Writing replies: the head written by hand (status line, the reply's own
// fields, Date, Content-Length, Connection) and sent with the body in one
// gathering write, judged by its pace rather than by one deadline for the
// whole (write_paced); the replies the server makes itself, and the close
// that lingers for a body nobody reads.
#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "connection_limits.hpp"
#include "log.hpp"
#include "mirbex/api_types/response.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/per_thread.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "server_parts.hpp"

namespace mirbex::http::detail {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// The Date header value, formatted once per second per thread (see
// per_thread.hpp: a worker's first reply never waits for a library another
// thread is loading).
struct DateText {
  std::time_t second = -1;
  std::string text;
};
constinit common::PerThread<DateText> date_texts;

const std::string& http_date() {
  DateText& date = date_texts.get();
  std::time_t& cached_second = date.second;
  std::string& cached = date.text;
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

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool has_line_break(std::string_view text) {
  // Two scans of the whole text (find_first_of with a set calls memchr once
  // per character).
  return std::memchr(text.data(), '\r', text.size()) != nullptr ||
         std::memchr(text.data(), '\n', text.size()) != nullptr;
}

}  // namespace

bool skip_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "date");
}

bool writable_field(const HeaderText& name, const HeaderText& value) {
  return !name.empty() && (name.fixed() || !has_line_break(name)) &&
         (value.fixed() || !has_line_break(value));
}

namespace {

// Appends a literal (its length known here, not counted at run time).
template <std::size_t N>
void append_literal(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

}  // namespace

// Writes the reply head into `out`; tells whether the body follows it. A
// streamed body has no length: chunked (HTTP/1.1) or until the close.
bool write_head(std::string& out, unsigned version, bool head_only, const Response& response, bool keep_alive,
                bool streamed = false) {
  const int status = response.status;
  out.clear();
  if (version == 10)
    append_literal(out, "HTTP/1.0 ");
  else
    append_literal(out, "HTTP/1.1 ");
  append_number(out, static_cast<std::uint64_t>(status));
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  append_literal(out, "\r\n");
  for (const auto& [name, value] : response.headers) {
    if (skip_header(name)) continue;
    if (!writable_field(name, value)) {
      logger()->warn("reply header dropped: it contains a line break name={}", name);
      continue;
    }
    out += name;
    append_literal(out, ": ");
    out += value;
    append_literal(out, "\r\n");
  }
  append_literal(out, "Date: ");
  out += http_date();
  append_literal(out, "\r\n");
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (streamed) {
    if (version != 10) append_literal(out, "Transfer-Encoding: chunked\r\n");
  } else if (!bodiless) {
    append_literal(out, "Content-Length: ");
    append_number(out, response.body.size());
    append_literal(out, "\r\n");
  }
  if (version == 10) {
    if (keep_alive) append_literal(out, "Connection: keep-alive\r\n");
  } else if (!keep_alive) {
    append_literal(out, "Connection: close\r\n");
  }
  append_literal(out, "\r\n");
  return !bodiless && !head_only && !response.body.empty();
}

// Each write takes what the socket takes; what it took moves the deadline on
// as the pace allows. What the socket's buffer takes at once leaves at once
// (the socket is non-blocking: start_connection), with no wait, no deadline
// and no clock read: a reply that fits leaves in that one write. The rest is
// timed from there.
asio::awaitable<error_code> write_paced(const std::shared_ptr<Conn>& conn, Socket& socket,
                                        std::span<const asio::const_buffer> buffers,
                                        std::chrono::seconds timeout) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
  std::size_t left = asio::buffer_size(buffers);
  if (left == 0) co_return error_code{};
  {
    error_code ec;
    const std::size_t n = socket.write_some(rest, ec);
    if (ec && ec != asio::error::would_block) co_return ec;
    rest.consume(n);
    left -= n;
    if (left == 0) co_return error_code{};
  }
  TransferPace pace(Clock::now(), timeout, conn->min_rate);
  set_deadline_at(conn, pace.deadline());
  while (left > 0) {
    auto [ec, n] = co_await socket.async_write_some(rest, kTuple);
    if (ec) co_return ec;
    rest.consume(n);
    left -= n;
    if (left == 0) break;
    pace.moved(Clock::now(), n);
    set_deadline_at(conn, pace.deadline());
  }
  co_return error_code{};
}

asio::awaitable<error_code> write_response(const std::shared_ptr<Conn>& conn, Socket& socket,
                                           std::string& head, unsigned version, bool head_only,
                                           const Response& response, bool keep_alive,
                                           std::chrono::seconds timeout) {
  const bool with_body = write_head(head, version, head_only, response, keep_alive);
  // Head and body leave in one gathering write.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
  error_code ec;
  ec = co_await write_paced(conn, socket, std::span(buffers.data(), with_body ? 2 : 1), timeout);
  co_return ec;
}

namespace {

// The pieces of a streamed body, each written within `timeout`; false when a
// write failed.
asio::awaitable<bool> pump_stream(std::shared_ptr<Conn> conn, Socket& socket,
                                  std::shared_ptr<StreamBody> body, bool chunked,
                                  std::chrono::seconds timeout) {
  std::string frame;
  for (;;) {
    std::optional<std::string> piece;
    piece = co_await body->next();
    if (!piece) break;
    if (piece->empty()) continue;
    std::array<asio::const_buffer, 3> buffers{};
    std::size_t count = 0;
    frame.clear();
    if (chunked) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, piece->size(), 16).ptr;
      frame.append(digits, end);
      frame += "\r\n";
      buffers[count++] = asio::buffer(frame);
    }
    buffers[count++] = asio::buffer(*piece);
    if (chunked) buffers[count++] = asio::buffer("\r\n", 2);
    error_code ec;
    ec = co_await write_paced(conn, socket, std::span(buffers.data(), count), timeout);
    clear_deadline(*conn);
    if (ec) co_return false;
  }
  if (!body->ended_whole()) co_return false;
  if (chunked) {
    const std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
    error_code ec;
    ec = co_await write_paced(conn, socket, last, timeout);
    clear_deadline(*conn);
    if (ec) co_return false;
  }
  co_return true;
}

// Reads (and drops) what the client sends while the body streams; ends when
// the client closed its side or the connection failed.
asio::awaitable<void> watch_client(Socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kKeptBufferBytes), kTuple);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> write_streamed(const std::shared_ptr<Conn>& conn, Socket& socket,
                                     beast::flat_buffer& buffer, std::string& head, unsigned version,
                                     Response response, std::chrono::seconds timeout) {
  auto body = std::move(response.stream);
  write_head(head, version, false, response, false, true);
  const std::array<asio::const_buffer, 1> head_buffer{asio::buffer(head)};
  error_code ec;
  ec = co_await write_paced(conn, socket, head_buffer, timeout);
  clear_deadline(*conn);
  if (ec) co_return;
  conn->phase = Conn::Phase::Stream;
  const bool chunked = version != 10;
  // Whichever ends first cancels the other: the body's end, or the client's.
  std::optional<bool> pumped;
  auto pumping = common::async::keeping(pump_stream(conn, socket, std::move(body), chunked, timeout), pumped);
  auto watching = watch_client(socket, buffer);
  (void)co_await common::async::first_to_end(std::move(pumping), std::move(watching));
}

// Closes after the reply without resetting the peer that is still sending a
// body nobody will read: stop sending, read and drop for a short while.
// Nothing of the request is left to do, so at the cap this connection is
// closed before any other: it waits for its peer from before them all. It
// is marked so before the peer can see the end of the reply.
asio::awaitable<void> linger_close(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                                   beast::flat_buffer& buffer) {
  conn->phase = Conn::Phase::Linger;
  struct Waiting {
    Conn& conn;
    ~Waiting() { conn.waiting_since.store(kNotWaiting, std::memory_order_relaxed); }
  } waiting{*conn};
  set_deadline(conn, kLingerTime);
  start_waiting(state, *conn, shed_first(Clock::now()));
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::size_t total = 0;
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
asio::awaitable<void> refuse(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                             beast::flat_buffer& buffer, std::string& head, unsigned version,
                             Response response, std::chrono::seconds timeout) {
  const auto ec = co_await write_response(conn, socket, head, version, false, response, false, timeout);
  if (!ec) co_await linger_close(state, conn, socket, buffer);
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

}  // namespace mirbex::http::detail

namespace mirbex::http {

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

}  // namespace mirbex::http
