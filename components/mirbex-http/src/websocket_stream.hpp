#pragma once
// The outgoing WebSocket client's stream, plain or over TLS, behind one
// interface: the Beast templates of each kind are compiled in a unit of
// their own (websocket_plain.cpp, websocket_tls.cpp), and the client
// (websocket_client.cpp) drives either through this.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/http/websocket_client.hpp"

namespace mirbex::http::detail {

class WsStream {
 public:
  using error_code = boost::system::error_code;
  virtual ~WsStream() = default;

  // The TLS handshake (nothing for a plain stream), under the TCP stream's
  // expiry.
  virtual boost::asio::awaitable<error_code> secure() = 0;
  // The opening handshake with the options' headers, subprotocols, limits
  // and deadlines; `reply` gets the server's answer whatever it was.
  virtual boost::asio::awaitable<error_code> upgrade(const WebSocketOptions& options, const std::string& host,
                                                     const std::string& target,
                                                     boost::beast::websocket::response_type& reply) = 0;
  virtual boost::asio::awaitable<error_code> read(boost::beast::flat_buffer& buffer) = 0;
  // Some of the current message, at most `limit` bytes more into `buffer`.
  virtual boost::asio::awaitable<error_code> read_some(boost::beast::flat_buffer& buffer,
                                                       std::size_t limit) = 0;
  virtual bool is_message_done() const = 0;
  virtual bool got_binary() const = 0;
  virtual boost::asio::awaitable<error_code> write(boost::asio::const_buffer data, bool binary) = 0;
  virtual boost::asio::awaitable<error_code> ping(const boost::beast::websocket::ping_data& payload) = 0;
  virtual boost::asio::awaitable<error_code> close(const boost::beast::websocket::close_reason& reason) = 0;
  // The peer's close frame, once one came.
  virtual const boost::beast::websocket::close_reason& reason() const = 0;
  virtual boost::beast::tcp_stream& lowest() = 0;
  virtual bool tls() const = 0;
  // OpenSSL's verification result after a TLS handshake (0: X509_V_OK).
  virtual long verify_result() const { return 0; }
};

std::unique_ptr<WsStream> make_plain_stream(boost::beast::tcp_stream tcp);
// Verifies the peer against `context` and `host` (sent as SNI unless it is
// an address literal).
std::unique_ptr<WsStream> make_tls_stream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context,
                                          const std::string& host);

// The stream of tls_dial: TLS 1.2 or later, the host verified by OpenSSL's
// own name check (so that a mismatch shows in verify_result()), SNI, and the
// ALPN protocols offered in order.
std::unique_ptr<WsStream> make_dialer_tls_stream(boost::beast::tcp_stream tcp,
                                                 boost::asio::ssl::context& context, const std::string& host,
                                                 const std::vector<std::string>& alpn);

}  // namespace mirbex::http::detail
