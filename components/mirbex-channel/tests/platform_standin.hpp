#pragma once
// Loopback stand-ins for the Lark and DingTalk open platforms: an HTTP API
// and a WebSocket server, each behind TLS with a test CA (trusted through
// SSL_CERT_FILE). Routes answer from a table the test changes; every request
// and every WebSocket connection is recorded.

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_script.hpp"

namespace mirbex::channel::standin {

namespace ht = http::testing;

struct Reply {
  int status = 200;
  std::string body;
};

// SSL_CERT_FILE pointed at the test CA while in scope.
class TestTls {
 public:
  TestTls() : dir_("mirbex-platform-ca"), ca_(dir_.path) {
    ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
  }
  ~TestTls() { ::unsetenv("SSL_CERT_FILE"); }
  const ht::TestCa& ca() const { return ca_; }

 private:
  common::testing::TempDir dir_;
  ht::TestCa ca_;
};

class PlatformStandIn {
 public:
  using Route = std::function<Reply(const ht::RecordedRequest&)>;
  using WsHandler = std::function<void(const ht::RecordedRequest&, ht::ScriptedWsConnection&)>;

  explicit PlatformStandIn(const ht::TestCa& ca)
      : http_([this](const ht::RecordedRequest& req, ht::ScriptedConnection& conn) { answer(req, conn); }),
        ws_([this](const ht::RecordedRequest& req, ht::ScriptedWsConnection& conn) { play(req, conn); }),
        http_tls_(ca, http_.port()),
        ws_tls_(ca, ws_.port()) {}

  std::string base() const { return http_tls_.base(); }
  std::string ws_base() const { return "wss://127.0.0.1:" + std::to_string(ws_tls_.port()); }

  // The answer to "METHOD path" (the target without its query), or to
  // "METHOD target" when a route for the whole target exists.
  void route(std::string key, Route r) {
    std::lock_guard hold(mutex_);
    routes_[std::move(key)] = std::move(r);
  }
  void reply(std::string key, std::string body, int status = 200) {
    route(std::move(key), [body = std::move(body), status](const ht::RecordedRequest&) {
      return Reply{status, body};
    });
  }
  void on_ws(WsHandler handler) {
    std::lock_guard hold(mutex_);
    ws_handler_ = std::move(handler);
  }

  std::vector<ht::RecordedRequest> requests() const { return http_.requests(); }
  std::vector<ht::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<ht::RecordedRequest> out;
    for (auto& r : http_.requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }
  std::size_t ws_connections() const { return ws_.connections(); }
  std::size_t ws_live() const { return ws_.live(); }
  std::vector<ht::RecordedRequest> ws_requests() const {
    std::lock_guard hold(mutex_);
    return ws_requests_;
  }

 private:
  void answer(const ht::RecordedRequest& req, ht::ScriptedConnection& conn) {
    Route r;
    {
      std::lock_guard hold(mutex_);
      auto found = routes_.find(req.method + " " + req.target);
      if (found == routes_.end())
        found = routes_.find(req.method + " " + req.target.substr(0, req.target.find('?')));
      if (found != routes_.end()) r = found->second;
    }
    Reply out = r ? r(req) : Reply{404, R"({"code":404,"msg":"no route"})"};
    conn.send("HTTP/1.1 " + std::to_string(out.status) +
              " X\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(out.body.size()) +
              "\r\nconnection: close\r\n\r\n" + out.body);
  }
  void play(const ht::RecordedRequest& req, ht::ScriptedWsConnection& conn) {
    WsHandler h;
    {
      std::lock_guard hold(mutex_);
      ws_requests_.push_back(req);
      h = ws_handler_;
    }
    if (h) h(req, conn);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  WsHandler ws_handler_;
  std::vector<ht::RecordedRequest> ws_requests_;
  ht::ScriptedServer http_;
  ht::ScriptedWsServer ws_;
  ht::TlsFront http_tls_;
  ht::TlsFront ws_tls_;
};

}  // namespace mirbex::channel::standin
