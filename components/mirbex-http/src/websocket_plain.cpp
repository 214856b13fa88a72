// The outgoing WebSocket client's plain stream: Beast's WebSocket templates
// over TCP, compiled here once.

#include "websocket_stream_impl.hpp"

namespace mirbex::http::detail {

namespace {

class PlainStream final : public WsStreamOf<boost::beast::websocket::stream<boost::beast::tcp_stream>> {
 public:
  explicit PlainStream(boost::beast::tcp_stream tcp) : WsStreamOf(std::move(tcp)) {}
  boost::asio::awaitable<error_code> secure() override { co_return error_code{}; }
  bool tls() const override { return false; }
};

}  // namespace

std::unique_ptr<WsStream> make_plain_stream(boost::beast::tcp_stream tcp) {
  return std::make_unique<PlainStream>(std::move(tcp));
}

}  // namespace mirbex::http::detail
