#pragma once
// The Slack row of the chat roads: the Web API and Socket Mode of one app,
// reached through MIRBEX_SLACK_API_URL. The bot token is checked and the
// socket opened with the app token; every envelope is acknowledged; the
// reply is a placeholder updated into the final text with its button labels.

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat_road.hpp"
#include "mirbex/channel/testing/fault_plan.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "support/call_hold.hpp"

namespace mirbex::app::testing::e2e::slack {

using namespace boost::asio::experimental::awaitable_operators;
using common::testing::wait_until;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;

inline const std::string kBotToken = "xoxb-road-SECRET";
inline const std::string kAppToken = "xapp-road-SECRET";
inline const std::string kChannel = "D900";

// A server error of Slack's: its JSON body, or a gateway's HTML page.
inline std::string server_error(bool html) {
  const std::string body = html ? "<html><body><h1>502 Bad Gateway</h1></body></html>"
                                : R"({"ok":false,"error":"internal_error"})";
  return std::string(html ? "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/html"
                          : "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json") +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

inline std::string reply_of(const std::string& body, int retry_after = -1, bool keep = false) {
  const std::string status = retry_after < 0 ? "200 OK" : "429 Too Many Requests";
  const std::string header = retry_after < 0 ? "" : "retry-after: " + std::to_string(retry_after) + "\r\n";
  return "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\n" + header +
         "content-length: " + std::to_string(body.size()) +
         (keep ? "\r\n\r\n" : "\r\nconnection: close\r\n\r\n") + body;
}

// Slack's Web API and Socket Mode for one app. Each socket gets its hello,
// then the events the test queues as "events_api" envelopes; what the app
// sends back (the acknowledgements) is kept. An envelope a socket carried
// that the app had not acknowledged when the socket closed is sent again,
// first, on the next socket, as Slack does (with its retry attempt). As
// strict as Slack: an update
// of a message never posted is refused ("message_not_found"), and
// rate_limit() makes the next calls of a method answer HTTP 429 with
// Retry-After and "ratelimited".
class SlackStandIn {
 public:
  struct Call {
    std::string method;  // "chat.postMessage", ...
    std::string token;
    Json body;
    std::string refused;  // Slack's "error" of a refusal ("" when accepted)
    std::string ts;       // the message a post made
  };

  // The faults of the Web API's methods (FaultPlan), each answered in
  // Slack's words: a storm or a method down by turns Slack's JSON server
  // error and a gateway's HTML page, a refused final "token_revoked", a
  // failed final "internal_error" (500), a rate limit HTTP 429 with
  // Retry-After and "ratelimited". A final is a post or update that carries
  // the button labels.
  channel::testing::FaultPlan& faults() { return faults_; }
  void rate_limit(const std::string& method, int times, int seconds) {
    faults_.rate_limit(method, times, seconds);
  }
  // The Web API's connections stay open for the app's next calls, as
  // Slack's servers keep them (by default each answer closes its
  // connection, so each call opens and secures one anew).
  void keep_connections() {
    std::lock_guard hold(mutex_);
    keep_ = true;
  }
  void refuse_finals(bool refuse) { faults_.refuse_finals(refuse); }
  void storm(const std::string& method, std::chrono::milliseconds length, int at_least = 0) {
    faults_.storm({method}, length, at_least);
  }
  int storm_answered() const { return faults_.storm_answered(); }
  // The next call of `method` waits, unanswered and unjudged, until
  // release_held().
  void hold_next(const std::string& method) { hold_.hold_next(method); }
  void release_held() { hold_.release(); }
  // Calls held right now.
  int held() const { return hold_.held(); }

  explicit SlackStandIn(const http::testing::TestCa& ca)
      : web_([this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }),
        web_tls_(ca, web_.port()) {
    auto router = std::make_shared<http::Router>();
    router->websocket("/link", [this](http::WebSocketSession& ws) { return play(ws); });
    auto bound = http::Server::bind(rt_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    socket_ = std::move(*bound);
    socket_->start(router);
    socket_tls_ = std::make_unique<http::testing::TlsFront>(ca, socket_->local_endpoint().port());
  }
  ~SlackStandIn() {
    release_held();
    socket_tls_.reset();
    rt_.block_on(socket_->shutdown());
  }

  std::string base() const { return web_tls_.base(); }

  // A direct message of the test user.
  void say(const std::string& text) { say_in(kChannel, "U777", text); }
  // An envelope as given.
  void say_raw(Json envelope) {
    {
      std::lock_guard hold(mutex_);
      ++next_event_;
      events_.push_back(std::move(envelope));
    }
    queued_.notify_one();
  }
  // A direct message of user `user` in channel `channel`.
  void say_in(const std::string& channel, const std::string& user, const std::string& text) {
    {
      std::lock_guard hold(mutex_);
      const auto n = next_event_++;
      events_.push_back(Json{{"type", "events_api"},
                             {"envelope_id", "env-" + std::to_string(n)},
                             {"accepts_response_payload", false},
                             {"payload",
                              {{"type", "event_callback"},
                               {"event",
                                {{"type", "message"},
                                 {"user", user},
                                 {"channel", channel},
                                 {"channel_type", "im"},
                                 {"ts", "1767000000.000" + std::to_string(100 + n)},
                                 {"text", text}}}}}});
    }
    queued_.notify_one();
  }

  std::vector<Call> calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  std::vector<Call> calls_from(std::size_t from) const { return tail_from(calls(), from); }
  std::vector<std::string> from_app() const {
    std::lock_guard hold(mutex_);
    return from_app_;
  }
  int sockets() const {
    std::lock_guard hold(mutex_);
    return sockets_;
  }
  // Envelopes sent again because a socket closed before their acknowledgement.
  int redelivered() const {
    std::lock_guard hold(mutex_);
    return redelivered_;
  }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string method = req.target.substr(req.target.rfind('/') + 1);
    const std::string auth(req.headers.get("authorization").value_or(""));
    std::string ts;
    int retry_after = -1;
    std::optional<bool> storm_html;  // a storm's answer: HTML or JSON
    std::string refused;             // this call's refusal, judged under the lock
    bool keep = false;
    hold_.pass([&](const std::string& key) { return key == method; });
    {
      std::lock_guard hold(mutex_);
      keep = keep_;
      calls_.push_back({method, auth, req.body.empty() ? Json() : json_of(req.body), "", ""});
      ts = "1767000001.00" + std::to_string(1000 + next_ts_++);
      auto& call = calls_.back();
      const bool final_call = (method == "chat.postMessage" || method == "chat.update") &&
                              call.body.value("text", "").find("\n\n[") != std::string::npos;
      const auto fault = faults_.judge(method, final_call);
      using Kind = channel::testing::Fault::Kind;
      if (fault && (fault->kind == Kind::Storm || fault->kind == Kind::Down)) {
        storm_html = fault->html;
        call.refused = *storm_html ? "502" : "500";
      } else if (fault && fault->kind == Kind::RefusedFinal) {
        call.refused = "token_revoked";
      } else if (fault && fault->kind == Kind::FailedFinal) {
        storm_html = false;
        call.refused = "500";
      } else if (fault && fault->kind == Kind::RateLimited) {
        retry_after = static_cast<int>(fault->retry_after_s);
        call.refused = "ratelimited";
      } else if (method == "chat.update" && !posted_.contains(call.body.value("ts", ""))) {
        call.refused = "message_not_found";
      } else if (method == "chat.postMessage") {
        posted_.insert(ts);
        call.ts = ts;
      }
      // (Read here: once the lock is let go, calls_.back() may be a call
      // that came meanwhile on another connection.)
      refused = call.refused;
    }
    const bool app_call = method == "apps.connections.open";
    if (storm_html) {
      conn.send(server_error(*storm_html));
      return;
    }
    std::string body;
    if (!refused.empty()) {
      body = Json{{"ok", false}, {"error", refused}}.dump();
    } else if (auth != "Bearer " + (app_call ? kAppToken : kBotToken)) {
      body = R"({"ok":false,"error":"invalid_auth"})";
    } else if (method == "auth.test") {
      body = R"({"ok":true,"user_id":"UBOT","user":"road_bot","bot_id":"B1"})";
    } else if (app_call) {
      body = Json{{"ok", true}, {"url", "wss://127.0.0.1:" + std::to_string(socket_tls_->port()) + "/link"}}
                 .dump();
    } else if (method == "chat.update") {
      body = Json{{"ok", true}, {"ts", json_of(req.body).value("ts", "")}}.dump();
    } else {
      body = Json{{"ok", true}, {"ts", ts}}.dump();
    }
    conn.send(reply_of(body, refused.empty() ? -1 : retry_after, keep));
    if (keep) conn.keep_alive();
  }

  // One socket: hello, then the queued envelopes as they come, while the
  // app's frames are read (a close frame ends both).
  boost::asio::awaitable<void> play(http::WebSocketSession& ws) {
    {
      std::lock_guard hold(mutex_);
      ++sockets_;
    }
    std::string hello = R"({"type":"hello","num_connections":1})";
    auto said = co_await ws.send_text(std::move(hello));
    if (!said) co_return;
    auto unacked = std::make_shared<std::deque<Json>>();  // under mutex_, in the order sent
    co_await (read_app(ws, unacked) || dispatch(ws, unacked));
    {
      std::lock_guard hold(mutex_);
      for (auto it = unacked->rbegin(); it != unacked->rend(); ++it) {
        Json again = *it;
        again["retry_attempt"] = again.value("retry_attempt", 0) + 1;
        again["retry_reason"] = "timeout";
        events_.push_front(std::move(again));
        ++redelivered_;
      }
    }
    if (!unacked->empty()) queued_.notify_one();
  }
  boost::asio::awaitable<void> read_app(http::WebSocketSession& ws,
                                        std::shared_ptr<std::deque<Json>> unacked) {
    for (;;) {
      std::expected<std::string, http::WsError> text;
      text = co_await ws.receive_text();
      if (!text) co_return;
      std::lock_guard hold(mutex_);
      from_app_.push_back(*text);
      const Json ack = json_of(*text);
      const std::string id = ack.is_object() ? ack.value("envelope_id", "") : std::string();
      // Acknowledged in the order sent: the match is found at the front.
      const auto acked =
          std::ranges::find_if(*unacked, [&](const Json& e) { return e.value("envelope_id", "") == id; });
      if (acked != unacked->end()) unacked->erase(acked);
    }
  }
  boost::asio::awaitable<void> dispatch(http::WebSocketSession& ws,
                                        std::shared_ptr<std::deque<Json>> unacked) {
    for (;;) {
      co_await queued_.notified();
      std::deque<Json> batch;
      {
        std::lock_guard hold(mutex_);
        batch.swap(events_);
      }
      while (!batch.empty()) {
        {
          std::lock_guard hold(mutex_);
          if (batch.front().contains("envelope_id")) unacked->push_back(batch.front());
        }
        std::string text = batch.front().dump();
        auto sent = co_await ws.send_text(std::move(text));
        if (!sent) {
          // A socket the app has left: the rest waits for the next one.
          {
            std::lock_guard hold(mutex_);
            unacked->pop_back();
            events_.insert(events_.begin(), batch.begin(), batch.end());
          }
          queued_.notify_one();
          co_return;
        }
        batch.pop_front();
      }
    }
  }

  mutable std::mutex mutex_;
  channel::testing::CallHold hold_;
  channel::testing::FaultPlan faults_;
  bool keep_ = false;
  long long next_event_ = 1;
  long long next_ts_ = 1;
  int sockets_ = 0;
  int redelivered_ = 0;
  std::deque<Json> events_;
  std::vector<Call> calls_;
  std::set<std::string> posted_;  // ts of the messages posted
  std::vector<std::string> from_app_;
  common::async::Notify queued_;
  common::async::Runtime rt_{1};
  http::testing::ScriptedServer web_;
  http::testing::TlsFront web_tls_;
  std::unique_ptr<http::Server> socket_;
  std::unique_ptr<http::testing::TlsFront> socket_tls_;
};

inline std::string calls_text(const SlackStandIn& api, std::size_t from) {
  std::string out;
  for (const auto& c : api.calls_from(from))
    out += c.method + " " + c.body.dump() + (c.refused.empty() ? "" : " REFUSED " + c.refused) + "\n";
  return out;
}

template <class Match>
std::pair<long, Json> find_call(const SlackStandIn& api, std::size_t from, const std::string& method,
                                Match match) {
  const auto calls = api.calls_from(from);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].method == method && calls[i].refused.empty() && match(calls[i].body))
      return {static_cast<long>(from + i), calls[i].body};
  return {-1, Json()};
}

}  // namespace mirbex::app::testing::e2e::slack

namespace mirbex::app::testing::e2e::road {

class SlackPlatform final : public ChatPlatform {
 public:
  explicit SlackPlatform(const fs::path& ca_dir) : ca(ca_dir), api(ca) {}

  std::string type() const override { return "slack"; }
  std::vector<std::string> env() const override {
    return {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_SLACK_API_URL=" + api.base()};
  }
  Json credentials(ChatRoad&) override {
    return {{"bot_token", slack::kBotToken}, {"app_token", slack::kAppToken}};
  }
  // (Never the test user's id: "U7" and 77 would be "U777" again.)
  std::string user_id_of(int user) const override { return user == 0 ? "U777" : "U8" + std::to_string(user); }

  std::string chat_key(int chat, int) const override {
    return chat == 0 ? slack::kChannel : "D9" + std::to_string(chat);
  }
  // Chat `chat` is channel kChannel (then "D9<chat>").
  void say_in(int chat, int user, const std::string& text) override {
    api.say_in(chat_key(chat, user), user_id_of(user), text);
  }
  // An envelope whose payload is not an object.
  void say_unreadable() override {
    api.say_raw(
        Json{{"type", "events_api"}, {"envelope_id", "env-unreadable"}, {"payload", Json::array({1, 2})}});
  }
  std::size_t mark() const override { return api.calls().size(); }
  bool keep_connections() override {
    api.keep_connections();
    return true;
  }
  std::vector<std::string> texts_from(std::size_t from) const override {
    std::vector<std::string> out;
    for (const auto& c : api.calls_from(from))
      if ((c.method == "chat.postMessage" || c.method == "chat.update") && c.refused.empty())
        out.push_back(c.body.value("text", ""));
    return out;
  }
  // The reply's final: the update of its placeholder, or a message of its
  // own where the turn ended before its placeholder was placed.
  std::optional<FinalReply> final_reply(std::size_t from) override {
    const auto is_final = [](const Json& b) {
      return b.value("text", "").find("\n\n[") != std::string::npos;
    };
    const Json update = wait_found([&] {
      const auto updated = slack::find_call(api, from, "chat.update", is_final);
      const auto posted = slack::find_call(api, from, "chat.postMessage", is_final);
      if (updated.first < 0) return posted.second;
      if (posted.first < 0) return updated.second;
      return updated.first < posted.first ? updated.second : posted.second;
    });
    if (update.is_null()) return std::nullopt;
    return FinalReply{update.value("text", ""), update};
  }

  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    for (const auto& c : api.calls_from(from)) {
      if ((c.method != "chat.postMessage" && c.method != "chat.update") || !c.refused.empty()) continue;
      const std::string text = c.body.value("text", "");
      if (text.starts_with("❌")) out.errors.push_back(text);
      const std::string chat = c.body.value("channel", "");
      if (c.method == "chat.postMessage" && text == "⏳ Thinking...") out.placeholder(chat);
      if (c.method == "chat.update" && text.find("\n\n[") != std::string::npos) out.final_message(chat);
    }
    return out;
  }
  // The placeholder once, the next two updates too, with Retry-After.
  bool push_back_replies() override {
    api.rate_limit("chat.postMessage", 1, 1);
    api.rate_limit("chat.update", 2, 1);
    return true;
  }
  bool hold_finals(bool refuse) override {
    api.refuse_finals(refuse);
    return true;
  }
  // The posts and updates with the button labels, placed by the ts of
  // their message (rising in the order messages were posted).
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    for (const auto& c : api.calls_from(from)) {
      if (c.method != "chat.postMessage" && c.method != "chat.update") continue;
      const std::string text = c.body.value("text", "");
      const std::string ts = c.method == "chat.update" ? c.body.value("ts", "") : c.ts;
      const long long place = ts.empty() ? -1 : std::stoll(ts.substr(ts.find('.') + 1));
      if (text.find("\n\n[") != std::string::npos)
        out.push_back({c.body.value("channel", ""), without_labels(text),
                       c.refused.empty() ? FinalAnswer::Taken : FinalAnswer::Refused, place});
    }
    return out;
  }
  bool fail_finals(bool fail) override {
    api.faults().fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    api.faults().go_down({"chat.postMessage", "chat.update"}, fail);
    return true;
  }
  bool storm_placeholders(std::chrono::milliseconds length) override {
    api.storm("chat.postMessage", length);
    return true;
  }
  // Each envelope is acknowledged by its id.
  std::optional<int> acks() const override { return static_cast<int>(api.from_app().size()); }

  // A reply's updates: held, stormed; its final text is cut at 12,000
  // characters, the button labels after it.
  bool hold_next_edit() override {
    api.hold_next("chat.update");
    return true;
  }
  int edits_held() const override { return api.held(); }
  void release_edit() override { api.release_held(); }
  bool storm_edits(std::chrono::milliseconds length) override {
    api.storm("chat.update", length, 2);
    return true;
  }
  int storm_answered() const override { return api.storm_answered(); }
  std::string final_text(const FinalReply& reply) const override { return without_labels(reply.text); }
  std::size_t final_room(const FinalReply&) const override { return 12000; }

  // The bot token checked, the socket opened with the app token.
  void expect_enabled(ChatRoad& road) override {
    ASSERT_TRUE(wait_until([&] { return api.sockets() == 1; })) << slack::calls_text(api, 0);
    EXPECT_EQ(api.calls()[0].method, "auth.test");
    const Json running = plugin_entry(road.server, "slack");
    EXPECT_EQ(running.value("status", ""), "running") << running.dump();
  }
  void expect_pairing_message(ChatRoad&, std::size_t from, const std::string& code) override {
    const Json sent =
        slack::find_call(api, from, "chat.postMessage", [](const Json&) { return true; }).second;
    EXPECT_EQ(sent.value("channel", ""), slack::kChannel);
    EXPECT_NE(sent.value("text", "").find(code), std::string::npos) << sent.dump();
  }
  // A placeholder updated into the reply with the labels of its buttons.
  void expect_first_reply(ChatRoad& road, std::size_t from, const FinalReply& reply) override {
    EXPECT_TRUE(reply.text.starts_with("hello from the *engine*\n\n[")) << reply.body.dump();
    const auto [placeholder_at, placeholder] =
        slack::find_call(api, from, "chat.postMessage", [](const Json&) { return true; });
    ASSERT_GE(placeholder_at, 0);
    EXPECT_EQ(placeholder.value("text", ""), "⏳ Thinking...") << placeholder.dump();
    EXPECT_EQ(road.llm.request_count(), 1u);
  }
  // Both envelopes acknowledged by their ids.
  void after_first_turn(ChatRoad&, std::size_t, const FinalReply&) override {
    ASSERT_TRUE(wait_until([&] { return api.from_app().size() >= 2; }));
    EXPECT_EQ(json_of(api.from_app()[0]), (Json{{"envelope_id", "env-1"}}));
    EXPECT_EQ(json_of(api.from_app()[1]), (Json{{"envelope_id", "env-2"}}));
  }
  void expect_back(ChatRoad&) override {
    ASSERT_TRUE(wait_until([&] { return api.sockets() == 2; }));
  }
  // Answering again also when Slack pushes back: the placeholder and the
  // updates are refused as rate limited, each waited out, and the final
  // text arrives.
  void before_turn_after_restart(ChatRoad&) override {
    api.rate_limit("chat.postMessage", 1, 1);
    api.rate_limit("chat.update", 2, 1);
  }
  void after_turn_after_restart(ChatRoad&, std::size_t from, const FinalReply& reply) override {
    EXPECT_TRUE(reply.text.starts_with("back again\n\n[")) << reply.body.dump();
    const auto since_restart = api.calls_from(from);
    EXPECT_EQ(std::count_if(since_restart.begin(), since_restart.end(),
                            [](const auto& c) { return c.refused == "ratelimited"; }),
              3)
        << slack::calls_text(api, from);
  }
  void expect_disabled(ChatRoad&, const Json& entry) override {
    EXPECT_EQ(entry.value("status", ""), "stopped") << entry.dump();
  }

  http::testing::TestCa ca;
  slack::SlackStandIn api;
};

}  // namespace mirbex::app::testing::e2e::road
