/*
 * Carries out the WebSocket work of WsStream on one Beast stream, so that callers never touch its
 * templates. A derived class adds secure() and tls(); secure() has to succeed before upgrade(),
 * and upgrade() before any message is read or written. Each awaited operation reports its failure
 * as a returned error_code rather than an exception.
 */
#pragma once
// The WsStream of one Beast stream type; included by the two units that
// compile it, once each.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <utility>

#include "websocket_stream.hpp"

namespace mirbex::http::detail {

template <class Ws>
class WsStreamOf : public WsStream {
 public:
  template <class... Args>
  explicit WsStreamOf(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<error_code> upgrade(const WebSocketOptions& options, const std::string& host,
                                             const std::string& target,
                                             boost::beast::websocket::response_type& reply) override {
    namespace websocket = boost::beast::websocket;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_timeout;
    // An idle timeout of zero or less means no limit, and then no keep-alive pings either. Options
    // are set before the handshake because the deadlines and the decorator take effect in it.
    timeouts.idle_timeout = options.idle_timeout.count() > 0
                                ? std::chrono::steady_clock::duration(options.idle_timeout)
                                : websocket::stream_base::none();
    timeouts.keep_alive_pings = options.idle_timeout.count() > 0;
    ws_.set_option(timeouts);
    // Skipping oversized messages, the client counts their size itself.
    ws_.read_message_max(options.skip_oversized ? 0 : options.max_message_size);
    // Each write goes out as one frame instead of being split at the write buffer's size.
    ws_.auto_fragment(false);
    if (options.on_control) {
      // Runs while a read is in progress, on pings and pongs only. It holds its own copy of
      // on_control, so it doesn't depend on `options` outliving this call.
      auto heard = [told = options.on_control](websocket::frame_type kind, boost::beast::string_view) {
        if (kind != websocket::frame_type::close) told();
      };
      ws_.control_callback(std::move(heard));
    }
    std::string offered;
    // The separator goes before every name but the first: "a" and "b" give "a, b".
    for (const auto& p : options.subprotocols) offered += (offered.empty() ? "" : ", ") + p;
    auto decorate = [headers = options.headers, offered = std::move(offered)](websocket::request_type& req) {
      req.erase(boost::beast::http::field::user_agent);  // Beast's own, unless the caller names one
      // insert keeps repeated header names as separate lines. The set below replaces instead, so a
      // non-empty subprotocol list wins over a Sec-WebSocket-Protocol line among the headers.
      for (const auto& [name, value] : headers) req.insert(name.view(), value.view());
      if (!offered.empty()) req.set(boost::beast::http::field::sec_websocket_protocol, offered);
    };
    ws_.set_option(websocket::stream_base::decorator(std::move(decorate)));
    error_code ec;
    co_await ws_.async_handshake(reply, host, target, redirect(ec));
    co_return ec;
  }
  boost::asio::awaitable<error_code> read(boost::beast::flat_buffer& buffer) override {
    error_code ec;
    co_await ws_.async_read(buffer, redirect(ec));
    co_return ec;
  }
  boost::asio::awaitable<error_code> read_some(boost::beast::flat_buffer& buffer,
                                               std::size_t limit) override {
    error_code ec;
    // May return in the middle of a message; is_message_done() tells whether more of it is to
    // come.
    co_await ws_.async_read_some(buffer, limit, redirect(ec));
    co_return ec;
  }
  bool is_message_done() const override { return ws_.is_message_done(); }
  bool got_binary() const override { return ws_.got_binary(); }
  boost::asio::awaitable<error_code> write(boost::asio::const_buffer data, bool binary) override {
    error_code ec;
    // Beast picks text or binary when a message starts, so this comes before the write. The bytes
    // behind `data` must stay alive until the write completes.
    ws_.binary(binary);
    co_await ws_.async_write(data, redirect(ec));
    co_return ec;
  }
  boost::asio::awaitable<error_code> ping(const boost::beast::websocket::ping_data& payload) override {
    error_code ec;
    co_await ws_.async_ping(payload, redirect(ec));
    co_return ec;
  }
  boost::asio::awaitable<error_code> close(const boost::beast::websocket::close_reason& reason) override {
    error_code ec;
    co_await ws_.async_close(reason, redirect(ec));
    co_return ec;
  }
  const boost::beast::websocket::close_reason& reason() const override { return ws_.reason(); }
  boost::beast::tcp_stream& lowest() override { return boost::beast::get_lowest_layer(ws_); }

 protected:
  // Without this, use_awaitable would throw on failure. `ec` is held by reference and must outlive
  // the co_await, as the callers' coroutine locals do.
  static auto redirect(error_code& ec) { return boost::asio::redirect_error(boost::asio::use_awaitable, ec); }
  // Protected so that a derived class can reach the layer below, as the TLS handshake does.
  Ws ws_;
};

}  // namespace mirbex::http::detail
