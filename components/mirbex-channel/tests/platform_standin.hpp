#pragma once
// Loopback stand-ins for the Lark and DingTalk open platforms: an HTTP API
// and a WebSocket server, each behind TLS with a test CA (trusted through
// SSL_CERT_FILE). Routes answer from a table the test changes; every request
// and every WebSocket connection is recorded.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/channel/testing/fault_plan.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_script.hpp"
#include "support/call_hold.hpp"
#include "support/platform_stand_in.hpp"

namespace mirbex::channel::standin {

namespace ht = http::testing;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // (a gateway's error page is "text/html")
};

// SSL_CERT_FILE pointed at the process's one test CA (the HTTP client reads
// it once, so every test of the process trusts the same CA).
class TestTls {
 public:
  TestTls() : ca_(channel::testing::trusted_test_ca()) {}
  const ht::TestCa& ca() const { return ca_; }

 private:
  const ht::TestCa& ca_;
};

class PlatformStandIn {
 public:
  using Route = std::function<Reply(const ht::RecordedRequest&)>;
  // The refusal of a request, if it is refused (called with the stand-in's
  // lock held: it reads the request alone).
  using Refusal = std::function<std::optional<Reply>(const ht::RecordedRequest&)>;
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
  // The connections stay open for the client's next requests, as the
  // platforms' API servers keep them (by default each answer closes its
  // connection, so each request of the client opens and secures one anew).
  void keep_connections() {
    std::lock_guard hold(mutex_);
    keep_connections_ = true;
  }
  // The platform's words for the faults of its plan: a rate limit, a
  // refused final, a failed final, a storm's (or a route down) answers by
  // turns; which request carries a reply's final; and what refusing finals
  // refuses besides them (a new token, say).
  struct FaultWords {
    Reply rate_limited{429, R"({"msg":"rate limited"})"};
    Reply refused_final{401, R"({"msg":"unauthorized"})"};
    Reply failed_final{500, R"({"msg":"internal error"})"};
    std::vector<Reply> storm{{500, R"({"msg":"internal error"})"}};
    std::function<bool(const ht::RecordedRequest&)> is_final;
    Refusal refused_besides;
  };
  void speak(FaultWords words) {
    std::lock_guard hold(mutex_);
    words_ = std::move(words);
  }
  // The plan of its faults by "METHOD path" (a key ending in "/": every
  // path below it), answered in the words given to speak(); accepted()
  // leaves the requests it refused out.
  channel::testing::FaultPlan& faults() { return faults_; }
  // The storms' answers so far.
  int storm_answered() const { return faults_.storm_answered(); }
  // The next request to `key` (matched as refuse_next() matches) waits,
  // unanswered, until release_held().
  void hold_next(std::string key) { hold_.hold_next(std::move(key)); }
  void release_held() { hold_.release(); }
  // Requests held right now.
  int held() const { return hold_.held(); }
  ~PlatformStandIn() { release_held(); }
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
  // The requests answered by their routes: those refused_next() refused
  // are left out (one of the same method, target and body for each).
  std::vector<ht::RecordedRequest> accepted() const {
    auto out = http_.requests();
    std::multiset<std::string> refused;
    {
      std::lock_guard hold(mutex_);
      refused = refused_;
    }
    std::erase_if(out, [&](const ht::RecordedRequest& r) {
      const auto it = refused.find(r.method + " " + r.target + " " + r.body);
      if (it == refused.end()) return false;
      refused.erase(it);
      return true;
    });
    return out;
  }
  std::size_t refused_count() const {
    std::lock_guard hold(mutex_);
    return refused_.size();
  }
  std::size_t ws_connections() const { return ws_.connections(); }
  std::size_t ws_live() const { return ws_.live(); }
  std::vector<ht::RecordedRequest> ws_requests() const {
    std::lock_guard hold(mutex_);
    return ws_requests_;
  }

 private:
  // Whether "METHOD path" `called` is what `key` names (every path below
  // it when it ends in "/").
  static bool matches(const std::string& key, const std::string& called) {
    return key == called || (key.ends_with('/') && called.starts_with(key));
  }
  // The platform's answer to the fault `called` meets (mutex_ held), if any.
  std::optional<Reply> fault_answer(const ht::RecordedRequest& req, const std::string& called) {
    const auto fault = faults_.judge(called, words_.is_final && words_.is_final(req));
    if (!fault) {
      if (words_.refused_besides && faults_.refusing_finals()) return words_.refused_besides(req);
      return std::nullopt;
    }
    using Kind = channel::testing::Fault::Kind;
    switch (fault->kind) {
      case Kind::RateLimited:
        return words_.rate_limited;
      case Kind::RefusedFinal:
        return words_.refused_final;
      case Kind::FailedFinal:
        return words_.failed_final;
      default:
        return words_.storm[fault->html && words_.storm.size() > 1 ? 1 : 0];
    }
  }

  void answer(const ht::RecordedRequest& req, ht::ScriptedConnection& conn) {
    Route r;
    std::optional<Reply> refusal;
    bool keep = false;
    const std::string called = req.method + " " + req.target.substr(0, req.target.find('?'));
    hold_.pass([&](const std::string& key) { return matches(key, called); });
    {
      std::lock_guard hold(mutex_);
      refusal = fault_answer(req, called);
      if (refusal) refused_.insert(req.method + " " + req.target + " " + req.body);
      auto found = routes_.find(req.method + " " + req.target);
      if (found == routes_.end())
        found = routes_.find(req.method + " " + req.target.substr(0, req.target.find('?')));
      if (found != routes_.end()) r = found->second;
      keep = keep_connections_;
    }
    Reply out = refusal ? *refusal : r ? r(req) : Reply{404, R"({"code":404,"msg":"no route"})"};
    conn.send("HTTP/1.1 " + std::to_string(out.status) + " X\r\ncontent-type: " + out.content_type +
              "\r\ncontent-length: " + std::to_string(out.body.size()) +
              (keep ? "\r\n\r\n" : "\r\nconnection: close\r\n\r\n") + out.body);
    if (keep) conn.keep_alive();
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
  bool keep_connections_ = false;
  channel::testing::CallHold hold_;
  channel::testing::FaultPlan faults_;
  FaultWords words_;
  std::map<std::string, Route> routes_;
  std::multiset<std::string> refused_;  // "METHOD target body" of each refused
  WsHandler ws_handler_;
  std::vector<ht::RecordedRequest> ws_requests_;
  ht::ScriptedServer http_;
  ht::ScriptedWsServer ws_;
  ht::TlsFront http_tls_;
  ht::TlsFront ws_tls_;
};

}  // namespace mirbex::channel::standin
