// The outgoing WebSocket client's TLS stream: Beast's WebSocket templates
// over OpenSSL, compiled here once.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket_stream_impl.hpp"

namespace mirbex::http::detail {

namespace {

using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

class TlsStream final : public WsStreamOf<TlsWs> {
 public:
  TlsStream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context) : WsStreamOf(std::move(tcp), context) {}
  boost::asio::awaitable<error_code> secure() override {
    error_code ec;
    co_await ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::client, redirect(ec));
    co_return ec;
  }
  bool tls() const override { return true; }
  SSL* native() { return ws_.next_layer().native_handle(); }
};

}  // namespace

std::unique_ptr<WsStream> make_tls_stream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context,
                                          const std::string& host) {
  context.set_default_verify_paths();
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  context.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  auto stream = std::make_unique<TlsStream>(std::move(tcp), context);
  // Server name indication for names, not for address literals.
  boost::system::error_code not_an_address;
  (void)boost::asio::ip::make_address(host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(stream->native(), host.c_str());
  return stream;
}

}  // namespace mirbex::http::detail
