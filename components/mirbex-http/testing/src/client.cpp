#include "mirbex/http/testing/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

#include "mirbex/http/headers.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace mirbex::http::testing {

namespace {
void set_timeouts(tcp::socket& socket) {
  timeval tv{60, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Blocking reads on an Asio socket wait past SO_RCVTIMEO, so reads run as
// asynchronous operations with a deadline: a server that never answers
// closes the socket and fails the read instead of hanging the test. The limit
// only bounds a failure: a busy machine may take seconds to answer.
constexpr auto kReadLimit = std::chrono::seconds(60);

template <class Start>
boost::system::error_code read_with_deadline(asio::io_context& io, tcp::socket& socket, Start start) {
  boost::system::error_code result = asio::error::timed_out;
  bool done = false;
  start([&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  io.restart();
  io.run_for(kReadLimit);
  if (!done) {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    result = asio::error::timed_out;
  }
  return result;
}
}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Connection::Connection(unsigned short port) : socket_(io_) {
  socket_.connect(loopback(port));
  set_timeouts(socket_);
}

Connection::~Connection() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void Connection::write_raw(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

void Connection::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

Reply Connection::read_reply() {
  beast::flat_buffer buffer;
  if (!buffer_.empty()) {
    auto space = buffer.prepare(buffer_.size());
    asio::buffer_copy(space, asio::buffer(buffer_));
    buffer.commit(buffer_.size());
    buffer_.clear();
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  const auto ec = read_with_deadline(
      io_, socket_, [&](auto handler) { bhttp::async_read(socket_, buffer, parser, std::move(handler)); });
  Reply reply;
  if (ec) return reply;
  const auto& message = parser.get();
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) reply.headers.emplace_back(field.name_string(), field.value());
  reply.body = message.body();
  reply.keep_alive = message.keep_alive();
  buffer_ = beast::buffers_to_string(buffer.data());
  return reply;
}

Reply Connection::request(std::string method, std::string target, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // "Host: 127.0.0.1" unless the test gives Host lines of its own.
  if (std::ranges::none_of(headers, [](const auto& h) { return iequals(h.first, "host"); }))
    req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [n, v] : headers) req.insert(n, v);
  req.body() = std::move(body);
  if (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
  bhttp::write(socket_, req);
  // HEAD replies carry a length but no body.
  if (method == "HEAD") {
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    Reply reply;
    if (read_with_deadline(io_, socket_, [&](auto handler) {
          bhttp::async_read(socket_, buffer, parser, std::move(handler));
        })) {
      return reply;
    }
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) reply.headers.emplace_back(field.name_string(), field.value());
    return reply;
  }
  return read_reply();
}

bool Connection::closed_by_peer() {
  char c;
  const auto ec = read_with_deadline(
      io_, socket_, [&](auto handler) { socket_.async_read_some(asio::buffer(&c, 1), std::move(handler)); });
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

Reply send_request(unsigned short port, std::string method, std::string target, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) {
  Connection connection(port);
  headers.emplace_back("connection", "close");
  return connection.request(std::move(method), std::move(target), std::move(body), std::move(headers));
}

struct WsClient::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  beast::websocket::response_type handshake_reply;
};

WsClient::WsClient(unsigned short port, std::string target) : WsClient(port, std::move(target), {}) {}

WsClient::WsClient(unsigned short port, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers)
    : impl_(new Impl) {
  impl_->ws.next_layer().connect(loopback(port));
  set_timeouts(impl_->ws.next_layer());
  impl_->ws.set_option(beast::websocket::stream_base::decorator(
      [headers = std::move(headers)](beast::websocket::request_type& request) {
        // A Host of the test's own replaces the handshake's "127.0.0.1".
        for (const auto& [name, value] : headers) {
          if (iequals(name, "host")) {
            request.set(bhttp::field::host, value);
          } else {
            request.insert(name, value);
          }
        }
      }));
  impl_->ws.handshake(impl_->handshake_reply, "127.0.0.1", target);
}

std::optional<std::string> WsClient::handshake_header(std::string_view name) const {
  auto it = impl_->handshake_reply.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->handshake_reply.end()) return std::nullopt;
  return std::string(it->value());
}

std::string WsClient::close_reason() const { return std::string(impl_->ws.reason().reason.c_str()); }

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
  delete impl_;
}

void WsClient::send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

bool WsClient::send_frames(const std::string& text, std::size_t frame_size) {
  std::size_t sent = 0;
  bool ok = true;
  do {
    const std::size_t n = std::min(frame_size, text.size() - sent);
    ok = send_frame(std::string_view(text).substr(sent, n), sent + n == text.size());
    sent += n;
  } while (ok && sent < text.size());
  return ok;
}

bool WsClient::send_frame(std::string_view text, bool last) {
  auto& ws = impl_->ws;
  ws.text(true);
  ws.auto_fragment(false);
  boost::system::error_code ec;
  ws.write_some(last, asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

std::uint16_t WsClient::close_code() const { return static_cast<std::uint16_t>(impl_->ws.reason().code); }

std::optional<std::string> WsClient::receive() {
  beast::flat_buffer buffer;
  const auto ec = read_with_deadline(impl_->io, impl_->ws.next_layer(),
                                     [&](auto handler) { impl_->ws.async_read(buffer, std::move(handler)); });
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

void WsClient::close() {
  boost::system::error_code ec;
  impl_->ws.close(beast::websocket::close_code::normal, ec);
}

}  // namespace mirbex::http::testing
