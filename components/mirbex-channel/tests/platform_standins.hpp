#pragma once
// Loopback stand-ins of the chat platforms for the plugin tests: an HTTPS
// REST API whose answers a test scripts per request, and a secure WebSocket
// gateway whose connections a test scripts as coroutines. Both serve TLS
// with a CA made for the test (trusted through SSL_CERT_FILE).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace mirbex::channel::testing {

// One CA for the whole test program, trusted through SSL_CERT_FILE.
inline const http::testing::TestCa& test_ca() {
  static common::testing::TempDir dir{"mirbex-channel-ca"};
  static http::testing::TestCa ca(dir.path);
  static const bool trusted = [] {
    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    return true;
  }();
  (void)trusted;
  return ca;
}

inline std::shared_ptr<http::HttpClient> trusting_client() {
  http::HttpClient::Options options;
  options.ca_file = test_ca().ca_file().string();
  return std::make_shared<http::HttpClient>(options);
}

// A whole HTTP reply with a JSON body (or one of another type: a gateway's
// HTML error page).
inline std::string json_reply(int status, const std::string& body,
                              const std::string& content_type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) +
         "\r\ncontent-type: " + content_type + "\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

// The HTML page a web gateway in front of a platform answers a request with
// when the service behind it fails ("502 Bad Gateway", "504 Gateway Time-out").
inline std::string gateway_page(int status) {
  const std::string title = std::to_string(status) + " " + std::string(http::reason_phrase(status));
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

// HTTPS on 127.0.0.1: each request goes to the handler, which answers it
// through the connection (it may hold the request open).
class RestStandIn {
 public:
  using Handler =
      std::function<void(const http::testing::RecordedRequest&, http::testing::ScriptedConnection&)>;
  explicit RestStandIn(Handler handler)
      : handler_(std::move(handler)),
        server_([this](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
          handler_(req, conn);
        }),
        front_(test_ca(), server_.port()) {}
  std::string base() const { return front_.base(); }
  std::vector<http::testing::RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  Handler handler_;
  http::testing::ScriptedServer server_;
  http::testing::TlsFront front_;
};

// A secure WebSocket server on 127.0.0.1 ("/"), each connection run by the
// script; every text the client sent is kept in order.
class GatewayStandIn {
 public:
  using Script = std::function<boost::asio::awaitable<void>(http::WebSocketSession&)>;
  GatewayStandIn(common::async::Runtime& rt, Script script) : rt_(rt), script_(std::move(script)) {
    auto router = std::make_shared<http::Router>();
    router->websocket("/", [this](http::WebSocketSession& ws) -> boost::asio::awaitable<void> {
      {
        std::lock_guard hold(mutex_);
        ++connections_;
      }
      co_await script_(ws);
    });
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server_ = std::move(*bound);
    server_->start(router);
    front_ = std::make_unique<http::testing::TlsFront>(test_ca(), server_->local_endpoint().port());
  }
  ~GatewayStandIn() {
    front_.reset();
    rt_.block_on(server_->shutdown());
  }
  std::string plain_url() const {
    return "ws://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
  }
  // "wss://127.0.0.1:<port>"
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(front_->port()); }
  // The close code of the client's latest close frame (0: none, or the
  // connection ended without one).
  std::uint16_t last_close_code() const {
    std::lock_guard hold(mutex_);
    return last_close_code_;
  }
  int connections() const {
    std::lock_guard hold(mutex_);
    return connections_;
  }
  // The next text of the client, kept in `received`; none once it left.
  boost::asio::awaitable<std::optional<std::string>> next_text(http::WebSocketSession& ws) {
    std::optional<std::string> out;
    std::expected<std::string, http::WsError> text;
    text = co_await ws.receive_text();
    std::lock_guard hold(mutex_);
    if (text) {
      received_.push_back({connections_, *text});
      out = *text;
    } else {
      last_close_code_ = text.error().close_code;
    }
    co_return out;
  }
  struct Received {
    int connection;
    std::string text;
  };
  std::vector<Received> received() const {
    std::lock_guard hold(mutex_);
    return received_;
  }

 private:
  common::async::Runtime& rt_;
  Script script_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::testing::TlsFront> front_;
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::uint16_t last_close_code_ = 0;
  std::vector<Received> received_;
};

// The two queues of a plugin, with the texts its connection_lost was told.
struct Queues {
  IncomingSender message_tx;
  IncomingReceiver message_rx;
  ConfirmSender confirm_tx;
  ConfirmReceiver confirm_rx;
  std::shared_ptr<std::mutex> lost_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lost = std::make_shared<std::vector<std::string>>();

  Queues() {
    auto [mtx, mrx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    message_tx = std::move(mtx);
    message_rx = std::move(mrx);
    auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(kChannelQueueCapacity);
    confirm_tx = std::move(ctx);
    confirm_rx = std::move(crx);
  }
  // What the plugin takes in is kept in `journal` before it is queued.
  void keep_in(std::shared_ptr<IntakeJournal> journal) {
    auto [mtx, mrx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    message_tx = IncomingSender(std::move(mtx), std::move(journal));
    message_rx = std::move(mrx);
  }
  PluginCallbacks callbacks() const {
    return {.message_tx = message_tx,
            .confirm_tx = confirm_tx,
            .connection_lost = [m = lost_mutex, l = lost](std::string reason) {
              std::lock_guard hold(*m);
              l->push_back(std::move(reason));
            }};
  }
  std::vector<std::string> lost_reasons() const {
    std::lock_guard hold(*lost_mutex);
    return *lost;
  }
  // The next incoming message, waiting at most the failure bound.
  std::optional<UnifiedIncomingMessage> next_message() {
    std::optional<UnifiedIncomingMessage> got;
    common::testing::wait_until([&] {
      got = message_rx.try_recv();
      return got.has_value();
    });
    return got;
  }
  std::optional<ConfirmPair> next_confirm() {
    std::optional<ConfirmPair> got;
    common::testing::wait_until([&] {
      got = confirm_rx.try_recv();
      return got.has_value();
    });
    return got;
  }
};

}  // namespace mirbex::channel::testing
