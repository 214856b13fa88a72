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
  // The next `times` requests to "METHOD path" (every path below it when
  // the key ends in "/") are answered `refusal` (a rate limit, say) instead
  // of by their route; accepted() leaves them out.
  void refuse_next(std::string key, int times, Reply refusal) {
    std::lock_guard hold(mutex_);
    refusals_[std::move(key)] = {times, std::move(refusal)};
  }
  // Every request to one of `keys` (matched as refuse_next() matches) is
  // answered by `answers` in turn, from the first such request on for
  // `length` of real time (a storm of server errors, say); accepted()
  // leaves them out.
  void storm(std::vector<std::string> keys, std::chrono::milliseconds length, std::vector<Reply> answers) {
    std::lock_guard hold(mutex_);
    storm_ = Storm{std::move(keys), length, std::move(answers), std::nullopt, 0};
  }
  // Every request `refusal` answers is answered so instead of by its
  // route, until refuse_when() is called with no refusal; accepted() leaves
  // them out.
  void refuse_when(Refusal refusal) {
    std::lock_guard hold(mutex_);
    refuse_when_ = std::move(refusal);
  }
  // The storm's answers so far.
  int storm_answered() const {
    std::lock_guard hold(mutex_);
    return storm_ ? storm_->answered : 0;
  }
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
  // The storm's answer to `called` (mutex_ held), if it is one.
  std::optional<Reply> storm_answer(const std::string& called) {
    if (!storm_ || storm_->answers.empty()) return std::nullopt;
    if (std::ranges::none_of(storm_->keys, [&](const auto& key) { return matches(key, called); }))
      return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!storm_->until) storm_->until = now + storm_->length;
    if (now >= *storm_->until) return std::nullopt;
    return storm_->answers[static_cast<std::size_t>(storm_->answered++) % storm_->answers.size()];
  }

  void answer(const ht::RecordedRequest& req, ht::ScriptedConnection& conn) {
    Route r;
    std::optional<Reply> refusal;
    bool keep = false;
    const std::string called = req.method + " " + req.target.substr(0, req.target.find('?'));
    hold_.pass([&](const std::string& key) { return matches(key, called); });
    {
      std::lock_guard hold(mutex_);
      const auto limit = std::ranges::find_if(refusals_, [&](const auto& entry) {
        return entry.second.first > 0 && matches(entry.first, called);
      });
      if (limit != refusals_.end()) {
        --limit->second.first;
        refusal = limit->second.second;
      } else {
        refusal = storm_answer(called);
      }
      if (!refusal && refuse_when_) refusal = refuse_when_(req);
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

  struct Storm {
    std::vector<std::string> keys;
    std::chrono::milliseconds length;
    std::vector<Reply> answers;
    std::optional<std::chrono::steady_clock::time_point> until;  // from the first request on
    int answered;
  };

  mutable std::mutex mutex_;
  bool keep_connections_ = false;
  channel::testing::CallHold hold_;
  std::optional<Storm> storm_;
  Refusal refuse_when_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::pair<int, Reply>> refusals_;  // key: times left, the answer
  std::multiset<std::string> refused_;                     // "METHOD target body" of each refused
  WsHandler ws_handler_;
  std::vector<ht::RecordedRequest> ws_requests_;
  ht::ScriptedServer http_;
  ht::ScriptedWsServer ws_;
  ht::TlsFront http_tls_;
  ht::TlsFront ws_tls_;
};

}  // namespace mirbex::channel::standin
