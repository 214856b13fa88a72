// The outgoing WebSocket client's TLS stream: Beast's WebSocket templates
// over OpenSSL, compiled here once.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "trust_store_impl.hpp"
#include "websocket_stream_impl.hpp"

namespace mirbex::http::detail {

namespace {

using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

class TlsStream final : public WsStreamOf<TlsWs> {
 public:
  TlsStream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context)
      : WsStreamOf(std::move(tcp), context) {}
  // Runs on the TLS layer under the WebSocket one, before any HTTP bytes are sent.
  boost::asio::awaitable<error_code> secure() override {
    error_code ec;
    co_await ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::client, redirect(ec));
    co_return ec;
  }
  bool tls() const override { return true; }
  long verify_result() const override {
    // The cast is needed because Asio's native_handle() isn't const; the query itself changes
    // nothing.
    return SSL_get_verify_result(const_cast<TlsWs&>(ws_).next_layer().native_handle());
  }
  SSL* native() { return ws_.next_layer().native_handle(); }
};

}  // namespace

// Sets up the context before building the stream, since OpenSSL copies the verify mode into the
// connection when it is created. The host check is stored in the caller's context, so a later call
// with another host replaces it there.
std::unique_ptr<WsStream> make_tls_stream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context,
                                          const std::string& host) {
  use_trusted_roots(context.native_handle());
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  context.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  auto stream = std::make_unique<TlsStream>(std::move(tcp), context);
  // Server name indication for names, not for address literals.
  boost::system::error_code not_an_address;
  (void)boost::asio::ip::make_address(host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(stream->native(), host.c_str());
  return stream;
}

// Keeps the host name on the connection rather than in the context, unlike make_tls_stream. The
// protocol floor and the ALPN list do go into the context, and must be there before the stream is
// made from it.
std::unique_ptr<WsStream> make_dialer_tls_stream(boost::beast::tcp_stream tcp,
                                                 boost::asio::ssl::context& context, const std::string& host,
                                                 const std::vector<std::string>& alpn) {
  use_trusted_roots(context.native_handle());
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  std::string wire;  // each protocol name prefixed by its length
  for (const auto& name : alpn) {
    // The length has to fit in one byte, and an empty name is not valid in the list, so such
    // entries are left out.
    if (name.empty() || name.size() > 255) continue;
    // "h2" and "http/1.1" become 2, h2, 8, http/1.1: 12 bytes in all. OpenSSL copies them, so
    // `wire` can be a local.
    wire.push_back(static_cast<char>(name.size()));
    wire.append(name);
  }
  if (!wire.empty())
    SSL_CTX_set_alpn_protos(context.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  auto stream = std::make_unique<TlsStream>(std::move(tcp), context);
  // A wildcard must fill a whole label: "*.example.org" can match, "w*.example.org" can't.
  SSL_set_hostflags(stream->native(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(stream->native(), host.c_str());
  SSL_set_tlsext_host_name(stream->native(), host.c_str());
  return stream;
}

}  // namespace mirbex::http::detail
