#pragma once
// What the two streaming upstreams share: the speech service's socket, read
// by one reader task of its own into a queue, so that the session can wait
// on that queue and its client's together and give up a wait without losing
// a message (a read given up halfway would break the socket).

#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/http/websocket_client.hpp"
#include "mirbex/shell/stt_stream.hpp"

namespace mirbex::shell {

class WsUpstream : public UpstreamStream {
 public:
  using Raw = std::expected<http::WebSocketMessage, http::WebSocketError>;

  WsUpstream(std::shared_ptr<http::WebSocketConnection> connection, const UpstreamContext& context,
             const boost::asio::any_io_executor& executor);
  ~WsUpstream() override;

  common::async::WaitSet& arrivals() override { return raw_.waits(); }

 protected:
  // The next message read, if one is there; `ended` once the reader has
  // stopped and everything it read was taken.
  std::optional<Raw> try_raw(bool& ended);
  const std::shared_ptr<http::WebSocketConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<http::WebSocketConnection> connection_;
  common::async::Channel<Raw>::Receiver raw_;
  common::async::TaskHandle reader_;
};

// A header value "<scheme> <key>" that holds no control character but the tab.
bool valid_credential(std::string_view key);

// Connects `url` with the Authorization header under the context's limit.
boost::asio::awaitable<std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError>>
connect_upstream(std::string url, std::string authorization, const UpstreamContext& context);

// "<provider> WS handshake returned 401 Unauthorized: <body>", or
// "<connect_text>: <error>".
SttError upstream_connect_error(const http::WebSocketError& error, std::string_view handshake_prefix,
                                std::string_view connect_prefix);

}  // namespace mirbex::shell
